/*
 * Checks a point in time held as microseconds since the start of 1970 in UTC, its ISO 8601 text,
 * and its fields in the local zone. Expected values come from at(), which takes a count, or from
 * utc(), which goes through the lenient reader, so a broken reader also upsets the local time
 * tests. Tests that depend on local time set TZ for the whole process, and their fixture restores
 * it afterwards. They choose the zone before the first conversion and skip when its data is not
 * installed.
 */
#include "base/time.h"

#include "base/error.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

namespace trevix {
namespace {

using namespace std::chrono_literals;

Instant at(std::int64_t us) {
  return Instant::fromMicrosecondsSinceEpoch(us);
}

// Text that cannot be read records a failure and yields a default Instant, so the calling test
// goes on. An ASSERT is not possible here, because it returns without a value.
Instant utc(std::string_view text) {
  const auto instant = parseIso8601(text);
  EXPECT_TRUE(instant) << text;
  return instant.value_or(Instant());
}

// Runs each test in a chosen time zone and puts the process's zone back afterwards.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    // The text is copied, since a later setenv may invalidate the pointer from getenv. No value in
    // m_saved means that TZ was not set at all.
    if (const char* tz = std::getenv("TZ")) m_saved = tz;
  }

  void TearDown() override {
    if (m_saved) {
      setenv("TZ", m_saved->c_str(), 1);
    } else {
      // An unset TZ and an empty one are different settings, so a variable that was absent is
      // removed rather than set to an empty text.
      unsetenv("TZ");
    }
    // The C library keeps its own zone data, which tzset reloads from the restored variable.
    tzset();
  }

  // Returns false and leaves the zone alone when its file is missing. The check comes first
  // because neither setenv nor tzset reports an unknown zone name, and the tests would then run in
  // the wrong zone.
  static bool useZone(const std::string& name) {
    if (!std::filesystem::exists("/usr/share/zoneinfo/" + name)) return false;
    setenv("TZ", name.c_str(), 1);
    tzset();
    return true;
  }

 private:
  std::optional<std::string> m_saved;
};

