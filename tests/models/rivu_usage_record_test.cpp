/*
 * Covers single usage records and their summaries: decoding, derived budgets and allowances, plan
 * shares, and the choice of the newer of two records. Round trips first check that complete and
 * empty samples encode back to what was decoded. The remaining tests give small maps to fromMap
 * and look at one rule at a time. Several fields stand in for each other when one is missing, such
 * as total and ticket tokens or budget and weekly allowance, so changing how one is read can move
 * another. Wrong types throw for identifiers, flags and lists, while numeric fields tolerate bad
 * text.
 */
#include "models/rivu_usage_record.h"
#include "base/field_reader.h"

#include "models/rivu_usage_summary.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

// The two token figures, 1235 and 1234.5, differ on purpose: if either were recomputed from the
// other although both are present, the round trip would not match. Explicit nulls are included
// because the encoder has to write those keys too.
Value recordSample() {
  return parseJson(R"({"id":"u1","tokenUsageIsFinal":true,"threadId":"th","turnId":"tu",
    "projectId":"p1","organizationId":"o1","hostId":"h1","hostAccountId":"a1","ticketId":"t1",
    "jobId":null,"role":"worker","model":"gpt-5","backend":"codex","inputTokens":10,
    "cachedInputTokens":2,"cacheWriteInputTokens":1,"outputTokens":5,"reasoningOutputTokens":3,
    "totalTokens":1235,"ticketTokens":1234.5,"planTokenBudget":500000,
    "weeklyTokenAllowance":450000.0,"tokenAllowanceSource":"configured",
    "startedAtIso8601":"2026-01-01T00:00:00.000Z","completedAtIso8601":null,
    "workingDurationMillis":60000,"completionCalendarDate":"2026-01-01",
    "dailyWorkingTime":[{"calendarDate":"2026-01-01","workingDurationMillis":60000}],
    "attributablePlanPercent":7,"planUsedPercentAtStart":null,"planUsedPercentAtCompletion":9,
    "planWindowResetsAtIso8601":null,"planWindowDurationMinutes":300,
    "attributablePlanPercentPrecise":7.25,"planUsedPercentAtCompletionPrecise":9.5,
    "observedAtIso8601":"2026-01-01T00:01:00.000Z"})");
}

// The plain percentage is null while the precise one is set, so encoding must not fill one from
// the other.
Value summarySample() {
  return parseJson(R"({"totalTokens":100,"ticketTokens":99.5,"planTokenBudget":1000,
    "weeklyTokenAllowance":1000.0,"workingDurationMillis":5,"attributablePlanPercent":null,
    "attributablePlanPercentPrecise":2.5,"turnCount":3,"inputTokens":0,"outputTokens":7,
    "usageIsFinal":false,"tokenAllowanceSource":"provider"})");
}

}  // namespace

namespace testing {
// The last case passes the name of a key that should be missing from the output. Its budget has
// the same number as the allowance but has to survive.
INSTANTIATE_TEST_SUITE_P(
    Usage, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuUsageRecord>("usage record", recordSample()),
        roundTripCase<RivuUsageRecord>("empty usage record",
                                       RivuUsageRecord::fromMap(Value::object()).toMap()),
        roundTripCase<RivuUsageSummary>("usage summary", summarySample()),
        roundTripCase<RivuUsageSummary>("empty usage summary",
                                        RivuUsageSummary::fromMap(Value::object()).toMap()),
        // An untrusted placeholder allowance is not written back.
        roundTripCase<RivuUsageSummary>(
            "placeholder allowance",
            parseJson(R"({"totalTokens":0,"ticketTokens":0.0,"planTokenBudget":67108864,
              "weeklyTokenAllowance":67108864.0,"workingDurationMillis":0,
              "attributablePlanPercent":null,"turnCount":0})"),
            {"weeklyTokenAllowance"})),
    roundTripCaseName);
}  // namespace testing

