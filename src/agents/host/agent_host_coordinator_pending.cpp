// Temporary bodies of the host state report and provider usage operations, so the coordinator
// links until their own files replace this one.

#include "agents/host/agent_host_coordinator.h"

namespace trevix {

QCoro::Task<void> AgentHostCoordinator::refreshProviderUsageIfNeeded(std::set<std::string>,
                                                                     std::set<std::string>) {
  co_return;
}

QCoro::Task<void> AgentHostCoordinator::refreshProviderModelsIfNeeded(std::set<std::string>) {
  co_return;
}

void AgentHostCoordinator::ensureProviderUsageObserved() {}

void AgentHostCoordinator::armProviderUsageRefresh() {}

void AgentHostCoordinator::synchronizeRunUsageAvailability() {}

void AgentHostCoordinator::recordProviderExhaustion(const std::string&) {}

QCoro::Task<void> AgentHostCoordinator::ensureProviderCapacityPublished() {
  co_return;
}

bool AgentHostCoordinator::providerCapacityIsPublished(const RivuHostCapabilities&) const {
  return true;
}

}  // namespace trevix