TEST(InstantTest, WritesThreeOrSixFractionDigitsAndWideYears) {
  // Whole milliseconds take three digits, anything finer takes six: 1000 gives .001 and 1 gives
  // .000001. Counts before 1970 still have a positive fraction, so -1 is the last microsecond of
  // 1969. Years outside 0 to 9999 get a sign and six digits.
  const struct {
    std::int64_t us;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {1000, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1000, "1969-12-31T23:59:59.999Z"},
      {-14'182'940'000'000, "1969-07-20T20:17:40.000Z"},
      {1'797'415'872'345'000, "2026-12-16T10:11:12.345Z"},
      {1'797'415'872'345'678, "2026-12-16T10:11:12.345678Z"},
      {1'709'208'000'000'000, "2024-02-29T12:00:00.000Z"},
      {-62'167'219'200'000'000, "0000-01-01T00:00:00.000Z"},
      {-62'167'219'200'000'000 - 1, "-000001-12-31T23:59:59.999999Z"},
      {253'402'300'800'000'000, "+010000-01-01T00:00:00.000Z"},
      {253'402'300'800'000'000 - 1000, "9999-12-31T23:59:59.999Z"},
  };
  // Each row is checked in both directions, and the strict reader must accept whatever toIso8601
  // writes.
  for (const auto& c : cases) {
    EXPECT_EQ(at(c.us).toIso8601(), c.text) << c.us;
    EXPECT_EQ(parseIso8601(c.text), at(c.us)) << c.text;
    EXPECT_EQ(parseIso8601Strict(c.text), at(c.us)) << c.text;
  }
  // The ends of the range are written without overflow.
  EXPECT_EQ(at(std::numeric_limits<std::int64_t>::max()).toIso8601(),
            "+294247-01-10T04:00:54.775807Z");
  // The smallest 64-bit count has no positive counterpart, so it cannot be written by negating it
  // first.
  EXPECT_EQ(at(std::numeric_limits<std::int64_t>::min()).toIso8601(),
            "-290308-12-21T19:59:05.224192Z");
  // These two constants bound the years 1 to 9999, a much narrower span than an Instant can hold.
  EXPECT_EQ(kEarliestCivilInstant.toIso8601(), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(kLatestCivilInstant.toIso8601(), "9999-12-31T23:59:59.999999Z");
}

TEST(InstantTest, ArithmeticAndMillisecondsRoundDown) {
  EXPECT_EQ(at(-1).millisecondsSinceEpoch(), -1);
  EXPECT_EQ(at(-1000).millisecondsSinceEpoch(), -1);
  // Plain integer division would cut -1001 / 1000 to -1; rounding down gives -2, so instants
  // before 1970 fall into the millisecond that contains them.
  EXPECT_EQ(at(-1001).millisecondsSinceEpoch(), -2);
  EXPECT_EQ(at(1999).millisecondsSinceEpoch(), 1);
  EXPECT_EQ(Instant::fromMillisecondsSinceEpoch(-5).microsecondsSinceEpoch(), -5000);
  Instant t = at(10);
  t += 5us;
  EXPECT_EQ(t - at(0), 15us);
  EXPECT_LT(at(0) - 1us, at(0));
  EXPECT_EQ((at(0) + 2s).toIso8601(), "1970-01-01T00:00:02.000Z");
}

TEST(InstantTest, SystemNowIsRecent) {
  // This needs a machine whose clock is set to 2026 or later.
  EXPECT_GT(Instant::systemNow(), utc("2026-01-01T00:00:00Z"));
}

TEST(InstantTest, TimesAsTextCompareByInstantWhenBothRead) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  // In the third row 11:00 at +02:00 is 09:00 UTC, so it is less although its text sorts later.
  // "later" is greater than a date because 'l' sorts after '2'.
  const Case cases[] = {
      // Text order says the opposite: '1' sorts before 'Z'.
      {"2026-12-16T10:00:00.000100Z", "2026-12-16T10:00:00.000Z", std::strong_ordering::greater},
      {"2026-12-16T10:00:00.000Z", "2026-12-16T10:00:00Z", std::strong_ordering::equal},
      {"2026-12-16T11:00:00+02:00", "2026-12-16T10:00:00Z", std::strong_ordering::less},
      // Either side unreadable: plain text order.
      {"", "2026-12-16T10:00:00Z", std::strong_ordering::less},
      {"later", "2026-12-16T10:00:00Z", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareIso8601Times(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must reverse the result. Comparing 0 with an ordering does that:
    // greater becomes less, and equal stays equal.
    EXPECT_EQ(compareIso8601Times(c.b, c.a), 0 <=> (c.expected <=> 0)) << c.b << " vs " << c.a;
  }
}

class ParseTest : public ZoneTest {};

TEST_F(ParseTest, ReadsLenientIso8601) {
  // A fixed zone without daylight saving, so that "no zone means local" shows.
  if (!useZone("Asia/Kolkata")) GTEST_SKIP() << "tzdata is not installed";
  // Offsets are subtracted to reach UTC: 10:11:12 at +05:30 becomes 04:41:12. Digits past the
  // sixth are cut, not rounded, so .3456789 reads as .345678. A date alone means local midnight,
  // which in this zone is 18:30 UTC on the day before.
  const struct {
    const char* text;
    const char* expected;  // nullptr: absent
  } cases[] = {
      {"2026-12-16T10:11:12.345Z", "2026-12-16T10:11:12.345Z"},
      {"2026-12-16T10:11:12.345678Z", "2026-12-16T10:11:12.345678Z"},
      {"2026-12-16T10:11:12.3456789Z", "2026-12-16T10:11:12.345678Z"},
      {"2026-12-16T10:11:12.1Z", "2026-12-16T10:11:12.100Z"},
      {"2026-12-16T10:11:12,5Z", "2026-12-16T10:11:12.500Z"},
      {"2026-12-16t10:11:12z", "2026-12-16T10:11:12.000Z"},
      {"2026-12-16 10:11:12Z", "2026-12-16T10:11:12.000Z"},
      {"20261216T101112Z", "2026-12-16T10:11:12.000Z"},
      {"20261216T101112.25+0100", "2026-12-16T09:11:12.250Z"},
      {"2026-12-16T10:11:12+05:30", "2026-12-16T04:41:12.000Z"},
      {"2026-12-16T10:11:12-0800", "2026-12-16T18:11:12.000Z"},
      {"2026-12-16T10:11:12+01", "2026-12-16T09:11:12.000Z"},
      {"2026-12-16T23:30:00-01:00", "2026-12-17T00:30:00.000Z"},
      {"2026-12-16T10:11Z", "2026-12-16T10:11:00.000Z"},
      {"2026-12-16T10Z", "2026-12-16T10:00:00.000Z"},
      {"2026-12-16T10:30.5Z", "2026-12-16T10:30:30.000Z"},  // a fraction of the last field
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {"1969-07-20T20:17:40Z", "1969-07-20T20:17:40.000Z"},
      {"+010000-01-01T00:00:00Z", "+010000-01-01T00:00:00.000Z"},
      {"-000001-12-31T23:59:59Z", "-000001-12-31T23:59:59.000Z"},
      // No zone: local time (+05:30).
      {"2026-12-16T10:11:12", "2026-12-16T04:41:12.000Z"},
      {"2026-12-16T10:11:12.000001", "2026-12-16T04:41:12.000001Z"},
      {"2026-12-16", "2026-12-15T18:30:00.000Z"},
      {"20261216", "2026-12-15T18:30:00.000Z"},
      {"2026-12-16 10", "2026-12-16T04:30:00.000Z"},
      // Absent.
      {"", nullptr},
      {"hello", nullptr},
      {"2026", nullptr},
      {"2026-12", nullptr},
      {"2026-1-16", nullptr},
      {"26-12-16", nullptr},
      {"2026/12/16", nullptr},
      {"2026-1216", nullptr},
      {"2026-02-30", nullptr},
      {"2023-02-29T00:00:00Z", nullptr},
      {"1900-02-29", nullptr},
      {"2026-13-01", nullptr},
      {"2026-00-10", nullptr},
      {"2026-12-00", nullptr},
      {"2026-12-32", nullptr},
      {"2026-12-16T25:00:00Z", nullptr},
      {"2026-12-16T24:00:00Z", nullptr},
      {"2026-12-16T10:60:00Z", nullptr},
      {"2026-12-16T10:11:60Z", nullptr},
      {"2026-12-16T1:11:12Z", nullptr},
      {"2026-12-16T10:1112Z", nullptr},
      {"2026-12-16T", nullptr},
      {"2026-12-16T10:11:12.Z", nullptr},
      {"2026-12-16T10:11:12Zjunk", nullptr},
      {"2026-12-16T10:11:12+5", nullptr},
      {"2026-12-16T10:11:12+24:00", nullptr},
      {"2026-12-16T10:11:12+05:60", nullptr},
      {"2026-12-16T10:11:12 Z", nullptr},
      {"2026-12-16Z", nullptr},
      {" 2026-12-16", nullptr},
      {"2026-12-16 ", nullptr},
      {"2026-12-16x", nullptr},
      {"+999999-01-01T00:00:00Z", nullptr},  // past what microseconds can hold
      {"-999999-01-01T00:00:00Z", nullptr},
      {"+2026-12-16", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parseIso8601(c.text);
    if (c.expected) {
      // The assertion ends the test here, because the next line must not dereference an empty
      // result.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->toIso8601(), c.expected) << c.text;
    } else {
      // The message is built only when the expectation fails, which is when parsed holds a value,
      // so the dereference is valid.
      EXPECT_FALSE(parsed) << c.text << " -> " << parsed->toIso8601();
    }
  }
}

TEST_F(ParseTest, StrictReadingNeedsTheFullExtendedForm) {
  // A local zone other than UTC is set so that text without an offset would give a plausible but
  // different instant if it were accepted.
  if (!useZone("Asia/Kolkata")) GTEST_SKIP() << "tzdata is not installed";
  EXPECT_EQ(parseIso8601Strict("2026-12-16T10:11:12Z").toIso8601(), "2026-12-16T10:11:12.000Z");
  EXPECT_EQ(parseIso8601Strict("2026-12-16T10:11:12.1234567+05:30").toIso8601(),
            "2026-12-16T04:41:12.123456Z");
  // The lenient reader accepts the first seven of these forms; the impossible date, the empty text
  // and the word are refused by both readers.
  for (const char* bad : {"2026-12-16T10:11:12", "2026-12-16", "2026-12-16 10:11:12Z",
                          "20261216T101112Z", "2026-12-16T10:11Z", "2026-12-16T10:11:12+0530",
                          "2026-12-16T10:11:12+05", "2026-02-30T00:00:00Z", "", "now"}) {
    EXPECT_THAT([&] { parseIso8601Strict(bad); }, test::ThrowsCode("invalid_time")) << bad;
  }
}

TEST(InstantTest, RoundTripsThroughText) {
  // The values mix whole milliseconds with single microseconds on both sides of 1970. The last one
  // lies 123 microseconds before year 1, so it is written with year 0000.
  for (const std::int64_t us :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{999'999},
        std::int64_t{1'797'415'872'345'000}, std::int64_t{1'797'415'872'345'001},
        std::int64_t{-86'400'000'001}, std::int64_t{-62'135'596'800'000'123}}) {
    const std::string text = at(us).toIso8601();
    EXPECT_EQ(parseIso8601(text), at(us)) << text;
    EXPECT_EQ(parseIso8601Strict(text), at(us)) << text;
  }
}

class LocalTimeTest : public ZoneTest {};

TEST_F(LocalTimeTest, FieldsInTheLocalZone) {
  if (!useZone("Europe/Berlin")) GTEST_SKIP() << "tzdata is not installed";
  // Berlin is two hours ahead in July, so 22:30 UTC on the 1st is already 00:30 on the 2nd, and
  // the day and weekday must move with it.
  const LocalDateTime summer = toLocal(utc("2026-07-01T22:30:15.000250Z"));
  EXPECT_EQ(summer.year, 2026);
  EXPECT_EQ(summer.month, 7);
  EXPECT_EQ(summer.day, 2);
  EXPECT_EQ(summer.hour, 0);
  EXPECT_EQ(summer.minute, 30);
  EXPECT_EQ(summer.second, 15);
  EXPECT_EQ(summer.microsecond, 250);
  EXPECT_EQ(summer.weekday, 4);  // Thursday
  EXPECT_EQ(summer.utcOffsetSeconds, 7200);
  // Sunday is 7 rather than 0, so the weekday runs from Monday as 1.
  EXPECT_EQ(toLocal(utc("2026-12-20T12:00:00Z")).weekday, 7);
  EXPECT_EQ(toLocal(utc("2026-12-20T12:00:00Z")).utcOffsetSeconds, 3600);

  // Zone data was found for Berlin, so a missing second zone counts as a failure, not as a reason
  // to skip.
  ASSERT_TRUE(useZone("America/New_York"));
  // One microsecond before 1970 is 18:59:59.999999 at UTC-5. The count must be split by rounding
  // down, into second -1 plus 999,999 microseconds, or the fraction would come out negative.
  const LocalDateTime before1970 = toLocal(at(-1));
  EXPECT_EQ(before1970.year, 1969);
  EXPECT_EQ(before1970.month, 12);
  EXPECT_EQ(before1970.day, 31);
  EXPECT_EQ(before1970.hour, 18);
  EXPECT_EQ(before1970.second, 59);
  EXPECT_EQ(before1970.microsecond, 999'999);
  EXPECT_EQ(before1970.weekday, 3);
  EXPECT_EQ(before1970.utcOffsetSeconds, -5 * 3600);
}

TEST_F(LocalTimeTest, DaylightSavingGapsAndRepeats) {
  if (!useZone("Europe/Berlin")) GTEST_SKIP() << "tzdata is not installed";
  // 2026-03-29: 02:00 CET jumps to 03:00 CEST (01:00 UTC).
  EXPECT_EQ(fromLocal(2026, 3, 29, 1, 59, 59), utc("2026-03-29T00:59:59Z"));
  // 02:30 does not exist on this day. It is read with the offset before the jump, +01:00, which
  // gives 01:30 UTC, and that instant shows as 03:30 on a local clock.
  EXPECT_EQ(fromLocal(2026, 3, 29, 2, 30), utc("2026-03-29T01:30:00Z"));  // 03:30 CEST
  EXPECT_EQ(toLocal(fromLocal(2026, 3, 29, 2, 30)).hour, 3);
  // The result is earlier than the one for 02:30 above, so around a gap fromLocal does not keep
  // the order of its inputs.
  EXPECT_EQ(fromLocal(2026, 3, 29, 3, 0), utc("2026-03-29T01:00:00Z"));
  // 2026-10-25: 03:00 CEST falls back to 02:00 CET; 02:30 happens twice, the earlier wins.
  EXPECT_EQ(fromLocal(2026, 10, 25, 2, 30), utc("2026-10-25T00:30:00Z"));
  // After the repeated hour the offset is +01:00 again, so 03:30 is 02:30 UTC.
  EXPECT_EQ(fromLocal(2026, 10, 25, 3, 30), utc("2026-10-25T02:30:00Z"));
  EXPECT_EQ(fromLocal(2026, 10, 25, 1, 30, 0, 7), utc("2026-10-24T23:30:00.000007Z"));
  // Out-of-range fields carry over.
  EXPECT_EQ(fromLocal(2026, 13, 1), utc("2026-12-31T23:00:00Z"));
  // 29 February 2026 becomes 1 March, and day 0 of March becomes 28 February. Both are local
  // midnights, hence 23:00 UTC on the day before.
  EXPECT_EQ(fromLocal(2026, 2, 29), utc("2026-02-28T23:00:00Z"));
  EXPECT_EQ(fromLocal(2026, 3, 0), utc("2026-02-27T23:00:00Z"));

  // Days around the changes are 23 and 25 hours long.
  const Instant springDay = startOfLocalDay(utc("2026-03-29T12:00:00Z"));
  EXPECT_EQ(springDay, utc("2026-03-28T23:00:00Z"));
  // The 29th starts at +01:00 (23:00 UTC) and the 30th at +02:00 (22:00 UTC), which leaves 23
  // hours between them. Adding 24 hours would miss the next midnight.
  EXPECT_EQ(startOfLocalDay(utc("2026-03-30T12:00:00Z")) - springDay, 23h);
  const Instant autumnDay = startOfLocalDay(utc("2026-10-25T12:00:00Z"));
  EXPECT_EQ(autumnDay, utc("2026-10-24T22:00:00Z"));
  EXPECT_EQ(startOfLocalDay(utc("2026-10-26T00:00:00Z")) - autumnDay, 25h);
  // The start of a day belongs to that day, and one microsecond earlier belongs to the day before.
  EXPECT_EQ(startOfLocalDay(springDay), springDay);
  EXPECT_EQ(startOfLocalDay(springDay - 1us), utc("2026-03-27T23:00:00Z"));

  // Lenient text without a zone follows the same rules.
  EXPECT_EQ(parseIso8601("2026-10-25T02:30:00"), utc("2026-10-25T00:30:00Z"));
  EXPECT_EQ(parseIso8601("2026-03-29T02:30:00.5"), utc("2026-03-29T01:30:00.500Z"));

  ASSERT_TRUE(useZone("America/New_York"));
  // 2026-03-08: 02:00 EST jumps to 03:00 EDT; 2026-11-01: 02:00 EDT falls back to 01:00 EST.
  EXPECT_EQ(fromLocal(2026, 3, 8, 2, 15), utc("2026-03-08T07:15:00Z"));
  // 01:15 happens twice on this day; the earlier one is still at UTC-4, hence 05:15 UTC.
  EXPECT_EQ(fromLocal(2026, 11, 1, 1, 15), utc("2026-11-01T05:15:00Z"));
  // 04:59:59 UTC is 23:59:59 on 1 November at UTC-5, while that day began at UTC-4, at 04:00 UTC.
  // One second later the next day starts.
  EXPECT_EQ(startOfLocalDay(utc("2026-11-02T04:59:59Z")), utc("2026-11-01T04:00:00Z"));
  EXPECT_EQ(startOfLocalDay(utc("2026-11-02T05:00:00Z")), utc("2026-11-02T05:00:00Z"));
}

}  // namespace
}  // namespace trevix
