#pragma once

#include "base/time.h"
#include "models/rivu_usage_rate_limit_snapshot.h"
#include "models/rivu_usage_record.h"
#include "models/rivu_usage_summary.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

// Stands for one state of a record list: a new object whenever the list changes.
using UsageListIdentity = std::shared_ptr<const void>;
using UsageSnapshotList = std::shared_ptr<const std::vector<RivuUsageRateLimitSnapshot>>;

// What the usage button summarises: the latest rate-limit snapshot and the meter's last error.
struct UsageOverview {
  std::optional<RivuUsageRateLimitSnapshot> latest;
  std::exception_ptr error;
};

// The last overview and the inputs it came from. It holds the record and snapshot lists weakly,
// so it never keeps a list alive and forgets its overview when its list goes.
class UsageOverviewMemo {
 private:
  friend class UsageAggregation;
  std::weak_ptr<const void> m_records;
  std::weak_ptr<const std::vector<RivuUsageRateLimitSnapshot>> m_snapshots;
  std::exception_ptr m_error;
  std::shared_ptr<const UsageOverview> m_overview;
};

// Sums of usage records and the local weeks of usage. Pure; "now" is the caller's.
class UsageAggregation {
 public:
  // Monday at local midnight of the time's week.
  static Instant weekStart(Instant time);
  // The week start of `time`, but never later than that of `now`.
  static Instant boundedWeekStart(Instant time, Instant now);
  // `weekStart` moved by whole local weeks (a week holding a clock change is not 168 hours long).
  static Instant weeksAfter(Instant weekStart, int weeks);

  // Per trimmed ticket id, in the order tickets first occur: the summary of its finished records.
  static std::vector<std::pair<std::string, RivuUsageSummary>> ticketSummaries(
      const std::vector<RivuUsageRecord>& records);
  // The finished records among `records`.
  static RivuUsageSummary lifetimeSummary(const std::vector<RivuUsageRecord>& records);
  // A working ticket's records, finished or not, the newest version of each.
  static RivuUsageSummary liveTicketSummary(const std::vector<RivuUsageRecord>& records);

  // "M (3/17)": the weekday's letter and the local month and day.
  static std::string weekdayDateLabel(const LocalDateTime& date);

  // The memo's overview while the inputs are the identical objects, else a new one it keeps.
  static std::shared_ptr<const UsageOverview> overview(UsageOverviewMemo& memo,
                                                       std::exception_ptr error,
                                                       const UsageSnapshotList& snapshots,
                                                       const UsageListIdentity& records);
};

}  // namespace trevix
