/*
 * Checks decoding of usage counters, rate limits and weekly snapshots, and the lookups made on a
 * decoded week. Damaged entries inside a snapshot are skipped or read as zero, but a text field of
 * the wrong type rejects the whole record. A week holds totals, a map of days and a map of
 * backends per day, and countersFor picks among them by its optional backend and date. The
 * calendar tests build empty weeks from any day and depend on the maps keeping their order.
 */
#include "models/rivu_usage_period_snapshot.h"
#include "base/field_reader.h"

#include "models/rivu_usage_rate_limit_snapshot.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

// Sets the calendar part alone; the other fields of LocalDateTime keep their defaults.
LocalDateTime date(int year, int month, int day) {
  LocalDateTime value;
  value.year = year;
  value.month = month;
  value.day = day;
  return value;
}

// Returns keys in iteration order, unsorted, so comparisons made with it also check the order of
// the days.
std::vector<std::string> keys(const UsageKeyedMap<RivuUsageCounters>& map) {
  std::vector<std::string> out;
  for (const auto& [key, counters] : map) out.push_back(key);
  return out;
}

}  // namespace

namespace testing {
// Sits in trevix::testing so that the suite and its helpers are found unqualified. Inside that
// namespace a bare testing:: would name the project's own, which is why Values needs the leading
// colons. The empty case feeds the encoded defaults back in, checking that they decode and encode
// to themselves.
INSTANTIATE_TEST_SUITE_P(
    UsagePeriods, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuUsageRateLimitSnapshot>(
            "rate limit",
            parseJson(R"({"id":"2026-01-05","calendarDate":"2026-01-05","usedPercent":40,
              "remainingPercent":60,"resetsAtIso8601":"2026-01-06T00:00:00.000Z",
              "windowDurationMinutes":300,"limitId":"l","limitName":null,"planType":"pro",
              "usedPercentPrecise":40.5,"observedAtIso8601":"2026-01-05T10:00:00.000Z"})")),
        roundTripCase<RivuUsageRateLimitSnapshot>(
            "empty rate limit", RivuUsageRateLimitSnapshot::fromMap(Value::object()).toMap())),
    roundTripCaseName);
}  // namespace testing

