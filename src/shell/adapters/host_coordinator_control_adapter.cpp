/*
 * Forwards each control step to the coordinator it shares. The asynchronous steps are coroutines
 * that copy the shared pointer into their own frame before the first await, so a step under way no
 * longer reads the adapter and the adapter may go meanwhile. A failure in the coordinator reaches
 * whoever awaits the returned task.
 */
#include "shell/adapters/host_coordinator_control_adapter.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/turns/foundation_source_work_coordinator.h"

#include <utility>

namespace trevix {

HostCoordinatorControlAdapter::HostCoordinatorControlAdapter(
    std::shared_ptr<AgentHostCoordinator> coordinator)
    : m_coordinator(std::move(coordinator)) {}

std::optional<RivuHostLaunchIdentity> HostCoordinatorControlAdapter::launchIdentity() const {
  return m_coordinator->launchIdentity();
}

// Serialization comes from the coordinator's source work object, which takes the owner first and
// the work second, the reverse of this method's order.
QCoro::Task<void> HostCoordinatorControlAdapter::runSourceWorkExclusive(
    std::function<QCoro::Task<void>()> work, std::string owner) {
  // The frame holds the source work coordinator itself, as that is the object the awaited call
  // runs on.
  const std::shared_ptr<FoundationSourceWorkCoordinator> sourceWork = m_coordinator->sourceWork();
  co_await sourceWork->runExclusive<void>(std::move(owner), std::move(work));
}

QCoro::Task<void> HostCoordinatorControlAdapter::setQueueClaimingPaused(bool paused) {
  // A local copy, not the member: after the await starts, this frame's reference keeps the
  // coordinator alive even if the adapter is destroyed. The steps below do the same.
  const std::shared_ptr<AgentHostCoordinator> coordinator = m_coordinator;
  co_await coordinator->setQueueClaimingPaused(paused);
}

QCoro::Task<void> HostCoordinatorControlAdapter::setHostSessionEligibility(bool eligible,
                                                                           std::string reason) {
  const std::shared_ptr<AgentHostCoordinator> coordinator = m_coordinator;
  co_await coordinator->setHostSessionEligibility(eligible, std::move(reason));
}

QCoro::Task<void> HostCoordinatorControlAdapter::checkpointActiveRuns() {
  const std::shared_ptr<AgentHostCoordinator> coordinator = m_coordinator;
  co_await coordinator->checkpointActiveRuns();
}

QCoro::Task<void> HostCoordinatorControlAdapter::waitForActiveRunsToSettle() {
  const std::shared_ptr<AgentHostCoordinator> coordinator = m_coordinator;
  co_await coordinator->waitForActiveRunsToSettle();
}

QCoro::Task<void> HostCoordinatorControlAdapter::releaseRecoverableRunLeases() {
  const std::shared_ptr<AgentHostCoordinator> coordinator = m_coordinator;
  co_await coordinator->releaseRecoverableRunLeases();
}

QCoro::Task<void> HostCoordinatorControlAdapter::terminateProviderProcesses(Duration grace) {
  const std::shared_ptr<AgentHostCoordinator> coordinator = m_coordinator;
  co_await coordinator->terminateProviderProcesses(grace);
}

}  // namespace trevix
