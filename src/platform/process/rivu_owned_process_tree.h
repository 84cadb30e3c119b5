#pragma once

// The descendants of one started program, as the process table showed them when they were
// signalled, and, for a program that leads a process group of its own, that group.
//
// Lifetime: owned by the run that started the program and used only on its loop; the process
// table must outlive it, and so must the program's ChildProcess (the signal functions reach it).

#include <qcoro/qcorotask.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

class ProcessTable;

class RivuOwnedProcessTree {
 public:
  // `signalRoot` delivers a signal to the started program itself and refuses (false) once its
  // exit was seen, so that a reused process id is never hit. `signalGroup`, when given, delivers
  // one to the program's own process group.
  RivuOwnedProcessTree(pid_t root, ProcessTable& table, std::function<bool(int)> signalRoot,
                       std::function<bool(int)> signalGroup = {});

  // SIGTERM to every process of the tree, the last found first and the root last, recording
  // each one's start time, then to the group. When the listing fails only the root and the group
  // are signalled.
  QCoro::Task<void> interrupt();

  // SIGKILL to each recorded process whose start time is unchanged, then to the group; the
  // record stays, so a second call checks again.
  QCoro::Task<void> killRemaining();

  // SIGTERM, or SIGKILL, to the group alone (nothing without one).
  void signalGroup(int signal);

  pid_t root() const { return m_root; }
  // In the order in which the processes were signalled.
  const std::vector<std::pair<pid_t, std::string>>& descendants() const { return m_descendants; }

 private:
  bool signal(pid_t pid, int signal);

  pid_t m_root;
  ProcessTable& m_table;
  std::function<bool(int)> m_signalRoot;
  std::function<bool(int)> m_signalGroup;
  std::vector<std::pair<pid_t, std::string>> m_descendants;
};

}  // namespace trevix
