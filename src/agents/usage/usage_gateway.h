#pragma once

// What the usage meter reads and writes in the backend: its records and rate-limit snapshots in
// the account's usage branch, and the account's weekly usage summaries. Runs on the engine's
// event loop; the meter that holds it keeps it alive until its writes finish.

#include "base/async/stream.h"
#include "base/time.h"
#include "models/rivu_usage_period_snapshot.h"
#include "models/rivu_usage_rate_limit_snapshot.h"
#include "models/rivu_usage_record.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <vector>

namespace trevix {

class UsageGateway {
 public:
  using Week = std::optional<RivuUsagePeriodSnapshot>;

  virtual ~UsageGateway() = default;
  virtual QCoro::Task<void> upsertUsageRecord(RivuUsageRecord record) = 0;
  virtual QCoro::Task<void> upsertUsageRateLimitSnapshot(RivuUsageRateLimitSnapshot snapshot) = 0;
  // The account's latest snapshot (a list of at most one).
  virtual Stream<std::vector<RivuUsageRateLimitSnapshot>> observeUsageRateLimitSnapshots() = 0;
  // The week of the local date; absent while the account has no weekly summaries.
  virtual Stream<Week> observeWeek(LocalDateTime date) = 0;
  virtual Week cachedWeek(LocalDateTime date) = 0;
};

}  // namespace trevix
