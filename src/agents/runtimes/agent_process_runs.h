#pragma once

// The processes that run the turns of one agent client's threads, at most one per thread, and
// how they are stopped. The clients that run one process per turn (the Claude client and the
// Codex exec fallback) keep their runs here; the authority check after a turn started is theirs
// and the app-server's alike.
//
// Lifetime: held by std::shared_ptr by the client that created it; its coroutines keep a weak
// guard and end quietly once it is gone. Runs on the client's event loop. The `stopped` callback
// is the client's: it holds the client weakly.

#include "agents/runtimes/agent_dynamic_tool.h"
#include "base/async/future.h"
#include "platform/process/child_process.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuParentWatchedProcess;

// One running process of a thread.
struct AgentProcessRun {
  ChildProcessHandle process;
  // The client stopped it: the turn that started it reports nothing of its own.
  bool stopped = false;
  // The stop is to be reported as an interrupted turn; a request that asks for it wins over a
  // plain stop still in progress.
  bool reportInterruption = false;
  // The stop in progress, shared by concurrent stop requests.
  std::optional<Future<void>> stopping;
};

class AgentProcessRuns : public std::enable_shared_from_this<AgentProcessRuns> {
 public:
  // Runs once a stopped run's process tree has ended and the run is no longer registered.
  using Stopped = std::function<void(const std::string& threadId, const AgentProcessRun& run)>;

  static std::shared_ptr<AgentProcessRuns> create(RivuParentWatchedProcess& processes,
                                                  Stopped stopped);

  // A turn of the thread is being started; its completion fires once the turn's process is
  // registered, or the turn ended without one. It replaces an earlier one of the thread.
  Completer<void> beginLaunch(const std::string& threadId);
  // Forgets the launch when it is still the thread's.
  void endLaunch(const std::string& threadId, const Completer<void>& launch);

  void add(const std::string& threadId, std::shared_ptr<AgentProcessRun> run);
  // Forgets the run when it is still the thread's.
  void remove(const std::string& threadId, const std::shared_ptr<AgentProcessRun>& run);
  bool contains(const std::string& threadId) const { return m_runs.contains(threadId); }
  std::vector<std::string> threadIds() const;

  // Stops the thread's run and waits for it, after waiting for a launch in progress (a turn
  // being started gets its process first). False when nothing runs. Concurrent stops of one run
  // share one termination of its process tree; a failed stop can be asked for again.
  QCoro::Task<bool> stop(std::string threadId, bool reportInterruption);
  // Marks every run stopped and sends it SIGTERM without waiting; forgets every run.
  void abandonAll();
  // Forgets every run; a process that outlived its stop is left to the parent watch.
  void forget() { m_runs.clear(); }

 private:
  AgentProcessRuns(RivuParentWatchedProcess& processes, Stopped stopped);
  QCoro::Task<void> finishStop(std::string threadId, std::shared_ptr<AgentProcessRun> run);

  RivuParentWatchedProcess& m_processes;
  Stopped m_stopped;
  std::map<std::string, std::shared_ptr<AgentProcessRun>> m_runs;
  std::map<std::string, Completer<void>> m_launches;
};

// Rule 1 of the authority rules, once a turn has started: calls `assertAuthority` (when given);
// when it throws, stops the turn with `interrupt` (whose failure is ignored) and rethrows the
// authority's error.
QCoro::Task<void> validateStartedTurnAuthority(AgentAuthorityCallback assertAuthority,
                                               std::function<QCoro::Task<void>()> interrupt);

}  // namespace trevix
