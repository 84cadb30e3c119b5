#pragma once

// The shell's control of the agent host coordinator: each step forwarded to the coordinator it
// holds. Owns nothing else and is never disposed; runs on the engine's event loop. Tasks it hands
// out keep the coordinator alive until they end.

#include "shell/features/host_coordinator_control.h"

#include <memory>

namespace trevix {

class AgentHostCoordinator;

class HostCoordinatorControlAdapter final : public HostCoordinatorControl {
 public:
  explicit HostCoordinatorControlAdapter(std::shared_ptr<AgentHostCoordinator> coordinator);

  const std::shared_ptr<AgentHostCoordinator>& coordinator() const { return m_coordinator; }

  std::optional<RivuHostLaunchIdentity> launchIdentity() const override;
  QCoro::Task<void> runSourceWorkExclusive(std::function<QCoro::Task<void>()> work,
                                           std::string owner) override;
  QCoro::Task<void> setQueueClaimingPaused(bool paused) override;
  QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason) override;
  QCoro::Task<void> checkpointActiveRuns() override;
  QCoro::Task<void> waitForActiveRunsToSettle() override;
  QCoro::Task<void> releaseRecoverableRunLeases() override;
  QCoro::Task<void> terminateProviderProcesses(Duration grace) override;

 private:
  std::shared_ptr<AgentHostCoordinator> m_coordinator;
};

}  // namespace trevix
