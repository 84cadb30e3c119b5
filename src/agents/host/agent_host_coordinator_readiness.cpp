// The host's side of a self-update: the new host's readiness proof at registration, and the
// preservation of every other active run before the update installs.

#include "agents/host/agent_host_coordinator.h"

#include "agents/host/build_revision.h"
#include "agents/host/foundation_host_delivery.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "base/async/timeout.h"
#include "base/log.h"

#include <exception>
#include <utility>
#include <vector>

namespace trevix {

QCoro::Task<void> AgentHostCoordinator::publishHostDeliveryReadiness(
    RivuHostLaunchIdentity launch) {
  std::shared_ptr<DebugLog> log = services.log;
  const FoundationHostDelivery delivery(*services.clock, std::string(buildRevision()));
  try {
    co_await delivery.publishReadiness(std::move(launch));
  } catch (...) {
    // The new host stays registered and running, only without its proof.
    log->failure("Trevix Rivu host update readiness failed", std::current_exception());
  }
}

QCoro::Task<void> AgentHostCoordinator::handOffActiveRunsForHostDelivery(
    std::string deliveringRunId) {
  std::shared_ptr<FoundationRunScheduler> runs = runScheduler;
  if (!runs) co_return;
  // Kept by this frame until every hand-off has ended.
  const auto delivery =
      std::make_shared<const FoundationHostDelivery>(*services.clock, std::string(buildRevision()));
  std::shared_ptr<DebugLog> log = services.log;
  std::vector<QCoro::Task<void>> handOffs;
  for (const auto& [runId, executor] : runs->activeExecutors()) {
    if (runId != deliveringRunId) handOffs.push_back(delivery->handOffRun(executor, log));
  }
  co_await whenAll(std::move(handOffs));
}

}  // namespace trevix