namespace {

// Taking a Value lets the tests pass a braced list of pairs directly.
RivuUsageRecord record(Value map) {
  return RivuUsageRecord::fromMap(map);
}

// A lone ticketTokens of 1234.6 yields a total of 1235 and keeps its own fraction. When both are
// present neither is altered, even if they disagree as 10 and 1234.6 do.
TEST(RivuUsageRecordTest, TokenPairsAndBudgets) {
  const auto fromTicket = record({{"ticketTokens", 1234.6}});
  EXPECT_EQ(fromTicket.totalTokens, 1235);
  EXPECT_EQ(fromTicket.ticketTokens, 1234.6);
  const auto both = record({{"totalTokens", 10}, {"ticketTokens", 1234.6}});
  EXPECT_EQ(both.totalTokens, 10);
  EXPECT_EQ(both.ticketTokens, 1234.6);
  const auto fromTotal = record({{"totalTokens", "77"}});
  EXPECT_EQ(fromTotal.ticketTokens, 77.0);

  // A budget of zero counts as no budget, which also keeps it from becoming a divisor in the
  // percentage calculation.
  EXPECT_EQ(record({{"planTokenBudget", 0}}).planTokenBudget, std::nullopt);
  EXPECT_EQ(record({{"planTokenBudget", "500000"}}).planTokenBudget, 500000);
  // With no budget given, the allowance supplies it, rounded to a whole number: 2000.5 becomes
  // 2001.
  EXPECT_EQ(record({{"weeklyTokenAllowance", 2000.5}}).planTokenBudget, 2001);
  EXPECT_EQ(record({{"inputTokens", "42"}}).inputTokens, 42);
  EXPECT_EQ(record({{"inputTokens", 4.9}}).inputTokens, 4);
  EXPECT_EQ(record({{"inputTokens", -3}}).inputTokens, 0);
  EXPECT_EQ(record({{"inputTokens", "abc"}}).inputTokens, 0);
  // The input is 2^53 + 1, just past the largest accepted count, so it is clamped to 2^53 - 1.
  EXPECT_EQ(record({{"inputTokens", 9'007'199'254'740'993LL}}).inputTokens,
            9'007'199'254'740'991LL);
}

// The whole percentage takes no fractional text, so "7.5" gives nothing, whereas a number outside
// the range is clamped.
TEST(RivuUsageRecordTest, PercentagesAndKinds) {
  EXPECT_EQ(record({{"attributablePlanPercent", 150}}).attributablePlanPercent, 100);
  EXPECT_EQ(record({{"attributablePlanPercent", "7"}}).attributablePlanPercent, 7);
  EXPECT_EQ(record({{"attributablePlanPercent", "7.5"}}).attributablePlanPercent, std::nullopt);
  EXPECT_EQ(record({{"attributablePlanPercentPrecise", -2}}).attributablePlanPercentPrecise, 0.0);
  EXPECT_EQ(record({{"attributablePlanPercentPrecise", "NaN"}}).attributablePlanPercentPrecise,
            std::nullopt);
  // A key that is present but unreadable gives 0; a missing key gives no value. Callers can
  // therefore tell the two apart.
  EXPECT_EQ(record({{"planWindowDurationMinutes", "x"}}).planWindowDurationMinutes, 0);
  EXPECT_EQ(record(Value::object()).planWindowDurationMinutes, std::nullopt);
  EXPECT_EQ(record(Value::object()).role, "unknown");
  EXPECT_EQ(record(Value::object()).model, "unknown");

  EXPECT_THROW(record({{"threadId", 5}}), RecordDecodeError);
  EXPECT_THROW(record({{"tokenUsageIsFinal", "yes"}}), RecordDecodeError);
  EXPECT_THROW(record({{"dailyWorkingTime", "x"}}), RecordDecodeError);
  EXPECT_THROW(record({{"inputTokens", std::numeric_limits<double>::infinity()}}),
               RecordUnsupportedValueError);

  // One of four entries survives: the bare 3 is no object, and the last two have an empty or
  // missing date. The duration may be text, so "12" is read as 12.
  const auto days = record(parseJson(R"({"dailyWorkingTime": [
      {"calendarDate": "2026-01-01", "workingDurationMillis": "12"}, 3,
      {"calendarDate": "", "workingDurationMillis": 5}, {"workingDurationMillis": 1}]})"));
  ASSERT_EQ(days.dailyWorkingTime.size(), 1u);
  EXPECT_EQ(days.dailyWorkingTime[0].workingDurationMillis, 12);
}

// One particular allowance is believed only when its source is "provider" or "configured". The
// same number from another source, or from none, reads as no allowance.
TEST(RivuUsageRecordTest, WeeklyAllowanceSentinel) {
  const double sentinel = 67'108'864.0;
  // Leaves the source key out entirely when no source is given, so that case tests a missing key
  // and not a null one.
  const auto allowance = [&](std::optional<const char*> source, double value) {
    Value map = {{"weeklyTokenAllowance", value}};
    if (source) map["tokenAllowanceSource"] = *source;
    return record(map);
  };
  EXPECT_EQ(allowance("provider", sentinel).weeklyTokenAllowance(), sentinel);
  EXPECT_EQ(allowance("configured", sentinel).weeklyTokenAllowance(), sentinel);
  EXPECT_EQ(allowance("estimated", sentinel).weeklyTokenAllowance(), std::nullopt);
  EXPECT_EQ(allowance(std::nullopt, sentinel).weeklyTokenAllowance(), std::nullopt);
  // The match is exact: one more than the sentinel is an ordinary allowance and needs no source.
  EXPECT_EQ(allowance(std::nullopt, sentinel + 1).weeklyTokenAllowance(), sentinel + 1);
  // Source names are case-sensitive, so "Provider" does not vouch for the number. The budget is
  // still derived from it, which means a hidden allowance can remain visible through
  // planTokenBudget.
  EXPECT_FALSE(allowance("Provider", sentinel).toMap().contains("weeklyTokenAllowance"));
  EXPECT_EQ(allowance("Provider", sentinel).toMap()["planTokenBudget"], 67'108'864);
  EXPECT_EQ(allowance(std::nullopt, 0).weeklyTokenAllowance(), std::nullopt);
  // Without an allowance the budget serves.
  EXPECT_EQ(record({{"planTokenBudget", 1000}}).weeklyTokenAllowance(), 1000.0);
}

// The plan share is withheld for Claude usage. A non-empty backend decides by itself, so "codex"
// keeps the 7 even with a Claude model; with a missing or empty backend the model name decides.
TEST(RivuUsageRecordTest, AttributablePlanPercentValue) {
  // Sets the same share of 7 in each map, so an empty result can come only from the backend or
  // model.
  const auto share = [](Value map) {
    map["attributablePlanPercent"] = 7;
    return record(map).attributablePlanPercentValue();
  };
  EXPECT_EQ(share({{"backend", "codex"}, {"model", "claude-sonnet"}}), 7.0);
  // Backend names are trimmed and compared without regard to case.
  EXPECT_EQ(share({{"backend", " Claude "}, {"model", "gpt"}}), std::nullopt);
  // Family names such as "Sonnet" and "haiku" are recognised without the word "claude" in front.
  EXPECT_EQ(share({{"model", "Sonnet"}}), std::nullopt);
  EXPECT_EQ(share({{"model", " claude-3"}}), std::nullopt);
  EXPECT_EQ(share({{"model", "gpt-5"}}), 7.0);
  EXPECT_EQ(share({{"backend", ""}, {"model", "haiku"}}), std::nullopt);
  // The precise share takes precedence over the whole one. With neither backend nor model given,
  // the usage is not taken for Claude and the share is returned.
  EXPECT_EQ(record({{"attributablePlanPercent", 7}, {"attributablePlanPercentPrecise", 6.5}})
                .attributablePlanPercentValue(),
            6.5);
  EXPECT_EQ(record(Value::object()).attributablePlanPercentValue(), std::nullopt);
}

// The comparison goes in steps: final beats not final, then more tokens, then completed over
// running, then the later observation. Each pair sets the lower steps against the expected winner
// or level, so a changed order shows up.
TEST(RivuUsageRecordTest, NewerThan) {
  // An absent final flag or a null completion leaves its key out of the map.
  const auto make = [](std::optional<bool> final, int tokens, const char* completed,
                       const char* observed) {
    Value map = {{"totalTokens", tokens}, {"observedAtIso8601", observed}};
    if (final) map["tokenUsageIsFinal"] = *final;
    if (completed) map["completedAtIso8601"] = completed;
    return record(map);
  };
  const auto finalSmall = make(true, 10, nullptr, "a");
  const auto openLarge = make(false, 1000, nullptr, "b");
  EXPECT_TRUE(finalSmall.isNewerThan(openLarge));
  EXPECT_FALSE(openLarge.isNewerThan(finalSmall));

  // The record with more tokens wins although the other is completed and observed later. A missing
  // final flag ranks no lower than an explicit false.
  const auto more = make(std::nullopt, 20, nullptr, "a");
  const auto fewer = make(false, 10, "done", "z");
  EXPECT_TRUE(more.isNewerThan(fewer));
  EXPECT_FALSE(fewer.isNewerThan(more));

  const auto completed = make(false, 10, "2026-01-01", "a");
  // An empty completion text counts as still running, so the later observation "z" does not help.
  const auto running = make(false, 10, "", "z");
  EXPECT_TRUE(completed.isNewerThan(running));
  EXPECT_FALSE(running.isNewerThan(completed));

  // Both final: token counts do not matter, completion then observation decide.
  const auto finalFew = make(true, 1, "x", "b");
  const auto finalMany = make(true, 99, "x", "a");
  EXPECT_TRUE(finalFew.isNewerThan(finalMany));
  EXPECT_FALSE(finalMany.isNewerThan(finalFew));

  // A full tie answers true both ways. The relation means "at least as new" and is no strict
  // ordering of the kind std::sort requires.
  const auto twin1 = make(false, 5, nullptr, "same");
  const auto twin2 = make(false, 5, nullptr, "same");
  EXPECT_TRUE(twin1.isNewerThan(twin2));
  EXPECT_TRUE(twin2.isNewerThan(twin1));
}

// For the token breakdown the presence of the key matters: null reads as 0 and is written back,
// while a missing key stays absent in both directions.
TEST(RivuUsageSummaryTest, TokenKeysAndPlanShare) {
  const auto present = RivuUsageSummary::fromMap({{"inputTokens", nullptr}});
  EXPECT_EQ(present.inputTokens, 0);
  EXPECT_EQ(present.toMap()["inputTokens"], 0);
  const auto missing = RivuUsageSummary::fromMap(Value::object());
  EXPECT_EQ(missing.inputTokens, std::nullopt);
  EXPECT_FALSE(missing.toMap().contains("inputTokens"));

  // Built without fromMap, so none of the decoder's substitutions have run. Designated
  // initialisers must follow declaration order, so reordering the struct's fields breaks this
  // list.
  const RivuUsageSummary built{.totalTokens = 40,
                               .ticketTokens = std::nullopt,
                               .planTokenBudget = 200,
                               .storedWeeklyTokenAllowance = std::nullopt,
                               .workingDurationMillis = 0,
                               .attributablePlanPercent = 3,
                               .attributablePlanPercentPrecise = std::nullopt,
                               .turnCount = 1,
                               .inputTokens = std::nullopt,
                               .cachedInputTokens = std::nullopt,
                               .cacheWriteInputTokens = std::nullopt,
                               .outputTokens = std::nullopt,
                               .reasoningOutputTokens = std::nullopt,
                               .usageIsFinal = std::nullopt,
                               .tokenAllowanceSource = std::nullopt};
  // The encoder itself falls back to totalTokens when ticketTokens is empty.
  EXPECT_EQ(built.toMap()["ticketTokens"], 40.0);
  // The budget calculation, 40 of 200 or 20 percent, wins over the stored share of 3.
  EXPECT_EQ(built.ticketPlanBudgetPercentValue(), 40.0 / 200.0 * 100.0);

  // Going over budget is reported, not capped: 300 of 200 gives 150.
  const auto over = RivuUsageSummary::fromMap({{"ticketTokens", 300}, {"planTokenBudget", 200}});
  EXPECT_EQ(over.ticketPlanBudgetPercentValue(), 150.0);
  // Without a budget there is nothing to divide by, so the stored share is used, the precise one
  // first.
  EXPECT_EQ(
      RivuUsageSummary::fromMap({{"attributablePlanPercent", 4}}).ticketPlanBudgetPercentValue(),
      4.0);
  EXPECT_EQ(RivuUsageSummary::fromMap(
                {{"attributablePlanPercent", 4}, {"attributablePlanPercentPrecise", 4.5}})
                .ticketPlanBudgetPercentValue(),
            4.5);
  EXPECT_EQ(RivuUsageSummary::fromMap(Value::object()).ticketPlanBudgetPercentValue(),
            std::nullopt);
}

}  // namespace
}  // namespace trevix
