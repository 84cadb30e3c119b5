#pragma once

// The host steps with which the update coordinator brings this machine to a safe stop before an
// install. Implemented over the agent host coordinator; every step completes when carried out and
// fails with the step's error. Runs on the engine's event loop.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <string>

namespace trevix {

class UpdateHostActions {
 public:
  virtual ~UpdateHostActions() = default;
  virtual QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason) = 0;
  virtual QCoro::Task<void> setQueueClaimingPaused(bool paused) = 0;
  virtual QCoro::Task<void> checkpointActiveRuns() = 0;
  virtual QCoro::Task<void> waitForActiveRunsToSettle() = 0;
  virtual QCoro::Task<void> releaseRecoverableRunLeases() = 0;
  virtual QCoro::Task<void> terminateProviderProcesses(Duration grace) = 0;
};

}  // namespace trevix
