#pragma once

// Long-lived children (agent command-line tools, app servers, relay connectors) that must not
// outlive the application, even when it is killed. Each runs under a small bash wrapper that
// gives it a process group of its own, watches the application's process id every second and
// ends the group when the application is gone; the wrapper also gets SIGTERM from the kernel
// when the application's starting thread ends. The caller owns the returned process and streams
// it; the clock and the process table must outlive every call.

#include "base/time.h"
#include "platform/process/child_process.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class ProcessTable;

struct ParentWatchedStartOptions {
  std::optional<std::map<std::string, std::string>> environment;
  bool includeParentEnvironment = true;
  std::optional<std::string> workingDirectory;
};

class RivuParentWatchedProcess {
 public:
  using StartOptions = ParentWatchedStartOptions;

  // The wrapper's name in the process table.
  static constexpr const char* kScriptName = "trevix-code-parent-watch";
  static constexpr Duration kTerminateWait = std::chrono::seconds(6);
  static constexpr Duration kKillWait = std::chrono::seconds(2);

  RivuParentWatchedProcess(Clock& clock, ProcessTable& processTable);

  // Starts the wrapper with the child's command line; the returned process's standard input,
  // output and error are the child's, and its exit status is the child's. Start failures
  // propagate (ChildProcessStartError).
  QCoro::Task<ChildProcessHandle> start(std::string executable, std::vector<std::string> arguments,
                                        StartOptions options = StartOptions());

  // Ends a process started by start() and everything it started. Throws trevix::Error
  // "process_termination_timed_out" when it survives SIGKILL for two seconds. `process` must
  // stay alive until this completes.
  QCoro::Task<void> terminateTree(ChildProcess* process);

  // The wrapper script (its first argument is the application's process id).
  static const char* wrapperScript();

 private:
  Clock& m_clock;
  ProcessTable& m_processTable;
};

}  // namespace trevix
