#pragma once

// The account's usage meter: it folds every agent event into one usage record per turn and writes
// the records to the backend, keeps the provider's latest rate limits with one durable snapshot
// per day, and holds the week of usage that the weekly usage dialog shows. The agent availability
// provider creates it through a UsageProviderFactory, feeds it the adopted clients' events and
// recreates it when the adopted clients are adopted anew.
//
// Lifetime: made by the factory and owned by the agent availability provider, which disposes it
// with itself or when it recreates it; runs on the engine's event loop. Tasks it hands out do not
// keep it alive; after dispose() they complete without effect.

#include "agents/runtimes/agent_event.h"
#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_attribution.h"
#include "base/async/listenable.h"
#include "base/time.h"
#include "base/value.h"
#include "models/rivu_usage_period_snapshot.h"
#include "models/rivu_usage_rate_limit_snapshot.h"
#include "models/rivu_usage_record.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// Answers the attribution of a provider thread id.
using UsageAttributionSource = std::function<UsageAttribution(std::string threadId)>;
// Given a project id, a map whose "organizationId", "hostId" and "hostAccountId" (each may be
// absent) are written into the usage records of that project.
using UsageHostContextResolver = std::function<Value(std::string projectId)>;

// The week of usage the dialog shows while one is open.
struct UsageSelectedWeek {
  std::optional<Instant> start;
  std::optional<RivuUsagePeriodSnapshot> snapshot;
  std::exception_ptr error;
  bool loading = false;
};

class UsageProvider : public Listenable {
 public:
  // Rate-limit updates, turn starts, token usage and turn completions; other events are ignored.
  // Never fails: a failure is recorded by the meter.
  virtual QCoro::Task<void> processCodexEvent(AgentEvent event) = 0;
  // The merged Codex rate limits, with "primary" and "secondary" entries when known; an empty map
  // at first.
  virtual Value currentRateLimits() const = 0;
  // What the meter does when no agent client can be asked: it reads the account's rate limits
  // from the backend again.
  virtual QCoro::Task<void> refresh() = 0;
  // Usage belongs to the account, so the project only binds the records once.
  virtual void bindProject(std::string projectId) = 0;
  // Schedules, at most once, the binding of what is still unbound.
  virtual void retireSourceHistoryOnAccess() = 0;
  virtual void setHostContextResolver(UsageHostContextResolver resolver) = 0;
  // The usage records this meter wrote in this process, at most one per turn; none from a meter
  // that keeps no history.
  virtual std::vector<RivuUsageRecord> records() const { return {}; }
  virtual void dispose() = 0;

  // The account's rate-limit snapshots, ascending by observation; the last error recorded.
  virtual std::vector<RivuUsageRateLimitSnapshot> rateLimitSnapshots() const { return {}; }
  virtual std::exception_ptr lastError() const { return nullptr; }
  virtual std::optional<double> currentCreditBalance() const { return std::nullopt; }
  // The usage button's summary, the same object while nothing it is made from changed.
  virtual std::shared_ptr<const UsageOverview> overview() {
    return std::make_shared<const UsageOverview>();
  }

  // The week of `date` while at least one view shows it; each open is matched by one close.
  virtual void openSelectedWeek(Instant) {}
  virtual void closeSelectedWeek() {}
  // Another week for the open views (never one after the current week).
  virtual void selectWeek(Instant, bool refresh = false) { (void)refresh; }
  virtual void refreshSelectedWeek() {}
  virtual UsageSelectedWeek selectedWeek() const { return {}; }

  // The meter that replaces this one: records this one still has to write after its disposal
  // go to it, and it gets this one's host context.
  virtual void handOverTo(std::shared_ptr<UsageProvider>) {}
  // Records a predecessor could not write, to be written by this meter.
  virtual void adoptPendingRecords(std::vector<RivuUsageRecord>) {}
};

using UsageProviderFactory =
    std::function<std::shared_ptr<UsageProvider>(UsageAttributionSource attributions)>;

}  // namespace trevix
