#pragma once

// The host side of one account in a process that may run local work: it claims and runs the
// account's work on this machine. The host coordination feature implements it; the agent session
// owns it. Runs on the engine's event loop; tasks it hands out do not keep it alive.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

class AgentHostCoordinator {
 public:
  virtual ~AgentHostCoordinator() = default;

  // The steps with which a self-update brings the host to a safe stop.
  virtual QCoro::Task<void> setQueueClaimingPaused(bool paused) = 0;
  virtual QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason) = 0;
  virtual QCoro::Task<void> checkpointActiveRuns() = 0;
  virtual QCoro::Task<void> waitForActiveRunsToSettle() = 0;
  virtual QCoro::Task<void> releaseRecoverableRunLeases() = 0;
  virtual QCoro::Task<void> terminateProviderProcesses(Duration grace) = 0;
};

}  // namespace trevix
