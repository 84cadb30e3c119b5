// Weekly usage summaries read from the embedded backend: the account document tells whether the
// summaries are ready and in which time zone; the week documents are seeded as the backend writes
// them.

#include "gateway/workspace/rivu_usage_period_gateway_impl.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "support/embedded_backend_fixture.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>

namespace trevix::test {
namespace {

// The same name signs the fixture in and builds the document paths, so what a test seeds lies
// under the account whose usage the gateway reads.
constexpr const char* kAccount = "usage-owner";
constexpr const char* kZone = "Europe/Berlin";

// The weekday counts from Monday as 1 to Sunday as 7 and is passed by hand, not worked out:
// 2026-01-07 is a Wednesday, so it comes with 3. That lets a case give a weekday that contradicts
// its date. Hour and offset default to noon at UTC.
LocalDateTime date(int year, int month, int day, int weekday, int hour = 12,
                   int utcOffsetSeconds = 0) {
  LocalDateTime value;
  value.year = year;
  value.month = month;
  value.day = day;
  value.hour = hour;
  value.weekday = weekday;
  value.utcOffsetSeconds = utcOffsetSeconds;
  return value;
}

// What one listener received, in order.
struct Received {
  // A week can be delivered as nullopt, and that still counts as a value, so a test checks the
  // size of this list apart from what its entries hold.
  std::vector<RivuUsagePeriodGatewayImpl::Week> values;
  std::vector<std::string> errors;  // "code: message"
  bool done = false;
};

// Runs a usage gateway against the embedded server for one signed-in account. Tests put documents
// on the server with seed, subscribe with listen, and spin the event loop until the shared
// Received shows what they wait for.
class UsagePeriodTest : public EmbeddedBackendTest {
 protected:
  void SetUp() override { signIn(kAccount); }
  // The listeners are dropped before the base fixture tears down, so that none is still subscribed
  // while the backend under it goes away.
  void TearDown() override {
    subscriptions.clear();
    EmbeddedBackendTest::TearDown();
  }

  // Writes straight into the server's store, so it also works while the client is signed out,
  // which the zone test relies on. Overwrite replaces the whole document: a second seed of the
  // same path keeps no field of the first.
  void seed(const std::string& path, const Value& data) {
    server->documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                      DocumentReference(path),
                                                      SetMode::Overwrite,
                                                      documentDataFromValue(data),
                                                      {}}},
                                       {});
  }
  static std::string accountPath() { return std::string("ostrel/v2/accounts/") + kAccount; }
  // The id comes from the argument alone and is not compared with the document's own startDate, so
  // a test can store a week under the wrong Monday.
  static std::string weekPath(const std::string& monday) {
    return accountPath() + "/usagePeriods/week_" + monday;
  }
  void readyAccount(const Value& zone = kZone) {
    seed(accountPath(), Value{{"usageSummaryVersion", 1},
                              {"usageSummaryReady", true},
                              {"usageReportingTimeZone", zone}});
  }
  // Builds a week that agrees with readyAccount: the same zone, and a startDate equal to the
  // Monday given. A test for a bad document changes one of these and leaves the rest valid.
  static Value weekDocument(const std::string& monday, std::int64_t tokens = 10) {
    return Value{{"version", 1},
                 {"period", "week"},
                 {"startDate", monday},
                 {"timeZone", kZone},
                 {"totals", {{"tokens", tokens}}},
                 {"byBackend", Value::object()},
                 {"days", Value::object()}};
  }

  // The callbacks share ownership of the result, so they can still write to it after a test has
  // pointed its own variable at a newer one. The subscription stays in the fixture, which keeps
  // the stream live after this returns.
  std::shared_ptr<Received> listen(const LocalDateTime& day) {
    auto received = std::make_shared<Received>();
    subscriptions.push_back(gateway->observeWeek(day).listen(
        [received](const RivuUsagePeriodGatewayImpl::Week& value) {
          received->values.push_back(value);
        },
        [received](std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const Error& e) {
            received->errors.push_back(e.code() + ": " + e.message());
          }
        },
        [received] { received->done = true; }));
    return received;
  }

  // Must stay declared before the gateway, whose initializer uses it: members are initialized in
  // the order they are declared. The backend and the clock come from the base class and so exist
  // before either.
  std::shared_ptr<RivuReadTelemetry> telemetry =
      std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  // Created while the fixture is constructed, which is before SetUp signs in. The tests therefore
  // depend on the gateway looking up the current account when it is called.
  std::shared_ptr<RivuUsagePeriodGatewayImpl> gateway =
      RivuUsagePeriodGatewayImpl::create(*backend, telemetry, clock);
  std::vector<StreamSubscription> subscriptions;
};

