#pragma once

// The account's usage meter (see UsageProvider). It turns agent events into one record per turn
// (UsageTurnMeter), writes them (UsageRecordPublisher), merges the providers' rate limits and
// keeps one durable snapshot per local day, follows the account's latest snapshot in the backend,
// and holds the selected week of the weekly usage dialogs (UsageSelectedWeekState).
//
// Lifetime: made by create() and held by std::shared_ptr by the agent availability provider,
// which disposes it with itself or when it replaces it. Its coroutines and stream listeners keep
// only a weak reference and end quietly once it is disposed or gone; the publisher and the week
// are its own and are disposed with it (pending records are then written once more, and handed
// to the successor when that write fails). Runs on the engine's event loop; the clock must
// outlive it.

#include "agents/usage/usage_provider.h"
#include "base/async/stream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class UsageGateway;
class UsageRecordPublisher;
class UsageSelectedWeekState;
class UsageTurnMeter;

class UsageProviderImpl final : public UsageProvider,
                                public std::enable_shared_from_this<UsageProviderImpl> {
 public:
  struct Services {
    std::shared_ptr<UsageGateway> gateway;
    Clock* clock = nullptr;
    // For background failures; none drops them.
    std::shared_ptr<DebugLog> log{};
  };

  static std::shared_ptr<UsageProviderImpl> create(Services services,
                                                   UsageAttributionSource attributions);
  // Makes one meter per call over a gateway made for it.
  static UsageProviderFactory factory(std::function<std::shared_ptr<UsageGateway>()> gateways,
                                      Clock& clock, std::shared_ptr<DebugLog> log);
  ~UsageProviderImpl() override;

  QCoro::Task<void> processCodexEvent(AgentEvent event) override;
  Value currentRateLimits() const override { return m_currentRateLimits; }
  QCoro::Task<void> refresh() override;
  void bindProject(std::string projectId) override;
  void retireSourceHistoryOnAccess() override;
  void setHostContextResolver(UsageHostContextResolver resolver) override;
  std::vector<RivuUsageRecord> records() const override { return m_records; }
  void dispose() override;

  std::vector<RivuUsageRateLimitSnapshot> rateLimitSnapshots() const override;
  std::exception_ptr lastError() const override { return m_lastError; }
  std::optional<double> currentCreditBalance() const override;
  std::shared_ptr<const UsageOverview> overview() override;

  void openSelectedWeek(Instant date) override;
  void closeSelectedWeek() override;
  void selectWeek(Instant date, bool refresh = false) override;
  void refreshSelectedWeek() override;
  UsageSelectedWeek selectedWeek() const override;

  void handOverTo(std::shared_ptr<UsageProvider> successor) override;
  void adoptPendingRecords(std::vector<RivuUsageRecord> records) override;

  // For tests and the benchmark.
  std::vector<RivuUsageRecord> pendingRecords() const;
  std::size_t turnCount() const;
  bool recordsBound() const { return m_recordsBound; }

  static std::string turnKey(std::string_view threadId, std::string_view turnId);

 private:
  UsageProviderImpl(Services services, UsageAttributionSource attributions);

  void bindUsageRecords();
  void bindCurrentRateLimits();
  QCoro::Task<void> applyRateLimits(Value update);
  QCoro::Task<void> persist(RivuUsageRecord record);
  // Replaces the held record of its id when there is none or this one is newer.
  void replaceUsageRecord(const RivuUsageRecord& record);
  UsageAttribution safeAttribution(const std::string& threadId);
  void recordReadError(std::exception_ptr error);
  void recordOperationError(const std::string& label, std::exception_ptr error);
  void notifySafely();

  Services m_services;
  UsageAttributionSource m_attributions;
  UsageHostContextResolver m_hostContext;
  std::unique_ptr<UsageTurnMeter> m_turns;
  std::shared_ptr<UsageRecordPublisher> m_publisher;
  std::shared_ptr<UsageSelectedWeekState> m_week;

  std::vector<RivuUsageRecord> m_records;
  std::map<std::string, std::size_t> m_recordPositions;
  // A new object for every change of the records, so the overview memo sees the change.
  UsageListIdentity m_recordsVersion;
  UsageSnapshotList m_snapshots;
  UsageOverviewMemo m_overviewMemo;
  Value m_currentRateLimits = Value::object();
  std::exception_ptr m_lastError;

  std::optional<StreamSubscription> m_rateLimitSubscription;
  std::uint64_t m_rateLimitGeneration = 0;
  bool m_rateLimitsBound = false;
  bool m_recordsBound = false;
  bool m_bindingScheduled = false;
};

}  // namespace trevix
