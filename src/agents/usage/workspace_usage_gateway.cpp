/*
 * Passes record and snapshot calls straight to the workspace gateway, while both week calls go
 * through periods(), which makes the period gateway on demand and keeps it. Because the week
 * methods are plain functions, a missing period gateway throws out of the call itself and not
 * through the returned stream.
 */
#include "agents/usage/workspace_usage_gateway.h"

#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_usage_period_gateway_impl.h"

namespace trevix {

WorkspaceUsageGateway::WorkspaceUsageGateway(std::shared_ptr<RivuGateway> workspace,
                                             PeriodGateways periods)
    : m_workspace(std::move(workspace)), m_makePeriods(std::move(periods)) {}

WorkspaceUsageGateway::~WorkspaceUsageGateway() = default;

QCoro::Task<void> WorkspaceUsageGateway::upsertUsageRecord(RivuUsageRecord record) {
  return m_workspace->upsertUsageRecord(std::move(record));
}

QCoro::Task<void> WorkspaceUsageGateway::upsertUsageRateLimitSnapshot(
    RivuUsageRateLimitSnapshot snapshot) {
  return m_workspace->upsertUsageRateLimitSnapshot(std::move(snapshot));
}

Stream<std::vector<RivuUsageRateLimitSnapshot>>
WorkspaceUsageGateway::observeUsageRateLimitSnapshots() {
  return m_workspace->observeUsageRateLimitSnapshots();
}

Stream<UsageGateway::Week> WorkspaceUsageGateway::observeWeek(LocalDateTime date) {
  return periods().observeWeek(date);
}

UsageGateway::Week WorkspaceUsageGateway::cachedWeek(LocalDateTime date) {
  return periods().cachedWeek(date);
}

RivuUsagePeriodGatewayImpl& WorkspaceUsageGateway::periods() {
  // Once made, the gateway is reused. If the factory returns null, nothing is remembered and the
  // next week call asks it again.
  if (!m_periods && m_makePeriods) m_periods = m_makePeriods();
  if (!m_periods) {
    throw RivuFoundationException("unavailable",
                                  std::string(RivuUsagePeriodGatewayImpl::kOperation),
                                  "Usage could not be read.");
  }
  return *m_periods;
}

}  // namespace trevix