TEST(UsageWeekTest, AWeekStartsOnTheMondayOfTheDatesOwnCalendarDay) {
  struct Case {
    LocalDateTime day;
    std::string period;
  };
  // Counting back to Monday: Wednesday 2026-01-07 goes back two days to 01-05, and Sunday
  // 2024-03-03 goes back six, over February 29, to 02-26. 23:00 at five hours behind UTC is
  // already 04:00 on the 5th in UTC, yet the week stays that of the 4th. In the last case,
  // believing weekday 1 would have given week_2026-01-04.
  const std::vector<Case> cases = {
      {date(2026, 1, 7, 3), "week_2026-01-05"},
      {date(2026, 1, 4, 7), "week_2025-12-29"},  // a Sunday ends the week before
      {date(2026, 3, 2, 1), "week_2026-03-02"},
      {date(2026, 1, 1, 4), "week_2025-12-29"},  // across the year
      {date(2024, 3, 3, 7), "week_2024-02-26"},  // across a leap February
      // Sunday evening in New York is Monday in UTC: the date's own day decides.
      {date(2026, 1, 4, 7, 23, -5 * 3600), "week_2025-12-29"},
      {date(2026, 1, 5, 1, 4, 0), "week_2026-01-05"},
      // Monday morning in Tokyo is still Sunday in UTC.
      {date(2026, 1, 5, 1, 8, 9 * 3600), "week_2026-01-05"},
      {date(2026, 1, 4, 1, 23), "week_2025-12-29"},  // a wrong weekday field is not trusted
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RivuUsagePeriodGatewayImpl::periodIdFor(c.day), c.period)
        << c.day.year << "-" << c.day.month << "-" << c.day.day;
  }
}

TEST_F(UsagePeriodTest, AnAccountWithoutWeeklySummariesGivesOneAbsentWeek) {
  seed(accountPath(), Value{{"usageSummaryVersion", 1}, {"usageSummaryReady", false}});
  const auto received = listen(date(2026, 1, 7, 3));
  // Waiting for the end of the stream, not for its first value, makes the count below final: no
  // second week can follow.
  ASSERT_TRUE(spinUntil([&] { return received->done; }));
  ASSERT_EQ(received->values.size(), 1u);
  EXPECT_EQ(received->values[0], std::nullopt);
  EXPECT_TRUE(received->errors.empty());
}

// The account is marked ready here, so the lack of a zone is reported as an error and not as an
// absent week.
TEST_F(UsagePeriodTest, AReadyAccountWithoutAZoneFails) {
  readyAccount("");
  const auto received = listen(date(2026, 1, 7, 3));
  ASSERT_TRUE(spinUntil([&] { return !received->errors.empty(); }));
  EXPECT_EQ(received->errors[0], "data-loss: The usage reporting time zone is missing.");
}

TEST_F(UsagePeriodTest, AMissingWeekIsAnEmptyWeekInTheAccountsZone) {
  readyAccount();
  const auto received = listen(date(2026, 1, 4, 7));
  ASSERT_TRUE(spinUntil([&] { return !received->values.empty(); }));
  // The optional must hold a week: a ready account with no week document differs from an account
  // without summaries, which gives nullopt.
  ASSERT_TRUE(received->values[0]);
  const RivuUsagePeriodSnapshot& week = *received->values[0];
  EXPECT_EQ(week.timeZone, kZone);
  ASSERT_EQ(week.days.size(), 7u);
  EXPECT_EQ(week.days.begin()->first, "2025-12-29");
  EXPECT_EQ(std::prev(week.days.end())->first, "2026-01-04");
  EXPECT_EQ(week.totals.tokens, 0);
}

// Two separate mismatches are stored. The week of January 5 names a zone other than the account's,
// and the document under week_2026-01-12 says it starts on the 13th. The dates 7 and 14 January
// fall in those two weeks.
TEST_F(UsagePeriodTest, AWeekOfAnotherZoneOrStartIsInvalid) {
  readyAccount();
  Value otherZone = weekDocument("2026-01-05");
  otherZone["timeZone"] = "America/New_York";
  seed(weekPath("2026-01-05"), otherZone);
  seed(weekPath("2026-01-12"), weekDocument("2026-01-13"));
  for (const LocalDateTime& day : {date(2026, 1, 7, 3), date(2026, 1, 14, 3)}) {
    const auto received = listen(day);
    ASSERT_TRUE(spinUntil([&] { return !received->errors.empty(); }));
    EXPECT_EQ(received->errors[0], "data-loss: The usage reporting document is invalid.");
    EXPECT_TRUE(received->values.empty());
  }
}

