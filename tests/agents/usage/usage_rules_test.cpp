// The pure usage rules: rate-limit windows, turn intervals, backend capacity, sums of records,
// weeks and the texts of usage, in zones whose clocks change.

#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_backend_capacity.h"
#include "agents/usage/usage_format.h"
#include "agents/usage/usage_metric_tab.h"
#include "agents/usage/usage_rate_limits.h"
#include "agents/usage/usage_time.h"
#include "agents/usage/usage_zone.h"
#include "base/value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace usage_rules_test {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The parse result is dereferenced unchecked, so the literal must be a valid ISO 8601 time. Texts
// that are meant to be unreadable, such as "soon", go straight to the function under test.
Instant at(const char* iso) { return *parseIso8601(iso); }

// Integer division drops the fraction of a second. The result is both the form in which limits and
// turns carry their times and the form in which resets are compared.
std::int64_t unixSeconds(Instant time) { return time.microsecondsSinceEpoch() / 1'000'000; }

// "value" or "enumeration.value(param=…,…)" with nested texts resolved the same way.
std::string describe(const UsageText& text) {
  // A literal wins: enumeration, value and params are not read when it is set.
  if (text.literal) return *text.literal;
  std::string out = text.enumeration + "." + text.value;
  if (text.params.empty()) return out;
  out += "(";
  // Parameters are written in the order the container yields them. The expected texts put tokens
  // before percent and window before state, so that order is part of what is compared and is not
  // alphabetical.
  bool first = true;
  for (const auto& [name, param] : text.params) {
    out += (first ? "" : ",") + name + "=";
    first = false;
    // A variant holds one alternative at a time, so at most one of these three branches appends.
    // Any other alternative would leave "name=" with nothing behind it.
    if (const auto* number = std::get_if<std::int64_t>(&param)) out += std::to_string(*number);
    if (const auto* literal = std::get_if<std::string>(&param)) out += *literal;
    if (const auto* nested = std::get_if<std::shared_ptr<const UsageText>>(&param)) {
      // The first star reaches the shared pointer inside the variant, the second the text it owns,
      // which must not be null. The recursion gives results such as
      // "window=UsageLabel.capacityWeeklyTag".
      out += describe(**nested);
    }
  }
  return out + ")";
}

