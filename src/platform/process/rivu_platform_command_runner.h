#pragma once

// Runs short-lived outside programs on the application's event loop. A run owns its process, its
// output buffers and its process tree; nothing outlives it. The runner holds no state of its own:
// the clock and the process table it is given must outlive every run.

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
  // How long an interrupted program gets to exit and close its streams before SIGKILL.
  static constexpr Duration kInterruptGrace = std::chrono::seconds(2);

  RivuProcessCommandRunner(Clock& clock, ProcessTable& processTable);

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override;

 private:
  Clock& m_clock;
  ProcessTable& m_processTable;
};

}  // namespace trevix
