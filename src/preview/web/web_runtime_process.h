#pragma once

// How a web preview's long-lived children end and wait: each runs under the parent-watching
// wrapper, so SIGTERM to the wrapper ends the child's whole process group; whatever is left
// 3 s later is killed with the rest of the tree. Waits race the run's stop signal.
//
// Lifetime: the process must outlive each call, which its caller awaits; the clock and the
// process table must outlive the calls.

#include "base/time.h"
#include "preview/web/web_runtime_commands.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class ChildProcess;
class Clock;
class ProcessTable;

class WebRuntimeProcess {
 public:
  static constexpr Duration kTerminateGrace = std::chrono::seconds(3);
  // How long the output may stay open after the process ended (held by something it left).
  static constexpr Duration kOutputGrace = std::chrono::seconds(3);

  enum class WaitEnd { Exited, TimedOut, Stopped };

  // The process's exit within `limit`, unless the stop signal comes first.
  static QCoro::Task<WaitEnd> waitForExit(Clock& clock, ChildProcess* process, Duration limit,
                                          WebRuntimeStopSignal stop);
  // SIGTERM, then SIGKILL to the tree after kTerminateGrace; completes once the process has
  // exited and its output has ended (or stayed open past kOutputGrace, which then is closed).
  static QCoro::Task<void> end(Clock& clock, ProcessTable& table, ChildProcess* process);
  // The output's end after the exit, bounded by kOutputGrace.
  static QCoro::Task<void> awaitOutputEnd(Clock& clock, ChildProcess* process);
};

}  // namespace trevix
