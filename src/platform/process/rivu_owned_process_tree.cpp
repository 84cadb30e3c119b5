/*
 * Ends a process tree in two rounds. interrupt() takes one listing, collects the root's
 * descendants from it, and signals and records them with their start times; killRemaining() works
 * from that record, so without an earlier interrupt() that recorded something it reaches just the
 * group. Signals for the root go through the callback, those for other processes straight to the
 * system.
 */
#include "platform/process/rivu_owned_process_tree.h"

#include "platform/process/process_table.h"

#include <csignal>
#include <map>
#include <optional>
#include <unordered_set>

namespace trevix {

RivuOwnedProcessTree::RivuOwnedProcessTree(pid_t root, ProcessTable& table,
                                           std::function<bool(int)> signalRoot,
                                           std::function<bool(int)> signalGroup)
    : m_root(root),
      m_table(table),
      m_signalRoot(std::move(signalRoot)),
      m_signalGroup(std::move(signalGroup)) {}

void RivuOwnedProcessTree::signalGroup(int signalNumber) {
  if (m_signalGroup) m_signalGroup(signalNumber);
}

bool RivuOwnedProcessTree::signal(pid_t pid, int signalNumber) {
  if (pid == m_root) return m_signalRoot(signalNumber);
  return ::kill(pid, signalNumber) == 0;
}

QCoro::Task<void> RivuOwnedProcessTree::interrupt() {
  const std::optional<std::vector<ProcessTableEntry>> table = co_await m_table.list();
  if (!table) {
    signal(m_root, SIGTERM);
    signalGroup(SIGTERM);
    co_return;
  }
  // A root that exited has no children left (they were re-parented): there is no tree to walk,
  // only what stayed in its group.
  if (!m_signalRoot(0)) {
    signalGroup(SIGTERM);
    co_return;
  }

  std::vector<pid_t> order{m_root};
  std::unordered_set<pid_t> members{m_root};
  // A listing may show a child before its parent, so passes repeat until one adds nothing. With
  // root 10 and the rows 30 (parent 20) and 20 (parent 10), the first pass adds 20 and the second
  // 30.
  bool grew = true;
  while (grew) {
    grew = false;
    for (const ProcessTableEntry& entry : *table) {
      if (members.count(entry.parentPid) != 0 && members.count(entry.pid) == 0) {
        members.insert(entry.pid);
        order.push_back(entry.pid);
        grew = true;
      }
    }
  }
  std::map<pid_t, std::string> startTimes;
  for (const ProcessTableEntry& entry : *table) startTimes.emplace(entry.pid, entry.startTime);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto found = startTimes.find(*it);
    if (found == startTimes.end()) continue;
    m_descendants.emplace_back(*it, found->second);
    signal(*it, SIGTERM);
  }
  // Also those the listing missed (started after it) or that left the tree but not the group.
  signalGroup(SIGTERM);
}

QCoro::Task<void> RivuOwnedProcessTree::killRemaining() {
  // Iterates over a copy, because an interrupt() running during a suspension could grow the member
  // and invalidate the iteration.
  const std::vector<std::pair<pid_t, std::string>> recorded = m_descendants;
  for (const auto& [pid, startTime] : recorded) {
    const std::optional<std::string> now = co_await m_table.startTime(pid);
    // A different start time means the id now belongs to another process, which must not be
    // killed.
    if (now && *now == startTime) signal(pid, SIGKILL);
  }
  signalGroup(SIGKILL);
}

}  // namespace trevix
