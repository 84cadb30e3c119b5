#pragma once

// The usage meter's backend: the records and rate-limit snapshots through the workspace gateway,
// the weeks through one usage period gateway made at first use.
//
// Lifetime: held by its meter; it holds the workspace gateway and the period gateway it made.
// Runs on the engine's event loop.

#include "agents/usage/usage_gateway.h"

#include <functional>
#include <memory>

namespace trevix {

class RivuGateway;
class RivuUsagePeriodGatewayImpl;

class WorkspaceUsageGateway final : public UsageGateway {
 public:
  using PeriodGateways = std::function<std::shared_ptr<RivuUsagePeriodGatewayImpl>()>;

  // Without a way to make a period gateway the weeks fail as unavailable.
  WorkspaceUsageGateway(std::shared_ptr<RivuGateway> workspace, PeriodGateways periods);
  ~WorkspaceUsageGateway() override;

  QCoro::Task<void> upsertUsageRecord(RivuUsageRecord record) override;
  QCoro::Task<void> upsertUsageRateLimitSnapshot(RivuUsageRateLimitSnapshot snapshot) override;
  Stream<std::vector<RivuUsageRateLimitSnapshot>> observeUsageRateLimitSnapshots() override;
  Stream<Week> observeWeek(LocalDateTime date) override;
  Week cachedWeek(LocalDateTime date) override;

 private:
  RivuUsagePeriodGatewayImpl& periods();

  std::shared_ptr<RivuGateway> m_workspace;
  PeriodGateways m_makePeriods;
  std::shared_ptr<RivuUsagePeriodGatewayImpl> m_periods;
};

}  // namespace trevix