TEST_F(UsagePeriodTest, DeliveredWeeksAreKeptForTheSixteenMostRecent) {
  readyAccount();
  seed(weekPath("2026-01-05"), weekDocument("2026-01-05", 42));
  const LocalDateTime first = date(2026, 1, 7, 3);
  const auto received = listen(first);
  ASSERT_TRUE(spinUntil([&] { return !received->values.empty(); }));
  EXPECT_EQ(received->values.back()->totals.tokens, 42);
  EXPECT_EQ(gateway->cachedWeek(first)->totals.tokens, 42);

  // A newer value replaces the kept one.
  seed(weekPath("2026-01-05"), weekDocument("2026-01-05", 50));
  // The second value comes through the subscription made above, with no new listen, and the cache
  // has to follow it.
  ASSERT_TRUE(spinUntil([&] { return received->values.size() >= 2; }));
  EXPECT_EQ(gateway->cachedWeek(first)->totals.tokens, 50);

  // Sixteen more weeks make seventeen: the least recently stored or read is dropped. Reading the
  // first after fifteen of them keeps it, so the second one goes.
  std::vector<std::shared_ptr<Received>> others;
  std::vector<LocalDateTime> days;
  for (int week = 1; week <= 16; ++week) {
    using namespace std::chrono;
    // Steps from Wednesday, January 14 to Wednesday, April 29, so weekday 3 is right in each
    // round. No documents are seeded for these weeks: the empty weeks delivered for them take up
    // places in the cache too.
    const year_month_day later(sys_days(2026y / January / 7) + std::chrono::days(7 * week));
    days.push_back(date(static_cast<int>(later.year()),
                        static_cast<int>(static_cast<unsigned>(later.month())),
                        static_cast<int>(static_cast<unsigned>(later.day())), 3));
    if (week == 16) {
      // This read is part of the scenario as well as a check: it makes the first week the most
      // recently used just before the seventeenth is stored. Without it the first week would be
      // the one dropped.
      ASSERT_TRUE(gateway->cachedWeek(first));
    }
    others.push_back(listen(days.back()));
    ASSERT_TRUE(spinUntil([&] { return !others.back()->values.empty(); }));
  }
  EXPECT_TRUE(gateway->cachedWeek(first));
  EXPECT_FALSE(gateway->cachedWeek(days[0]));
  // The week after the dropped one is still there, so storing the seventeenth removed a single
  // entry.
  EXPECT_TRUE(gateway->cachedWeek(days[1]));
}

// A refused read forgets the account's zone: the next subscription reads the account again.
TEST_F(UsagePeriodTest, AFailedReadClearsTheAccountsZone) {
  readyAccount();
  seed(weekPath("2026-01-05"), weekDocument("2026-01-05"));
  const LocalDateTime day = date(2026, 1, 7, 3);
  auto received = listen(day);
  ASSERT_TRUE(spinUntil([&] { return !received->values.empty(); }));

  // Signing out under a live subscription makes the backend refuse the read, and the refusal
  // arrives as an error on the stream.
  runTask(backend->authentication().signOut());
  ASSERT_TRUE(spinUntil([&] { return !received->errors.empty(); }));
  EXPECT_THAT(received->errors[0], ::testing::AnyOf(::testing::StartsWith("unauthenticated"),
                                                    ::testing::StartsWith("permission-denied")));
  subscriptions.clear();

  // The account moved to another zone meanwhile; its weeks follow it.
  readyAccount("Asia/Tokyo");
  Value tokyo = weekDocument("2026-01-05", 7);
  tokyo["timeZone"] = "Asia/Tokyo";
  seed(weekPath("2026-01-05"), tokyo);
  signIn(kAccount);
  received = listen(day);
  // Waits for either outcome, so that a failure shows its own message on the next line and not
  // just a timeout.
  ASSERT_TRUE(spinUntil([&] { return !received->values.empty() || !received->errors.empty(); }));
  // Had the gateway kept Europe/Berlin, the Tokyo document would have failed as invalid, as a week
  // of another zone does. An empty error list therefore shows that the account was read again.
  ASSERT_TRUE(received->errors.empty()) << received->errors[0];
  EXPECT_EQ(received->values.back()->timeZone, "Asia/Tokyo");
  EXPECT_EQ(received->values.back()->totals.tokens, 7);
}

// The refusal is thrown by the call itself and does not arrive on a stream, so no listener or
// event loop is needed. Reading the cache is refused in the same way.
TEST_F(UsagePeriodTest, ASignedOutGatewayRefusesAtOnce) {
  runTask(backend->authentication().signOut());
  EXPECT_THAT([&] { gateway->observeWeek(date(2026, 1, 7, 3)); },
              ThrowsCode("unauthenticated", "Sign in before reading usage."));
  EXPECT_THAT([&] { gateway->cachedWeek(date(2026, 1, 7, 3)); },
              ThrowsCode("unauthenticated", "Sign in before reading usage."));
}

}  // namespace
}  // namespace trevix::test
