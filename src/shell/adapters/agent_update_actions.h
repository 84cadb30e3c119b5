#pragma once

// The update coordinator's host steps, forwarded to the agent host coordinator. Owns nothing and
// is never disposed; runs on the engine's event loop.

#include "shell/features/host_coordinator_control.h"
#include "shell/updates/update_host_actions.h"

#include <memory>
#include <string>

namespace trevix {

class AgentUpdateActions final : public UpdateHostActions {
 public:
  explicit AgentUpdateActions(std::shared_ptr<HostCoordinatorControl> coordinator)
      : m_coordinator(std::move(coordinator)) {}

  QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason) override {
    return m_coordinator->setHostSessionEligibility(eligible, std::move(reason));
  }
  QCoro::Task<void> setQueueClaimingPaused(bool paused) override {
    return m_coordinator->setQueueClaimingPaused(paused);
  }
  QCoro::Task<void> checkpointActiveRuns() override {
    return m_coordinator->checkpointActiveRuns();
  }
  QCoro::Task<void> waitForActiveRunsToSettle() override {
    return m_coordinator->waitForActiveRunsToSettle();
  }
  QCoro::Task<void> releaseRecoverableRunLeases() override {
    return m_coordinator->releaseRecoverableRunLeases();
  }
  QCoro::Task<void> terminateProviderProcesses(Duration grace) override {
    return m_coordinator->terminateProviderProcesses(grace);
  }

 private:
  std::shared_ptr<HostCoordinatorControl> m_coordinator;
};

}  // namespace trevix
