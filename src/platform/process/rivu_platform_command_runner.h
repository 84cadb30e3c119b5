#pragma once

// Runs short-lived outside programs on the application's event loop.
//
// Lifetime: a run owns its process, its output buffers and its process tree (the program leads a
// process group of its own); nothing of it outlives the run. The runner holds no state of its
// own: the clock and the process table it is given must outlive every run, and a run's coroutine
// uses nothing of the runner after it started.

#include "base/time.h"
#include "platform/process/rivu_platform_command.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class Clock;
class ProcessTable;

class RivuPlatformCommandRunner {
 public:
  virtual ~RivuPlatformCommandRunner() = default;

  // Never throws for what the program does (start failure, exit code, time-out, stop); throws
  // only when the process facility itself fails.
  virtual QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) = 0;
};

class RivuProcessCommandRunner final : public RivuPlatformCommandRunner {
 public:
  // How long a program whose output outlives it gets to close it after SIGTERM, before SIGKILL
  // (a program interrupted by its time-out or owner gets its command's interruptGrace()).
  static constexpr Duration kInterruptGrace = std::chrono::seconds(2);
  // How long output may stay open after the program exited (held by something it started)
  // before the output is closed and the program's group ended.
  static constexpr Duration kOutputGrace = std::chrono::seconds(1);

  RivuProcessCommandRunner(Clock& clock, ProcessTable& processTable);

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override;

 private:
  Clock& m_clock;
  ProcessTable& m_processTable;
};

}  // namespace trevix
