#pragma once

// Retries the two remote read commands (fetch and list of the publication remote) after
// transient network or authentication failures: up to three attempts, 2 s and 5 s apart, within
// 30 s of the first start. Waits go through the Clock and end early on the command's
// cancellation. Keeps its state per call.
//
// Lifetime: runs on the application's event loop; the caller awaits each run() to the end and
// keeps the runner, and the runner and clock it was given, alive until then.

#include "platform/process/rivu_platform_command_runner.h"

namespace trevix {

class Clock;

class RivuGitRemoteReadRunner final : public RivuPlatformCommandRunner {
 public:
  static constexpr Duration kRetryBudget = std::chrono::seconds(30);

  // `runner` runs each attempt: the credential fallback runner in the application.
  RivuGitRemoteReadRunner(RivuPlatformCommandRunner& runner, Clock& clock);

  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command) override;

 private:
  RivuPlatformCommandRunner& m_runner;
  Clock& m_clock;
};

}  // namespace trevix
