#pragma once

#include "base/enum_names.h"
#include "base/time.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// Usage counters of a week, a day or a backend; decode only.
struct RivuUsageCounters {
  std::int64_t tokens = 0;
  std::int64_t workingMillis = 0;
  std::int64_t messages = 0;
  std::int64_t ticketsCreated = 0;
  std::int64_t ticketsCompleted = 0;
  double planPercent = 0.0;  // not limited to 100

  static RivuUsageCounters fromMap(const Value& map,
                                   const ValuePath& path = ValuePath("usageCounters"));
};

template <typename T>
using UsageKeyedMap = nlohmann::ordered_map<std::string, T>;

// One account's usage week as the backend condenses it; decode only.
struct RivuUsagePeriodSnapshot {
  std::string timeZone{};
  RivuUsageCounters totals{};
  UsageKeyedMap<RivuUsageCounters> days{};  // calendar date to the day's totals
  UsageKeyedMap<UsageKeyedMap<RivuUsageCounters>> daysByBackend{};

  static RivuUsagePeriodSnapshot fromMap(const Value& map,
                                         const ValuePath& path = ValuePath("usagePeriod"));

  // "YYYY-MM-DD" from the value's own calendar fields, the year padded to four digits.
  static std::string calendarDate(const LocalDateTime& dateTime);
  // The Monday-to-Sunday week of `dateTime` with zero counters everywhere, each day listing
  // "codex" and "claude".
  static RivuUsagePeriodSnapshot emptyWeek(std::string timeZone, const LocalDateTime& dateTime);

  // A counters map decodes; any other value gives the zero counters. Never fails.
  static RivuUsageCounters countersFromValue(const Value& value);
  // Backend name to counters; entries that are not maps are skipped. Never fails.
  static UsageKeyedMap<RivuUsageCounters> backendCounters(const Value& value);

  // Without a day the week's totals (whatever the backend); with a day that day's totals, or a
  // backend's counters on it. Anything not in the week gives the zero counters.
  RivuUsageCounters countersFor(const std::optional<std::string>& backend,
                                const std::optional<LocalDateTime>& day = std::nullopt) const;
};

}  // namespace trevix
