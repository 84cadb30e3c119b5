#pragma once

// What the shell asks of the host side of one account in a process that may run local work
// (the agent host coordinator, through HostCoordinatorControlAdapter); the agent session
// owns it. Runs on the engine's event loop; tasks it hands out do not keep it alive.

#include "base/time.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

class HostCoordinatorControl {
 public:
  virtual ~HostCoordinatorControl() = default;

  // Absent until this host registered for the launch.
  virtual std::optional<RivuHostLaunchIdentity> launchIdentity() const = 0;
  // Runs the work under the host-wide source-work reservation named after its owner.
  virtual QCoro::Task<void> runSourceWorkExclusive(std::function<QCoro::Task<void>()> work,
                                                   std::string owner) = 0;

  // The steps with which a self-update brings the host to a safe stop.
  virtual QCoro::Task<void> setQueueClaimingPaused(bool paused) = 0;
  virtual QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason) = 0;
  virtual QCoro::Task<void> checkpointActiveRuns() = 0;
  virtual QCoro::Task<void> waitForActiveRunsToSettle() = 0;
  virtual QCoro::Task<void> releaseRecoverableRunLeases() = 0;
  virtual QCoro::Task<void> terminateProviderProcesses(Duration grace) = 0;
};

}  // namespace trevix