TEST(UsageRateLimitsTest, TheWindowClosestToItsLimitBinds) {
  const Instant now = at("2026-03-04T10:00:00Z");
  // Both resets lie well within the 366 days allowed, so they come back unchanged and the rows
  // test only which window is chosen.
  const std::int64_t soon = unixSeconds(now + hours(2));
  const std::int64_t later = unixSeconds(now + hours(20));
  struct Case {
    const char* what;
    Value limits;
    // An empty precise share means that bindingWindow must return nothing; the two fields after it
    // are then not compared.
    std::optional<double> precise;
    std::optional<std::int64_t> whole;
    std::optional<std::int64_t> resetSeconds;
  };
  // The fuller window wins first, and resets matter only on equal shares. With 50 and 50, a window
  // with a reset beats one without, and a reset in 2 hours beats one in 20.
  const Case cases[] = {
      {"the fuller one", {{"primary", {{"usedPercent", 30}}}, {"secondary", {{"usedPercent", 80}}}},
       80, 80, std::nullopt},
      {"on equal shares the one with a reset",
       {{"primary", {{"usedPercent", 50}}}, {"secondary", {{"usedPercent", 50}, {"resetsAt", later}}}},
       50, 50, later},
      {"with two resets the earlier",
       {{"primary", {{"usedPercent", 50}, {"resetsAt", later}}},
        {"secondary", {{"usedPercent", 50}, {"resetsAt", soon}}}},
       50, 50, soon},
      {"a share written as text", {{"primary", {{"usedPercent", "42.5"}}}}, 42.5, 42, std::nullopt},
      {"bounded to 100", {{"primary", {{"usedPercent", 140}}}}, 100, 100, std::nullopt},
      {"an unreadable share is no window", {{"primary", {{"usedPercent", "abc"}}}}, std::nullopt,
       std::nullopt, std::nullopt},
      {"no windows", Value::object(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto window = UsageRateLimits::bindingWindow(c.limits, now);
    // Both sides must agree on whether there is a window before either is dereferenced. A failed
    // ASSERT leaves the whole test, so later rows do not run.
    ASSERT_EQ(window.has_value(), c.precise.has_value());
    if (!window) continue;
    EXPECT_DOUBLE_EQ(window->usedPercentPrecise, *c.precise);
    EXPECT_DOUBLE_EQ(window->remainingPercentPrecise, 100 - *c.precise);
    EXPECT_EQ(window->usedPercent, *c.whole);
    // The whole remainder is taken from the whole share, not from the precise one: 42.5 used gives
    // 42 used and 58 remaining, while the precise remainder is 57.5.
    EXPECT_EQ(window->remainingPercent, 100 - *c.whole);
    // Turning both sides into optional seconds lets a missing reset equal a missing expectation
    // without dereferencing it.
    EXPECT_EQ(window->resetsAt ? std::optional(unixSeconds(*window->resetsAt)) : std::nullopt,
              c.resetSeconds);
  }
  // A reset two years ahead is held at 366 days.
  const auto far = UsageRateLimits::bindingWindow(
      Value{{"primary", {{"usedPercent", 1}, {"resetsAt", unixSeconds(now + hours(24 * 730))}}}},
      now);
  // The limit counts from the now that was passed in, not from the system clock, so the result is
  // exact: 730 days ahead becomes now plus 366 days.
  EXPECT_EQ(far->resetsAt, now + UsageRateLimits::kLatestReset);
}

// The share of a turn is the used percentage at its end less that at its start. Whole and precise
// values are subtracted separately: 35 - 20 = 15 and 35.5 - 20.25 = 15.25.
TEST(UsageRateLimitsTest, ATurnIsAttributedWhatItsPlanWindowMovedWithinOnePeriod) {
  const Instant reset = at("2026-03-05T00:00:00Z");
  const UsageBindingWindow start{20, 80, reset, 300, 20.25, 79.75};
  const UsageBindingWindow end{35, 65, reset, 300, 35.5, 64.5};
  EXPECT_EQ(UsageRateLimits::attributablePercent(end, start), 15);
  EXPECT_DOUBLE_EQ(*UsageRateLimits::attributablePercentPrecise(end, start), 15.25);
  // A reset five hours later marks another period, in which use was counted afresh. The two
  // percentages can't be subtracted then, so the answer is none, which differs from a share of 0.
  UsageBindingWindow renewed = end;
  renewed.resetsAt = reset + hours(5);
  EXPECT_FALSE(UsageRateLimits::attributablePercent(renewed, start));
  // Without a window at the end there is nothing to subtract from, and again the answer is none.
  EXPECT_FALSE(UsageRateLimits::attributablePercentPrecise(std::nullopt, start));
  // A window that went down attributes nothing rather than a negative share.
  EXPECT_EQ(UsageRateLimits::attributablePercent(start, end), 0);
}

TEST(UsageRateLimitsTest, BudgetsMergesCreditsAndTheDailySnapshot) {
  // The budget may sit inside a window, under a snake_case key and as a text of digits.
  EXPECT_EQ(UsageRateLimits::planTokenBudget(Value{{"secondary", {{"token_limit", "5000"}}}}), 5000);
  // A budget at the top level wins over one inside a window: 7 is taken and 9 is ignored.
  EXPECT_EQ(UsageRateLimits::planTokenBudget(
                Value{{"tokenBudget", 7}, {"primary", {{"planTokenBudget", 9}}}}),
            7);
  // Zero and unreadable budgets count as no budget, so a caller never receives 0 for them.
  EXPECT_FALSE(UsageRateLimits::planTokenBudget(Value{{"planTokenBudget", 0}}));
  EXPECT_FALSE(UsageRateLimits::planTokenBudget(Value{{"planTokenBudget", "abc"}}));

  // The second value is laid over the first, window by window. A key it lacks, here resetsAt,
  // keeps its old value, and so does one it sets to null, here planType; only usedPercent changes.
  const Value merged = UsageRateLimits::mergeSparse(
      Value{{"primary", {{"usedPercent", 20}, {"resetsAt", 1'800'000'000}}}, {"planType", "pro"}},
      Value{{"primary", {{"usedPercent", 40}}}, {"planType", nullptr}});
  EXPECT_EQ(merged, (Value{{"primary", {{"usedPercent", 40}, {"resetsAt", 1'800'000'000}}},
                           {"planType", "pro"}}));

  EXPECT_EQ(UsageRateLimits::creditBalance(Value{{"credits", {{"balance", "12.5"}}}}), 12.5);
  // A negative balance is treated like an unreadable one: there is no balance, rather than 0 or
  // -5.
  EXPECT_FALSE(UsageRateLimits::creditBalance(Value{{"credits", {{"balance", -5}}}}));
  EXPECT_FALSE(UsageRateLimits::creditBalance(Value{{"credits", {{"balance", "n/a"}}}}));

  // The zone must be set before the snapshot is made, because the snapshot is dated by the local
  // calendar. It stays in force until the test ends.
  ScopedTimeZone zone("Europe/Berlin");
  const Instant lateEvening = at("2026-03-04T23:30:00Z");  // already 5 March in Berlin
  const auto snapshot = UsageRateLimits::durableSnapshot(
      Value{{"primary", {{"usedPercent", 12}, {"windowDurationMins", 300}}},
            {"limitId", "  codex "},
            {"limitName", " "}},
      lateEvening);
  ASSERT_TRUE(snapshot);
  // 23:30 UTC is 00:30 in Berlin, so both the id and the date name 5 March although the UTC date
  // is still the 4th.
  EXPECT_EQ(snapshot->id, "2026-03-05");
  EXPECT_EQ(snapshot->calendarDate, "2026-03-05");
  EXPECT_EQ(snapshot->usedPercent, 12);
  EXPECT_EQ(snapshot->windowDurationMinutes, 300);
  // Blanks around the limit's id are trimmed; a name of nothing but blanks becomes no name.
  EXPECT_EQ(snapshot->limitId, "codex");
  EXPECT_FALSE(snapshot->limitName);
  // Only the day is local. The observation time remains the exact instant that was passed in.
  EXPECT_EQ(snapshot->observedAtIso8601, lateEvening.toIso8601());
  // Credits alone give no snapshot, since there is no window to record.
  EXPECT_FALSE(UsageRateLimits::durableSnapshot(Value{{"credits", Value::object()}}, lateEvening));
}

// A turn's start can come from a remembered time, from the turn's own fields or from its duration,
// and whichever is used is then bounded by the clock. The second half checks how an interval is
// shared out over local days.
TEST(UsageTimeTest, TurnsAreBoundedAgainstTheClockAndSplitOverLocalDays) {
  ScopedTimeZone zone("Europe/Berlin");
  const Instant now = at("2026-03-04T12:00:00Z");
  struct Case {
    const char* what;
    bool completed;
    // The start handed in beside the turn value. Rows without it must find the start in the turn
    // itself.
    std::optional<Instant> remembered;
    Value turn;
    const char* started;
    // Empty when the interval must have no end, as for a turn that is still running.
    std::optional<const char*> finished;
  };
  // An interval that is too long keeps its end and moves its start: nine days ending on 4 March
  // would start on 23 February, and seven start on the 25th. A duration of 60000 ms is counted
  // back from the end, from 12:00 to 11:59.
  const Case cases[] = {
      {"completed now from the remembered start", true, now - minutes(10), Value::object(),
       "2026-03-04T11:50:00.000Z", "2026-03-04T12:00:00.000Z"},
      {"a completion ten minutes ahead is now", true, std::nullopt,
       Value{{"startedAt", unixSeconds(now - minutes(5))},
             {"completedAt", unixSeconds(now + minutes(10))}},
       "2026-03-04T11:55:00.000Z", "2026-03-04T12:00:00.000Z"},
      {"nine days long counts seven", true, std::nullopt,
       Value{{"startedAt", unixSeconds(now - hours(24 * 9))}}, "2026-02-25T12:00:00.000Z",
       "2026-03-04T12:00:00.000Z"},
      {"the start from the duration", true, std::nullopt, Value{{"durationMs", "60000"}},
       "2026-03-04T11:59:00.000Z", "2026-03-04T12:00:00.000Z"},
      {"not completed runs until now", false, now - minutes(3), Value::object(),
       "2026-03-04T11:57:00.000Z", std::nullopt},
      {"a start after the end is the end", true, now + minutes(2), Value::object(),
       "2026-03-04T12:00:00.000Z", "2026-03-04T12:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UsageInterval interval = UsageTime::boundedInterval(c.completed, c.remembered, now, &c.turn);
    EXPECT_EQ(interval.startedAt.toIso8601(), c.started);
    EXPECT_EQ(interval.completedAt ? std::optional(interval.completedAt->toIso8601())
                                   : std::nullopt,
              c.finished ? std::optional<std::string>(*c.finished) : std::nullopt);
    // Working time is split over days only once a turn has an end.
    if (!c.completed) EXPECT_TRUE(interval.dailyWorkingTime.empty());
  }

  // 23:30 to 00:45 local time: 30 and 45 minutes on two days.
  const auto days = UsageTime::splitAcrossCalendarDays(at("2026-03-04T23:45:00Z"),
                                                       at("2026-03-04T22:30:00Z"));
  // The end is the first argument and the start the second. 22:30 and 23:45 UTC are 23:30 and
  // 00:45 in Berlin, so midnight cuts the 75 minutes into 30 and 45.
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].calendarDate, "2026-03-04");
  EXPECT_EQ(days[0].workingDurationMillis, 30 * 60'000);
  EXPECT_EQ(days[1].calendarDate, "2026-03-05");
  EXPECT_EQ(days[1].workingDurationMillis, 45 * 60'000);
  // The night the clocks go forward is one hour short.
  const auto spring = UsageTime::splitAcrossCalendarDays(at("2026-03-29T22:00:00Z"),
                                                         at("2026-03-28T22:00:00Z"));
  // The interval runs from 23:00 on 28 March to exactly midnight after the 29th. An end on
  // midnight must not open a third day of zero length.
  ASSERT_EQ(spring.size(), 2u);
  EXPECT_EQ(spring[0].calendarDate, "2026-03-28");
  EXPECT_EQ(spring[0].workingDurationMillis, 60 * 60'000);
  EXPECT_EQ(spring[1].calendarDate, "2026-03-29");
  // The day is measured between its two local midnights; a fixed 24 hours would count one hour too
  // many.
  EXPECT_EQ(spring[1].workingDurationMillis, 23 * 60 * 60'000);

  // A start in the past is kept as it is. Two minutes ahead passes for clock drift and becomes
  // now, six minutes ahead is refused, and a start eight days back is moved up to the longest turn
  // allowed.
  EXPECT_EQ(UsageTime::boundedActiveStartedAt(now.toIso8601(), now + minutes(1)), now);
  EXPECT_EQ(UsageTime::boundedActiveStartedAt((now + minutes(2)).toIso8601(), now), now);
  EXPECT_FALSE(UsageTime::boundedActiveStartedAt((now + minutes(6)).toIso8601(), now));
  EXPECT_EQ(UsageTime::boundedActiveStartedAt((now - hours(24 * 8)).toIso8601(), now),
            now - UsageTime::kLongestTurn);
  // A text that is no time gives no start; it does not fall back to now.
  EXPECT_FALSE(UsageTime::boundedActiveStartedAt("soon", now));
}

// Leaving hosts out means an unknown account count, which the weighted mean below treats as one
// host.
AgentBackendUsage usageOf(std::vector<AgentBackendUsageWindow> windows,
                          std::optional<std::int64_t> hosts = std::nullopt) {
  return AgentBackendUsage{.windows = std::move(windows), .accountCount = hosts};
}

TEST(UsageBackendCapacityTest, WhatEachBackendHasLeftAndTheirHostWeightedMean) {
  // An empty remaining share means that the window doesn't say how much is left, which is not the
  // same as 0.
  const auto window = [](const char* id, std::optional<double> remaining, bool limited,
                         std::optional<std::string> reset) {
    return AgentBackendUsageWindow{id, remaining, limited, std::move(reset)};
  };
  // The three arguments say which backends are enabled, what status each has and how to look up
  // its usage. The statuses name claude first but the result starts with codex, so its order is
  // not that of the input.
  const auto capacities = UsageBackendCapacity::list(
      [](std::string_view backend) { return backend == "codex"; },
      {AgentBackendStatus::ready("claude"), AgentBackendStatus::ready("codex")},
      [&](const std::string& backend) -> std::optional<AgentBackendUsage> {
        // A backend without usage must still appear in the list.
        if (backend == "claude") return std::nullopt;
        return usageOf({window("weekly", 60, false, "2026-03-09T00:00:00Z"),
                        window("five_hour", std::nullopt, false, "2026-03-04T14:00:00Z")});
      });
  ASSERT_EQ(capacities.size(), 2u);
  EXPECT_EQ(capacities[0].backend, "codex");
  EXPECT_TRUE(capacities[0].enabled && capacities[0].ready && capacities[0].canTakeWork());
  EXPECT_EQ(capacities[1].backend, "claude");
  // A disabled backend is listed and marked, not left out.
  EXPECT_FALSE(capacities[1].enabled);
  // The five-hour window resets first but says no share: the binding share is none.
  EXPECT_EQ(capacities[0].nextResetWindow()->id, "five_hour");
  EXPECT_EQ(capacities[0].bindingResetIso8601(), "2026-03-04T14:00:00Z");
  // The binding share belongs to the window that resets next and is not borrowed from another one.
  // The share for the period does use the weekly window, the only one that states a share, and so
  // gives 60.
  EXPECT_FALSE(capacities[0].bindingRemainingPercent());
  EXPECT_DOUBLE_EQ(capacities[0].periodAvailablePercent(), 60);

  // No windows at all means nothing is known to be used up, hence 100. A window marked as limited
  // means 0, even though it states no share.
  UsageBackendCapacity idle{"codex", true, true, usageOf({})};
  EXPECT_DOUBLE_EQ(idle.periodAvailablePercent(), 100);
  UsageBackendCapacity limited{"codex", true, true, usageOf({window("five_hour", std::nullopt, true, std::nullopt)})};
  EXPECT_DOUBLE_EQ(limited.periodAvailablePercent(), 0);

  // 20 % pooled over three hosts and 80 % on one: 35 %.
  EXPECT_DOUBLE_EQ(
      *UsageBackendCapacity::combinedAvailablePercent(
          {{"codex", true, true, usageOf({window("weekly", 20, false, std::nullopt)}, 3)},
           {"claude", true, true, usageOf({window("weekly", 80, false, std::nullopt)})},
           {"claude", true, false, usageOf({window("weekly", 0, false, std::nullopt)})}}),
      35);
  // The mean above is (3 × 20 + 80) / 4 = 35. The third backend has one of its two flags false and
  // stays out; counted as a fifth host with 0 % it would give 140 / 5 = 28. When no backend
  // qualifies there is no mean, rather than 0.
  EXPECT_FALSE(UsageBackendCapacity::combinedAvailablePercent({{"codex", false, true, usageOf({})}}));
}

// Without a completion time the record is an unfinished turn. Without final it doesn't say whether
// its token count is final, which is a third state beside true and false.
RivuUsageRecord record(const char* id, double tokens, std::optional<std::string> completed,
                       std::optional<bool> final = std::nullopt) {
  RivuUsageRecord made;
  made.id = id;
  made.threadId = "thread";
  made.turnId = id;
  made.ticketId = "ticket-1";
  made.backend = "codex";
  // The cast drops the fraction that ticketTokens keeps: 100.4 gives 100 here and 100.4 there, so
  // a test can tell which of the two a sum was made from.
  made.totalTokens = static_cast<std::int64_t>(tokens);
  made.ticketTokens = tokens;
  // The cast comes before the division, so this is integer division: 5 tokens give 2.
  made.inputTokens = static_cast<std::int64_t>(tokens) / 2;
  made.completedAtIso8601 = std::move(completed);
  made.tokenUsageIsFinal = final;
  made.workingDurationMillis = 1000;
  // Each record is observed at the same time, so tests that need an order must get it from the
  // completion times or from the list.
  made.observedAtIso8601 = "2026-03-04T10:00:00.000Z";
  return made;
}

TEST(UsageAggregationTest, LifetimeAndLiveSummaries) {
  // Finished records only, with the allowance of the latest one.
  RivuUsageRecord first = record("a", 100.4, "2026-03-04T10:00:00Z");
  first.planTokenBudget = 1000;
  first.attributablePlanPercent = 2;
  first.attributablePlanPercentPrecise = 2.5;
  RivuUsageRecord second = record("b", 200.4, "2026-03-04T11:00:00Z");
  second.planTokenBudget = 2000;
  second.attributablePlanPercentPrecise = 3.25;
  const RivuUsageSummary lifetime =
      UsageAggregation::lifetimeSummary({first, second, record("c", 50, std::nullopt)});
  // 100.4 + 200.4 = 300.8 is rounded after summing. Adding the whole counts, 100 and 200, would
  // give 300.
  EXPECT_EQ(lifetime.totalTokens, 301);
  EXPECT_DOUBLE_EQ(*lifetime.ticketTokens, 300.8);
  EXPECT_EQ(lifetime.turnCount, 2);
  // The budget is that of the turn completed last, at 11:00. Budgets are not added up to 3000.
  EXPECT_EQ(lifetime.planTokenBudget, 2000);
  EXPECT_EQ(lifetime.attributablePlanPercent, 5);  // 2 and 3.25 cut to 3
  EXPECT_DOUBLE_EQ(*lifetime.attributablePlanPercentPrecise, 5.75);
  EXPECT_EQ(lifetime.workingDurationMillis, 2000);
  // The fallback is the opposite of what is expected, here and below, so a missing flag fails the
  // check too. Completed records that leave their final flag unset count as final.
  EXPECT_TRUE(lifetime.usageIsFinal.value_or(false));

  // With no finished record the counts are zero, but the plan share is missing rather than 0.
  const RivuUsageSummary unfinished =
      UsageAggregation::lifetimeSummary({record("c", 50, std::nullopt)});
  EXPECT_EQ(unfinished.turnCount, 0);
  EXPECT_EQ(unfinished.totalTokens, 0);
  EXPECT_FALSE(unfinished.attributablePlanPercent);
  EXPECT_FALSE(unfinished.usageIsFinal.value_or(true));

  // A Claude turn has no plan share, so the sum has none at all.
  RivuUsageRecord claude = second;
  claude.id = "d";
  claude.backend = "claude";
  EXPECT_FALSE(UsageAggregation::lifetimeSummary({first, claude}).attributablePlanPercentPrecise);

  // Live: the newer of two versions counts once; an unfinal record hides the share.
  RivuUsageRecord early = record("z", 10, std::nullopt);
  RivuUsageRecord late = record("z", 40, std::nullopt);
  // Unlike the lifetime sum, the live one includes unfinished turns: 40 + 100.4 = 140.4, rounded
  // to 140, over two turns.
  const RivuUsageSummary live = UsageAggregation::liveTicketSummary({early, late, first});
  EXPECT_EQ(live.turnCount, 2);
  EXPECT_EQ(live.totalTokens, 140);
  EXPECT_FALSE(live.attributablePlanPercent);
  EXPECT_FALSE(live.usageIsFinal.value_or(true));
  // Being completed is not enough: an explicit false still hides the share. With both records
  // final the share is 5, as in the lifetime sum.
  RivuUsageRecord notFinal = first;
  notFinal.tokenUsageIsFinal = false;
  EXPECT_FALSE(UsageAggregation::liveTicketSummary({notFinal}).attributablePlanPercent);
  EXPECT_EQ(UsageAggregation::liveTicketSummary({first, second}).attributablePlanPercent, 5);

  RivuUsageRecord other = record("e", 5, "2026-03-04T12:00:00Z");
  // Ticket ids are trimmed before grouping, so this record is filed under "ticket-2". One of
  // nothing but blanks belongs to no ticket and is dropped.
  other.ticketId = " ticket-2 ";
  RivuUsageRecord none = record("f", 5, "2026-03-04T12:00:00Z");
  none.ticketId = "  ";
  const auto tickets = UsageAggregation::ticketSummaries({first, other, none, second});
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0].first, "ticket-1");
  EXPECT_EQ(tickets[0].second.turnCount, 2);
  EXPECT_EQ(tickets[1].first, "ticket-2");
}

TEST(UsageAggregationTest, WeeksStartOnLocalMondaysWhateverTheClockChanges) {
  struct Case {
    const char* zone;
    const char* time;
    const char* weekStart;
  };
  // Counting hours back would miss the Monday when the clocks change in between. From Sunday 29
  // March 20:00 the wall clock shows 164 hours since Monday 00:00, but only 163 have passed;
  // subtracting 164 lands on Sunday 22 March at 23:00.
  const Case cases[] = {
      // A Sunday evening belongs to the Monday six days before; a Monday at 00:30 to itself.
      {"Europe/Berlin", "2026-03-08T19:00:00+01:00", "2026-03-02T00:00:00+01:00"},
      {"Europe/Berlin", "2026-03-09T00:30:00+01:00", "2026-03-09T00:00:00+01:00"},
      // The Sunday the clocks go forward, and the one they go back.
      {"Europe/Berlin", "2026-03-29T20:00:00+02:00", "2026-03-23T00:00:00+01:00"},
      {"Europe/Berlin", "2026-10-25T20:00:00+01:00", "2026-10-19T00:00:00+02:00"},
      // Clocks that change on a Friday: Monday is still midnight, not an hour off.
      {"Asia/Jerusalem", "2026-03-29T20:00:00+03:00", "2026-03-23T00:00:00+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.time);
    // Made anew for each row, so its destructor restores the previous zone before the next row
    // sets its own.
    ScopedTimeZone zone(c.zone);
    // Instants are compared, so the offsets in the table only fix the moment; they are not part of
    // the result.
    EXPECT_EQ(UsageAggregation::weekStart(at(c.time)), at(c.weekStart));
  }
  ScopedTimeZone zone("Europe/Berlin");
  const Instant now = at("2026-03-25T12:00:00+01:00");
  // A week two weeks ahead is pulled back to the current one. 25 March is a Wednesday, so its week
  // starts on Monday the 23rd.
  EXPECT_EQ(UsageAggregation::boundedWeekStart(now + hours(24 * 14), now),
            at("2026-03-23T00:00:00+01:00"));
  // Whole weeks across the clock changes, both ways.
  EXPECT_EQ(UsageAggregation::weeksAfter(at("2026-03-30T00:00:00+02:00"), -1),
            at("2026-03-23T00:00:00+01:00"));
  // The step is made on the local calendar. Adding 168 hours would end at 23:00 on Sunday 25
  // October, because that week lasts 169 hours.
  EXPECT_EQ(UsageAggregation::weeksAfter(at("2026-10-19T00:00:00+02:00"), 1),
            at("2026-10-26T00:00:00+01:00"));

  LocalDateTime monday = toLocal(at("2026-03-16T12:00:00+01:00"));
  EXPECT_EQ(UsageAggregation::weekdayDateLabel(monday), "M (3/16)");
  // Days of the week starting 30 March cross into April.
  const auto days = UsagePeriodAggregation::days(at("2026-03-30T00:00:00+02:00"), std::nullopt,
                                                 UsageMetricTab::defaultTab(), std::nullopt);
  // All seven days are present although there are no records. Their value is missing instead of 0,
  // so a chart can tell no data from none used.
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days.front().calendarDate, "2026-03-30");
  EXPECT_EQ(days.back().calendarDate, "2026-04-05");
  EXPECT_EQ(days.back().label, "S (4/5)");
  EXPECT_FALSE(days.front().value);
}

TEST(UsageAggregationTest, TheOverviewIsRemadeOnlyWhenItsInputsChange) {
  UsageOverviewMemo memo;
  // The memo takes this list by its identity alone, so a shared int can stand for it and its
  // content is irrelevant.
  UsageListIdentity records = std::make_shared<const int>(0);
  RivuUsageRateLimitSnapshot older;
  older.id = "2026-03-03";
  older.observedAtIso8601 = "2026-03-03T10:00:00Z";
  RivuUsageRateLimitSnapshot newer = older;
  newer.id = "2026-03-04";
  newer.observedAtIso8601 = "2026-03-04T10:00:00Z";
  UsageSnapshotList snapshots =
      std::make_shared<const std::vector<RivuUsageRateLimitSnapshot>>(
          std::vector<RivuUsageRateLimitSnapshot>{newer, older});
  const auto first = UsageAggregation::overview(memo, nullptr, snapshots, records);
  EXPECT_EQ(first->latest->id, "2026-03-04");
  // Pointers are compared: unchanged inputs must return the same object, not merely an equal one.
  // As first is still held, its address can't be reused, which makes the inequality below
  // meaningful.
  EXPECT_EQ(UsageAggregation::overview(memo, nullptr, snapshots, records), first);
  const auto remade = UsageAggregation::overview(
      memo, nullptr, std::make_shared<const std::vector<RivuUsageRateLimitSnapshot>>(), records);
  EXPECT_NE(remade, first);
  EXPECT_FALSE(remade->latest);
  // The memo holds no list: the one it was made from goes with its owner.
  const std::weak_ptr<const void> held = records;
  records = std::make_shared<const int>(1);
  EXPECT_TRUE(held.expired());
}

TEST(UsageFormatTest, TokensSharesDurationsAndChartValues) {
  // The unit is chosen before rounding: 999,999 is below a million and stays in thousands, giving
  // "1000.0K" and not "1.0M". Billions have two decimals, the smaller units one.
  const std::pair<std::int64_t, const char*> tokenCases[] = {
      {999, "999"}, {1000, "1.0K"}, {999'999, "1000.0K"}, {1'000'000, "1.0M"},
      {1'000'000'000, "1.00B"}, {2'500'000'000, "2.50B"}};
  for (const auto& [count, text] : tokenCases) EXPECT_EQ(UsageFormat::tokens(count), text) << count;
  // Two decimals at most and one at least. A positive share that would round to 0.00 is shown as
  // "<0.01%", so that it is not mistaken for zero; a missing share does read as zero.
  const std::pair<std::optional<double>, const char*> percentCases[] = {
      {12.344, "12.34%"}, {12.5, "12.5%"}, {12, "12.0%"}, {0, "0.0%"}, {0.004, "<0.01%"},
      {std::nullopt, "0.0%"}};
  for (const auto& [value, text] : percentCases) {
    EXPECT_EQ(UsageFormat::ticketPlanBudgetPercent(value), text);
  }
  // The timer keeps minutes and seconds even when they are zero and adds hours from one hour on.
  // Negative time shows as zero.
  EXPECT_EQ(UsageFormat::ticketTimerDuration(3'605'000), "1h 0m 5s");
  EXPECT_EQ(UsageFormat::ticketTimerDuration(42'000), "0m 42s");
  EXPECT_EQ(UsageFormat::ticketTimerDuration(-5), "0m 0s");
  // Unfinished minutes are cut, not rounded: one millisecond short of an hour is still "59m".
  // Minutes of zero are left out after whole hours.
  EXPECT_EQ(UsageFormat::duration(3'599'999), "59m");
  EXPECT_EQ(UsageFormat::duration(3'600'000), "1h");
  EXPECT_EQ(UsageFormat::duration(7'500'000), "2h 5m");

  // Label and metric are the same for each tab made here, so differences in the chart texts below
  // come from the id alone.
  const auto tab = [](const char* id) { return UsageMetricTab{id, "tokensUsed", UsageMetric::tokens}; };
  EXPECT_EQ(UsageFormat::chartValue(tab("tickets-completed"), 1500), "1.5K");
  EXPECT_EQ(UsageFormat::chartValue(tab("messages-sent"), 1500), "1500");
  EXPECT_EQ(UsageFormat::chartValue(tab("time-working"), 7'500'000), "2h 5m");
  EXPECT_EQ(UsageFormat::chartValue(tab("usage"), 12.5), "12.5%");
  EXPECT_EQ(UsageFormat::chartValue(tab("tokens-used"), std::nullopt), "\u2014");

  // "cost" and "amount-used" are accepted as other names for "tokens-used", both when looking a
  // tab up and when matching two tabs, while an unknown id such as "foo" can't be selected.
  EXPECT_EQ(UsageMetricTab::fromId("cost").id, "tokens-used");
  EXPECT_EQ(UsageMetricTab::fromId("amount-used").id, "tokens-used");
  EXPECT_EQ(UsageMetricTab::fromId("time-working").metric, UsageMetric::time);
  EXPECT_TRUE(tab("amount-used").matches(tab("tokens-used")));
  EXPECT_TRUE(tab("cost").isChartSelectable());
  EXPECT_FALSE(tab("foo").isChartSelectable());
  EXPECT_EQ(UsageMetricTab::metricText(UsageMetric::time), "UsageMetric.time");
  EXPECT_FALSE(UsagePeriodAggregation::backendFilterApplies(tab("tickets-created")));
}

TEST(UsageFormatTest, ResetCountdownsTicketDetailsWeeksAndWindows) {
  const Instant now = at("2026-03-04T10:00:00Z");
  // Takes the time left instead of a date, and returns "none" for a missing text so that a failure
  // stays readable.
  const auto countdown = [&](Duration left) {
    const auto text = UsageFormat::resetCountdown((now + left).toIso8601(), now);
    return text ? describe(*text) : std::string("none");
  };
  // A started minute counts in full: 90 seconds show as 2 minutes.
  EXPECT_EQ(countdown(seconds(90)), "UsageLabel.resetMinutesCompact(minutes=2)");
  // Exactly 36 hours is still told in hours. One minute more switches to days and hours, 1 and 12,
  // and the odd minute is dropped.
  EXPECT_EQ(countdown(hours(36)), "UsageLabel.resetHoursCompact(hours=36,minutes=0)");
  EXPECT_EQ(countdown(hours(2) + minutes(5)),
            "UsageLabel.resetHoursAndMinutesCompact(hours=2,minutes=5)");
  EXPECT_EQ(countdown(hours(36) + minutes(1)),
            "UsageLabel.resetDaysAndHoursCompact(days=1,hours=12)");
  EXPECT_EQ(countdown(hours(48)), "UsageLabel.resetsInDays(days=2,hours=0)");
  // A reset that has already passed shows 0 minutes rather than a negative time or nothing.
  EXPECT_EQ(countdown(-minutes(3)), "UsageLabel.resetMinutesCompact(minutes=0)");
  EXPECT_FALSE(UsageFormat::resetCountdown("tomorrow", now));
  EXPECT_FALSE(UsageFormat::resetCountdown(std::nullopt, now));

  RivuUsageSummary summary;
  // Only the token count is set, so the percentage must be worked out from it. 5000 is a
  // two-hundredth of a million, and 1.49 / 200 is about 0.007, which falls under the smallest
  // share shown.
  summary.totalTokens = 1'000'000;
  EXPECT_EQ(describe(UsageFormat::ticketUsageDetails(summary)),
            "UsageString.ticketUsageDetails(tokens=1.0M,percent=1.49%)");
  summary.totalTokens = 5000;
  EXPECT_EQ(describe(UsageFormat::ticketUsageDetails(summary)),
            "UsageString.ticketUsageDetails(tokens=5.0K,percent=<0.01%)");
  EXPECT_EQ(describe(UsageFormat::ticketUsageDetails(std::nullopt)),
            "UsageString.ticketUsageDetails(tokens=\u2014,percent=\u2014)");

  ScopedTimeZone zone("Europe/Berlin");
  const Instant current = at("2026-04-01T12:00:00+02:00");
  // A week in the future is labelled as the current one.
  EXPECT_EQ(describe(UsageFormat::relativeWeekLabel(at("2026-04-20T00:00:00+02:00"), current)),
            "UsageLabel.thisWeek");
  // The week before the clocks went forward is 167 hours long, and still last week.
  EXPECT_EQ(describe(UsageFormat::relativeWeekLabel(at("2026-03-23T00:00:00+01:00"), current)),
            "UsageLabel.lastWeek");
  // Calendar weeks are counted from Monday 30 March back to 9 March. That is 503 hours, so
  // dividing by 168 and cutting would give 2 instead of 3.
  EXPECT_EQ(describe(UsageFormat::relativeWeekLabel(at("2026-03-09T00:00:00+01:00"), current)),
            "UsageLabel.weeksAgo(weeks=3)");

  // The share is rounded to a whole number here: 62.6 becomes 63.
  const AgentBackendUsageWindow weekly{"weekly", 62.6, false, std::nullopt};
  EXPECT_EQ(describe(UsageFormat::backendWindow(true, weekly)),
            "UsageLabel.capacityWindowState(window=UsageLabel.capacityWeeklyTag,"
            "state=UsageLabel.percentValue(percent=63))");
  // A limited window shows its state in place of a percentage, so the missing share is not needed.
  const AgentBackendUsageWindow limited{"five_hour", std::nullopt, true, std::nullopt};
  EXPECT_EQ(describe(UsageFormat::backendWindow(false, limited)),
            "UsageLabel.capacityWindowState(window=SettingsString.agentBackendFiveHourWindow,"
            "state=SettingsString.agentBackendLimited)");
}

}  // namespace usage_rules_test
}  // namespace trevix::test
