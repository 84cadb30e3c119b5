#pragma once

#include "base/time.h"
#include "base/value_fwd.h"
#include "models/rivu_usage_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// When a turn worked, bounded against the clock, and its working time per local calendar day.
struct UsageInterval {
  Instant startedAt;
  std::optional<Instant> completedAt;
  std::int64_t workingDurationMillis = 0;
  std::vector<RivuUsageDayAllocation> dailyWorkingTime;
};

// Times as the providers report them in their usage, and the local calendar days of usage.
class UsageTime {
 public:
  // Turns never count for longer than this.
  static constexpr Duration kLongestTurn = std::chrono::hours(24 * 7);
  // Times reported this far ahead of the clock are still believed.
  static constexpr Duration kFutureTolerance = std::chrono::seconds(300);

  // Seconds since the Unix epoch, as a number (its whole part) or a text of digits, when greater
  // than 0; none for anything else and for a time past 100,000,000 days after the epoch.
  static std::optional<Instant> dateTimeFromUnixSeconds(const Value& value);

  // The turn's start and, when `completed`, its completion, from the turn map ("startedAt",
  // "completedAt", "durationMs") or else the remembered start and `now`; bounded so that nothing
  // lies more than five minutes ahead and no turn spans more than seven days. `turn` may be null.
  static UsageInterval boundedInterval(bool completed, std::optional<Instant> rememberedStart,
                                       Instant now, const Value* turn);
  // The milliseconds from `start` to `end` on each local calendar day; empty unless end is later.
  static std::vector<RivuUsageDayAllocation> splitAcrossCalendarDays(Instant end, Instant start);
  // `completion` minus a duration in milliseconds (a whole number of at least 0, at most seven
  // days); none without a completion or a readable duration.
  static std::optional<Instant> startedFromDuration(std::optional<Instant> completion,
                                                    const Value& durationMillis);
  // "YYYY-MM-DD" of the time's local date.
  static std::string calendarDate(Instant time);
  // A running job's start for its ticking timer: none when unreadable or more than five minutes
  // ahead, `now` when a little ahead, at most seven days back.
  static std::optional<Instant> boundedActiveStartedAt(const std::optional<std::string>& text,
                                                       Instant now);
};

}  // namespace trevix