namespace {

// Counters are read as reals and then rounded, so both 12.5 and "12.5" give 13 where an integer
// reader would give 12 or 0. The plan percentage may pass 100: 140 stays 140.
TEST(RivuUsageCountersTest, RoundedTolerantCounters) {
  const auto counters = RivuUsageCounters::fromMap({{"tokens", "12.5"},
                                                    {"workingMillis", 12.5},
                                                    {"messages", -4},
                                                    {"planPercent", 140},
                                                    {"ticketsCreated", "0x10"},
                                                    {"ticketsCompleted", true}});
  EXPECT_EQ(counters.tokens, 13);
  EXPECT_EQ(counters.workingMillis, 13);
  EXPECT_EQ(counters.messages, 0);
  EXPECT_EQ(counters.planPercent, 140.0);
  EXPECT_EQ(counters.ticketsCreated, 0);  // no hexadecimal reals
  EXPECT_EQ(counters.ticketsCompleted, 0);
}

// The first day is a list, so the day vanishes; in the second, the "claude" entry is a number and
// disappears without harming "codex".
TEST(RivuUsagePeriodSnapshotTest, DecodesDaysAndSkipsBadEntries) {
  const auto week = RivuUsagePeriodSnapshot::fromMap(parseJson(R"({
    "version": 1, "period": "week", "startDate": "2026-01-05", "timeZone": "Europe/Paris",
    "totals": {"tokens": 100}, "byBackend": {"codex": {"tokens": 60}},
    "days": {"2026-01-05": [1], "2026-01-06": {"totals": {"tokens": 40},
             "byBackend": {"codex": {"tokens": 30}, "claude": 3}}}})"));
  EXPECT_EQ(week.timeZone, "Europe/Paris");
  EXPECT_EQ(week.totals.tokens, 100);
  EXPECT_EQ(keys(week.days), std::vector<std::string>{"2026-01-06"});
  EXPECT_EQ(week.daysByBackend.at("2026-01-06").size(), 1u);

  EXPECT_EQ(week.countersFor("codex").tokens, 100);  // no day: the totals, whatever backend
  EXPECT_EQ(week.countersFor(std::nullopt, date(2026, 1, 6)).tokens, 40);
  EXPECT_EQ(week.countersFor("codex", date(2026, 1, 6)).tokens, 30);
  // A backend missing from a known day gives zero counters, not that day's total of 40.
  EXPECT_EQ(week.countersFor("claude", date(2026, 1, 6)).tokens, 0);
  EXPECT_EQ(week.countersFor(std::nullopt, date(2026, 1, 7)).tokens, 0);

  // Containers of the wrong type count as empty and a textual version is accepted, in contrast to
  // the text fields below, which throw.
  const auto loose = RivuUsagePeriodSnapshot::fromMap(
      parseJson(R"({"version": "1", "totals": 5, "byBackend": [], "days": "x"})"));
  EXPECT_EQ(loose.totals.tokens, 0);
  EXPECT_TRUE(loose.days.empty());
  for (const char* bad : {R"({"period": 1})", R"({"startDate": false})", R"({"timeZone": 2})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(RivuUsagePeriodSnapshot::fromMap(parseJson(bad)), RecordDecodeError);
  }
}

// 7 January 2026 is a Wednesday, so the week runs from the 5th to the 11th, whichever of its days
// is passed in.
TEST(RivuUsagePeriodSnapshotTest, EmptyWeekStartsOnMonday) {
  const auto wednesday = RivuUsagePeriodSnapshot::emptyWeek("UTC", date(2026, 1, 7));
  EXPECT_EQ(keys(wednesday.days),
            (std::vector<std::string>{"2026-01-05", "2026-01-06", "2026-01-07", "2026-01-08",
                                      "2026-01-09", "2026-01-10", "2026-01-11"}));
  EXPECT_EQ(wednesday.timeZone, "UTC");
  const auto& backends = wednesday.daysByBackend.at("2026-01-05");
  ASSERT_EQ(backends.size(), 2u);
  // "claude" sorts before "codex", so this order holds only if the map keeps insertion order.
  EXPECT_EQ(backends.begin()->first, "codex");
  EXPECT_EQ(std::next(backends.begin())->first, "claude");

  // A Sunday belongs to the week of the Monday six days earlier, across a month and year end.
  EXPECT_EQ(keys(RivuUsagePeriodSnapshot::emptyWeek("UTC", date(2026, 1, 4)).days).front(),
            "2025-12-29");
  EXPECT_EQ(keys(RivuUsagePeriodSnapshot::emptyWeek("UTC", date(2026, 1, 5)).days).front(),
            "2026-01-05");
  // Going back six days from Sunday 3 March 2024 crosses the leap day and lands on 26 February; in
  // a year without it the result would be the 25th.
  EXPECT_EQ(keys(RivuUsagePeriodSnapshot::emptyWeek("UTC", date(2024, 3, 3)).days).back(),
            "2024-03-03");
  EXPECT_EQ(keys(RivuUsagePeriodSnapshot::emptyWeek("UTC", date(2024, 3, 3)).days).front(),
            "2024-02-26");
}

// Four-digit years keep the text order of the keys equal to their date order.
TEST(RivuUsagePeriodSnapshotTest, CalendarDatePadsTheYear) {
  EXPECT_EQ(RivuUsagePeriodSnapshot::calendarDate(date(987, 3, 4)), "0987-03-04");
  EXPECT_EQ(RivuUsagePeriodSnapshot::calendarDate(date(2026, 12, 31)), "2026-12-31");
}

// An absent percentage becomes 0, and values above the range stop at 100.
TEST(RivuUsageRateLimitSnapshotTest, PercentDefaults) {
  const auto snapshot = RivuUsageRateLimitSnapshot::fromMap(Value::object());
  EXPECT_EQ(snapshot.usedPercent, 0);
  const Value map = snapshot.toMap();
  EXPECT_EQ(map["usedPercent"], 0);
  // Two ways of encoding absence: the precise percentage leaves its key out, while the reset time
  // writes its key with null.
  EXPECT_FALSE(map.contains("usedPercentPrecise"));
  EXPECT_TRUE(map["resetsAtIso8601"].is_null());
  EXPECT_EQ(RivuUsageRateLimitSnapshot::fromMap({{"usedPercent", "120"}}).usedPercent, 100);
  EXPECT_EQ(RivuUsageRateLimitSnapshot::fromMap({{"remainingPercentPrecise", "x"}})
                .remainingPercentPrecise,
            std::nullopt);
  EXPECT_THROW(RivuUsageRateLimitSnapshot::fromMap({{"planType", 1}}), RecordDecodeError);
}

}  // namespace
}  // namespace trevix
