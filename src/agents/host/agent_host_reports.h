#pragma once

// The coordinator's host state reports and provider usage: reports are sent on events only, one
// at a time (a report or repository refresh asked for meanwhile runs after it), and one that has
// run for 120 s no longer blocks the next; the usage monitor keeps each backend's usage,
// exhaustion mark and model catalog, and the run scheduler's capacity questions are answered
// here.
//
// Lifetime: owned by the host coordinator; its coroutines and the monitor's hooks hold the
// coordinator weakly and end quietly once it is gone. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/clock.h"
#include "models/rivu_host_capabilities.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class AgentHostCoordinator;
class ProviderUsageMonitor;
class ProviderUsageState;

class AgentHostReports {
 public:
  // A report that has run this long no longer blocks the next one.
  static constexpr Duration kReportAbandonedAfter = std::chrono::seconds(120);

  explicit AgentHostReports(AgentHostCoordinator& host);
  ~AgentHostReports();
  AgentHostReports(const AgentHostReports&) = delete;
  AgentHostReports& operator=(const AgentHostReports&) = delete;

  // Host state reports
  QCoro::Task<void> reportHostState();
  QCoro::Task<void> refreshRepositoryCapabilities();
  QCoro::Task<void> refreshAccountBackendCapabilities();
  bool reportIsAbandoned() const;
  // The end of the report in flight, or none.
  std::optional<Future<>> reportInFlightCompletion() const;

  // Provider usage and capacity
  // Made once by the coordinator's create(); reads through the agent clients in their order.
  void createProviderUsageMonitor();
  void ensureProviderUsageObserved();
  QCoro::Task<void> refreshProviderUsageIfNeeded(std::vector<std::string> backends,
                                                 std::set<std::string> forceBackends = {});
  void armProviderUsageRefresh();
  QCoro::Task<void> refreshUsageAndPublish(std::set<std::string> forceBackends = {});
  void recordProviderExhaustion(const std::string& backend);
  void synchronizeRunUsageAvailability();
  // Fails with a state error (or TimedOut) unless the backend acknowledges the published
  // capacity within three host state reports.
  QCoro::Task<void> ensureProviderCapacityPublished();
  QCoro::Task<void> refreshProviderModelsIfNeeded(std::vector<std::string> backends);
  std::vector<std::string> unavailableModelCatalogBackends() const;
  // Usage maps, remaining percentages, resets, exhaustion marks and model catalogs per backend.
  const ProviderUsageState& providerUsage() const;
  void cancelUsageRefresh();
  // Only at disposal: the monitor's subscriptions end with it.
  void cancelClientEventSubscriptions();

 private:
  // Sends the heartbeat of a report, with the capabilities when they changed; the published
  // fingerprint when it did.
  QCoro::Task<std::optional<std::string>> sendReport(RivuHostLaunchIdentity launch);
  // After a report was sent: the accepted capabilities, the runs' usage, folders and ingress.
  void reported(const std::optional<std::string>& fingerprint);
  QCoro::Task<void> reportFailed(std::exception_ptr failure);
  void reportEnded(const Future<>& completed);
  void startPendingReport();

  AgentHostCoordinator& m_host;
  // Usage, exhaustion marks and model catalogs of the clients' backends, its refresh timer and
  // event subscriptions.
  std::shared_ptr<ProviderUsageMonitor> m_providerUsageMonitor;
  bool m_reportInFlight = false;
  std::optional<Completer<>> m_reportCompleted;
  std::optional<Instant> m_reportStartedAt;
  bool m_reportPending = false;
  bool m_repositoryRefreshPending = false;
};

}  // namespace trevix
