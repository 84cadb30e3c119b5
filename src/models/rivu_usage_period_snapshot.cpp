/*
 * Decodes a week of usage counters, builds an empty week and answers lookups by day and backend.
 * Days are keyed by date text in two parallel maps, one for day totals and one for the split by
 * backend. Decoding tolerates malformed counters by using zeros. The empty week is computed with
 * day numbers, so weeks that cross a month or year end need no special case. Built and looked-up
 * keys come from the same formatter, which lets them match.
 */
#include "models/rivu_usage_period_snapshot.h"

#include "base/field_reader.h"
#include "models/rivu_usage_decoding.h"

#include <cstdio>

namespace trevix {
namespace {

using D = RivuUsageDecoding;

// Read as a real and then rounded, so 12.6 gives 13. This route gives 0 for a non-finite number,
// where the truncating readers would throw.
std::int64_t roundedCount(const FieldReader& r, const char* key) {
  return D::rounded(D::boundedNonNegativeDouble(r.value(key)));
}

// Days since 1970-01-01 of a proleptic Gregorian date (month and day may be out of range only
// below: day 0 is the last day of the previous month).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, std::int64_t d) {
  // Counts years from March, so that a leap day falls at the end of the year and does not shift
  // the months before it. January and February belong to the previous year.
  y -= m <= 2;
  // A block of 400 years always has 146097 days. The adjustment makes the division round down for
  // negative years, which keeps `yoe` within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year on which the month starts: March gives 0, April (153 + 2) / 5 =
  // 31, January (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and `doe` is 135080, so 584388 + 135080 - 719468 + 0 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + (d - 1);
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil for valid dates, with the same March-based years and 400-year
// blocks.
CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365; otherwise the last day of a leap year would be
  // counted in the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // Day 0 gives `yoe` 369, `doy` 306 and `mp` 10, hence January 1; adding 1600 and the 1 for
  // January restores 1970.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

std::string formatDate(std::int64_t year, unsigned month, unsigned day) {
  // Large enough for the widest year, month and day these types can print, with separators and
  // terminator.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(year), month,
                day);
  return buffer;
}

RivuUsageCounters zeroCounters() {
  return RivuUsageCounters{};
}

}  // namespace

RivuUsageCounters RivuUsageCounters::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuUsageCounters{
      .tokens = roundedCount(r, "tokens"),
      .workingMillis = roundedCount(r, "workingMillis"),
      .messages = roundedCount(r, "messages"),
      .ticketsCreated = roundedCount(r, "ticketsCreated"),
      .ticketsCompleted = roundedCount(r, "ticketsCompleted"),
      .planPercent = D::boundedNonNegativeDouble(r.value("planPercent")),
  };
}

RivuUsageCounters RivuUsagePeriodSnapshot::countersFromValue(const Value& value) {
  if (!value.is_object()) return zeroCounters();
  return RivuUsageCounters::fromMap(value);
}

UsageKeyedMap<RivuUsageCounters> RivuUsagePeriodSnapshot::backendCounters(const Value& value) {
  UsageKeyedMap<RivuUsageCounters> out;
  if (!value.is_object()) return out;
  // Backend names are kept exactly as received, so countersFor() needs the same spelling and case.
  for (const auto& [backend, counters] : value.items()) {
    if (counters.is_object()) out.emplace(backend, RivuUsageCounters::fromMap(counters));
  }
  return out;
}

RivuUsagePeriodSnapshot RivuUsagePeriodSnapshot::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // "version" counts only as an integer; "period" and "startDate" are checked by the gateway.
  r.optionalText("period");
  r.optionalText("startDate");
  UsageKeyedMap<RivuUsageCounters> days;
  UsageKeyedMap<UsageKeyedMap<RivuUsageCounters>> daysByBackend;
  const Value& dayMap = r.value("days");
  if (dayMap.is_object()) {
    for (const auto& [date, day] : dayMap.items()) {
      // A day that is not a map is left out of both maps. A day that is a map enters both, with
      // zero counters or no backends where its parts are missing.
      if (!day.is_object()) continue;
      const auto totals = day.find("totals");
      const auto byBackend = day.find("byBackend");
      days.emplace(date, countersFromValue(totals != day.end() ? *totals : Value()));
      daysByBackend.emplace(date, backendCounters(byBackend != day.end() ? *byBackend : Value()));
    }
  }
  return RivuUsagePeriodSnapshot{
      .timeZone = r.text("timeZone"),
      .totals = countersFromValue(r.value("totals")),
      .days = std::move(days),
      .daysByBackend = std::move(daysByBackend),
  };
}

std::string RivuUsagePeriodSnapshot::calendarDate(const LocalDateTime& dateTime) {
  return formatDate(dateTime.year, static_cast<unsigned>(dateTime.month),
                    static_cast<unsigned>(dateTime.day));
}

RivuUsagePeriodSnapshot RivuUsagePeriodSnapshot::emptyWeek(std::string timeZone,
                                                           const LocalDateTime& dateTime) {
  const std::int64_t dayNumber =
      daysFromCivil(dateTime.year, static_cast<unsigned>(dateTime.month), dateTime.day);
  // 1970-01-01 was a Thursday; weekday 1 is Monday.
  const std::int64_t weekday = ((dayNumber + 3) % 7 + 7) % 7 + 1;
  const std::int64_t monday = dayNumber - weekday + 1;
  UsageKeyedMap<RivuUsageCounters> days;
  UsageKeyedMap<UsageKeyedMap<RivuUsageCounters>> daysByBackend;
  for (std::int64_t offset = 0; offset < 7; ++offset) {
    const CivilDate date = civilFromDays(monday + offset);
    const std::string key = formatDate(date.year, date.month, date.day);
    days.emplace(key, zeroCounters());
    UsageKeyedMap<RivuUsageCounters> backends;
    backends.emplace("codex", zeroCounters());
    backends.emplace("claude", zeroCounters());
    daysByBackend.emplace(key, std::move(backends));
  }
  return RivuUsagePeriodSnapshot{
      .timeZone = std::move(timeZone),
      .totals = zeroCounters(),
      .days = std::move(days),
      .daysByBackend = std::move(daysByBackend),
  };
}

RivuUsageCounters RivuUsagePeriodSnapshot::countersFor(
    const std::optional<std::string>& backend, const std::optional<LocalDateTime>& day) const {
  if (!day) return totals;
  // A decoded day is found only if its key has this exact form, such as "2024-05-03" with the
  // zeros.
  const std::string key = calendarDate(*day);
  if (!backend) {
    const auto it = days.find(key);
    return it != days.end() ? it->second : zeroCounters();
  }
  const auto dayIt = daysByBackend.find(key);
  if (dayIt == daysByBackend.end()) return zeroCounters();
  const auto it = dayIt->second.find(*backend);
  return it != dayIt->second.end() ? it->second : zeroCounters();
}

}  // namespace trevix
