// Temporary bodies of the host state report operations, so the coordinator
// links until their own files replace this one.

#include "agents/host/agent_host_coordinator.h"

namespace trevix {

QCoro::Task<RivuHostCapabilities> AgentHostCoordinator::resolveCapabilities(std::string hostId) {
  RivuHostCapabilities resolved;
  resolved.hostId = std::move(hostId);
  resolved.accountId = hostAccountId;
  co_return resolved;
}

std::string AgentHostCoordinator::capabilityFingerprint(
    const RivuHostCapabilities& capabilities) const {
  return capabilities.toMap().dump();
}

void AgentHostCoordinator::publishReachability(RivuHostLaunchIdentity) {}

QCoro::Task<void> AgentHostCoordinator::reportHostState() { co_return; }

QCoro::Task<void> AgentHostCoordinator::refreshRepositoryCapabilities() { co_return; }

QCoro::Task<void> AgentHostCoordinator::refreshAccountBackendCapabilities() { co_return; }

void AgentHostCoordinator::recoverPendingWork() {}

RivuHostCapabilities AgentHostCoordinator::capabilitiesWithCurrentUsage(
    const RivuHostCapabilities& capabilities) const {
  return capabilities;
}

}  // namespace trevix
