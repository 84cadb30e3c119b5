/*
 * Keeps the running process and the pending launch of each thread, and ends a run on request. A
 * stop first waits for a launch if no run is registered yet, then starts one termination that
 * later stops of the same run join. When the process tree has ended, the run is removed and the
 * client's callback is told. The maps can change at every suspension, so the code checks its guard
 * and looks entries up again afterwards.
 */
#include "agents/runtimes/agent_process_runs.h"

#include "base/async/launch.h"
#include "platform/process/rivu_parent_watched_process.h"

#include <csignal>

namespace trevix {

std::shared_ptr<AgentProcessRuns> AgentProcessRuns::create(RivuParentWatchedProcess& processes,
                                                           Stopped stopped) {
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<AgentProcessRuns>(new AgentProcessRuns(processes, std::move(stopped)));
}

AgentProcessRuns::AgentProcessRuns(RivuParentWatchedProcess& processes, Stopped stopped)
    : m_processes(processes), m_stopped(std::move(stopped)) {}

Completer<void> AgentProcessRuns::beginLaunch(const std::string& threadId) {
  Completer<void> launch;
  m_launches.insert_or_assign(threadId, launch);
  return launch;
}

void AgentProcessRuns::endLaunch(const std::string& threadId, const Completer<void>& launch) {
  // A newer launch may have replaced this one; comparing futures keeps the end of the old launch
  // from erasing it.
  if (const auto current = m_launches.find(threadId);
      current != m_launches.end() && current->second.future() == launch.future()) {
    m_launches.erase(current);
  }
}

void AgentProcessRuns::add(const std::string& threadId, std::shared_ptr<AgentProcessRun> run) {
  m_runs[threadId] = std::move(run);
}

void AgentProcessRuns::remove(const std::string& threadId,
                              const std::shared_ptr<AgentProcessRun>& run) {
  // The thread may have a new run by the time an old one is removed, so the run must match as well
  // as the thread.
  if (const auto registered = m_runs.find(threadId);
      registered != m_runs.end() && registered->second == run) {
    m_runs.erase(registered);
  }
}

std::vector<std::string> AgentProcessRuns::threadIds() const {
  std::vector<std::string> ids;
  for (const auto& [threadId, run] : m_runs) ids.push_back(threadId);
  return ids;
}

QCoro::Task<bool> AgentProcessRuns::stop(std::string threadId, bool reportInterruption) {
  const auto guard = weakGuard(this);
  if (!m_runs.contains(threadId)) {
    if (const auto launch = m_launches.find(threadId); launch != m_launches.end()) {
      // Held as a copy, because endLaunch() may erase the map entry during the wait.
      const Future<void> launched = launch->second.future();
      co_await launched;
      guard.check();
    }
  }
  // Looked up after the wait, since the launch may have ended without a process.
  const auto found = m_runs.find(threadId);
  if (found == m_runs.end()) co_return false;
  const std::shared_ptr<AgentProcessRun> run = found->second;
  // A later request can only switch reporting on, and does so even while the termination is under
  // way.
  run->reportInterruption = run->reportInterruption || reportInterruption;
  if (!run->stopping) run->stopping = toFuture(finishStop(threadId, run));
  // A copy, since another waiter may reset run->stopping when the termination fails.
  const Future<void> stopping = *run->stopping;
  try {
    co_await stopping;
  } catch (...) {
    // Without this reset, later stops would join the failed attempt instead of starting a new one.
    run->stopping.reset();
    throw;
  }
  co_return true;
}

QCoro::Task<void> AgentProcessRuns::finishStop(std::string threadId,
                                               std::shared_ptr<AgentProcessRun> run) {
  const auto guard = weakGuard(this);
  // Set before the termination, so the turn already sees the mark when its process ends.
  run->stopped = true;
  co_await m_processes.terminateTree(run->process.get());
  guard.check();
  remove(threadId, run);
  if (m_stopped) m_stopped(threadId, *run);
}

void AgentProcessRuns::abandonAll() {
  for (auto& [threadId, run] : m_runs) {
    run->stopped = true;
    if (run->process && !run->process->hasExited()) run->process->sendSignal(SIGTERM);
  }
  m_runs.clear();
}

QCoro::Task<void> validateStartedTurnAuthority(AgentAuthorityCallback assertAuthority,
                                               std::function<QCoro::Task<void>()> interrupt) {
  if (!assertAuthority) co_return;
  // The error is stored because co_await is not allowed inside a catch handler.
  std::exception_ptr refusal;
  try {
    assertAuthority();
  } catch (...) {
    refusal = std::current_exception();
  }
  if (!refusal) co_return;
  try {
    co_await interrupt();
  } catch (...) {
    // The caller gets the authority's error, never the interruption's.
  }
  std::rethrow_exception(refusal);
}

}  // namespace trevix
