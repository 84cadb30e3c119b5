/*
 * Turns loosely typed times of a turn into bounded instants, and its span into working time per
 * local calendar day. boundedInterval does the main work: it reads the end and start through
 * dateTimeFromUnixSeconds, falls back on a remembered start or on startedFromDuration, limits the
 * span relative to `now` and has splitAcrossCalendarDays divide it. Unreadable input gives nullopt
 * or the next fallback. No state is kept between calls.
 */
#include "agents/usage/usage_time.h"

#include "base/value.h"
#include "models/rivu_number_text.h"
#include "models/rivu_usage_decoding.h"
#include "models/rivu_usage_period_snapshot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace trevix {

namespace {

// 100,000,000 days after the epoch: the latest time the ISO-8601 texts of records may hold.
constexpr std::int64_t kLatestUsageSecond = 8'640'000'000'000;

std::int64_t usageWholeMillis(Duration span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

// Accepts a null map, so callers can pass a turn that is absent. The pointer is valid only as long
// as the map is left unchanged.
const Value* usageTurnMember(const Value* map, const char* key) {
  if (!map || !map->is_object()) return nullptr;
  const auto found = map->find(key);
  return found == map->end() ? nullptr : &*found;
}

std::optional<Instant> usageTurnSeconds(const Value* map, const char* key) {
  const Value* value = usageTurnMember(map, key);
  return value ? UsageTime::dateTimeFromUnixSeconds(*value) : std::nullopt;
}

}  // namespace

// Fractions are cut off, so 1700000000.9 counts as 1700000000. Text must be plain digits: "-5",
// "1.5" and " 12" are refused.
std::optional<Instant> UsageTime::dateTimeFromUnixSeconds(const Value& value) {
  double seconds = 0;
  if (value.is_number()) {
    seconds = std::trunc(value.get<double>());
  } else if (value.is_string()) {
    const std::string& digits = value.get_ref<const std::string&>();
    // Eighteen digits always fit in 64 bits, so stoll below cannot throw for range.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    seconds = static_cast<double>(std::stoll(digits));
  } else {
    return std::nullopt;
  }
  // The upper limit also protects the multiplication below: 8.64e12 seconds are 8.64e18
  // microseconds, under the int64 maximum of about 9.22e18. Zero counts as no time.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kLatestUsageSecond) return std::nullopt;
  return Instant::fromMicrosecondsSinceEpoch(static_cast<std::int64_t>(seconds) * 1'000'000);
}

UsageInterval UsageTime::boundedInterval(bool completed, std::optional<Instant> rememberedStart,
                                         Instant now, const Value* turn) {
  const Instant futureLimit = now + kFutureTolerance;
  std::optional<Instant> completedAt;
  if (completed) {
    completedAt = usageTurnSeconds(turn, "completedAt").value_or(now);
    // A completion too far ahead becomes `now`, not the limit; one within the tolerance is kept.
    if (*completedAt > futureLimit) completedAt = now;
  }
  std::optional<Instant> started = usageTurnSeconds(turn, "startedAt");
  // Start sources in order of preference: the turn's own, the remembered one, completion less
  // duration, the completion itself, then `now`. A turn completed at 10:00:00 with only a
  // "durationMs" of 90000 starts at 09:58:30.
  if (!started) started = rememberedStart;
  if (!started) {
    const Value* duration = usageTurnMember(turn, "durationMs");
    started = startedFromDuration(completedAt, duration ? *duration : Value());
  }
  if (!started) started = completedAt;
  if (!started) started = now;
  const Instant end = completedAt.value_or(now);
  Instant start = *started;
  // A start after the end collapses onto it, giving a span of zero. The next line cuts an overlong
  // span at its beginning, so the end stays as reported.
  if (start > futureLimit || start > end) start = end;
  if (end - start > kLongestTurn) start = end - kLongestTurn;

  UsageInterval interval{.startedAt = start, .completedAt = completedAt};
  if (completedAt) {
    interval.workingDurationMillis = std::max<std::int64_t>(0, usageWholeMillis(*completedAt - start));
    // The end is passed first and the start second. A turn still running gets no working time at
    // all.
    interval.dailyWorkingTime = splitAcrossCalendarDays(*completedAt, start);
  }
  return interval;
}

// A span from 23:50 to 00:20 gives 600000 ms on the first day and 1200000 ms on the second. An
// empty span gives an empty list.
std::vector<RivuUsageDayAllocation> UsageTime::splitAcrossCalendarDays(Instant end, Instant start) {
  std::vector<RivuUsageDayAllocation> days;
  Instant cursor = start;
  while (cursor < end) {
    const LocalDateTime local = toLocal(cursor);
    // Local midnight is worked out anew for each day, so days of 23 or 25 hours are divided
    // correctly. At a month's end this relies on fromLocal carrying a day such as 32 into the next
    // month.
    const Instant next = fromLocal(local.year, local.month, local.day + 1);
    const Instant pieceEnd = std::min(next, end);
    const std::int64_t piece =
        std::clamp<std::int64_t>(usageWholeMillis(pieceEnd - cursor), 0, RivuUsageDecoding::kMaxValue);
    days.push_back({.calendarDate = RivuUsagePeriodSnapshot::calendarDate(local),
                    .workingDurationMillis = piece});
    cursor = next < end ? next : end;
  }
  return days;
}

std::optional<Instant> UsageTime::startedFromDuration(std::optional<Instant> completion,
                                                      const Value& durationMillis) {
  if (!completion) return std::nullopt;
  std::optional<std::int64_t> millis;
  if (durationMillis.is_number()) {
    const double real = durationMillis.get<double>();
    // Clamping comes before the cast, which would be undefined for huge values. The lower bound of
    // -1 keeps negative durations recognisable, so the check below refuses them.
    if (std::isfinite(real)) millis = static_cast<std::int64_t>(std::clamp(real, -1.0, 1e15));
  } else if (durationMillis.is_string()) {
    millis = numbertext::parseInteger(durationMillis.get_ref<const std::string&>(),
                                      numbertext::Overflow::Saturate);
  }
  if (!millis || *millis < 0) return std::nullopt;
  // Held to the longest turn before subtracting, so a saturated value cannot push the start out of
  // range.
  const std::int64_t bounded = std::min<std::int64_t>(
      *millis, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestTurn).count());
  return *completion - std::chrono::milliseconds(bounded);
}

std::string UsageTime::calendarDate(Instant time) {
  return RivuUsagePeriodSnapshot::calendarDate(toLocal(time));
}

// A start slightly ahead, within the tolerance, becomes `now`, and one further ahead is refused.
// One that is too old is raised to the earliest start a turn may have.
std::optional<Instant> UsageTime::boundedActiveStartedAt(const std::optional<std::string>& text,
                                                         Instant now) {
  if (!text || text->empty()) return std::nullopt;
  const std::optional<Instant> at = parseIso8601(*text);
  if (!at || *at > now + kFutureTolerance) return std::nullopt;
  if (*at > now) return now;
  return std::max(*at, now - kLongestTurn);
}

}  // namespace trevix
