// The readers of a usage report: the rate-limit window rule and the decoding of listed windows
// and rate limits.

#include "agents/availability/agent_backend_usage_report.h"

#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::ThrowsCode;

// "id remaining limited resets" for each window, in order.
std::vector<std::string> describeWindows(const std::vector<AgentBackendUsageWindow>& windows) {
  // Each window becomes one line of text, so a failed comparison prints the whole list in readable
  // form.
  std::vector<std::string> lines;
  for (const auto& w : windows) {
    // A window without a percentage reads "none" and so stays distinct from one with 0.0 left.
    std::string remaining = "none";
    if (w.remainingPercent) {
      remaining = std::to_string(*w.remainingPercent);
      // std::to_string writes six decimals and this keeps the first, cutting rather than rounding:
      // 12.5 becomes "12.500000", the point is at index 2, and the first 4 characters give "12.5".
      remaining = remaining.substr(0, remaining.find('.') + 2);
    }
    lines.push_back(w.id + " " + remaining + " " + (w.limited ? "limited" : "open") + " " +
                    w.resetsAtIso8601.value_or("none"));
  }
  return lines;
}

// A duration of up to 360 whole minutes makes the window five_hour; a longer or missing one makes
// it weekly. What remains is 100 minus the used percent, held between 0 and 100, and the window is
// limited once nothing remains.
TEST(RateLimitUsageWindowsTest, TheWindowFollowsItsDurationUsedPercentAndReset) {
  struct Case {
    const char* what;
    Value primary;
    std::vector<std::string> expected;
  };
  // The rows sit on the edges of the rule. 360 and 361 minutes fall on either side of the limit,
  // and 360.9 is cut to 360 first. A use of 140.5 leaves 0 and one of -20 leaves 100, while 99.5
  // leaves 0.5 and the window stays open. An unreadable reset costs only the reset, but a used
  // percent that is missing or not a number drops the window.
  const Case cases[] = {
      {"300 minutes",
       {{"usedPercent", 35}, {"windowDurationMins", 300}},
       {"five_hour 65.0 open none"}},
      {"360 minutes",
       {{"usedPercent", 35}, {"windowDurationMins", 360}},
       {"five_hour 65.0 open none"}},
      {"361 minutes",
       {{"usedPercent", 35}, {"windowDurationMins", 361}},
       {"weekly 65.0 open none"}},
      {"360.9 minutes count whole",
       {{"usedPercent", 35}, {"windowDurationMins", 360.9}},
       {"five_hour 65.0 open none"}},
      {"no duration", {{"usedPercent", 35}}, {"weekly 65.0 open none"}},
      {"the long name when the short one is absent",
       {{"usedPercent", 35}, {"windowDurationMinutes", 300}},
       {"five_hour 65.0 open none"}},
      {"the short name first",
       {{"usedPercent", 35}, {"windowDurationMins", 10080}, {"windowDurationMinutes", 300}},
       {"weekly 65.0 open none"}},
      {"all used",
       {{"usedPercent", 100}, {"windowDurationMins", 300}},
       {"five_hour 0.0 limited none"}},
      {"more than all used", {{"usedPercent", 140.5}}, {"weekly 0.0 limited none"}},
      {"a negative use", {{"usedPercent", -20}}, {"weekly 100.0 open none"}},
      {"a fraction just short of all", {{"usedPercent", 99.5}}, {"weekly 0.5 open none"}},
      {"a reset in seconds",
       {{"usedPercent", 10}, {"resetsAt", 1'772'366'400}},
       {"weekly 90.0 open 2026-03-01T12:00:00.000Z"}},
      {"a reset as a text of digits",
       {{"usedPercent", 10}, {"resetsAt", "1772366400"}},
       {"weekly 90.0 open 2026-03-01T12:00:00.000Z"}},
      {"an unreadable reset",
       {{"usedPercent", 10}, {"resetsAt", "tomorrow"}},
       {"weekly 90.0 open none"}},
      {"a used percent that is text", {{"usedPercent", "35"}}, {}},
      {"no used percent", {{"windowDurationMins", 300}}, {}},
      {"not a map", Value::array({1, 2}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row is wrapped as the primary limit, so an empty expected list means the window was
    // dropped without an exception.
    EXPECT_EQ(describeWindows(rateLimitUsageWindows(Value{{"primary", c.primary}})), c.expected);
  }
}

// The secondary limit is listed first here, yet the primary one must lead the result.
TEST(RateLimitUsageWindowsTest, PrimaryComesBeforeSecondaryWhateverTheMapOrder) {
  const Value limits{{"secondary", {{"usedPercent", 100}, {"windowDurationMins", 10080}}},
                     {"primary", {{"usedPercent", 35}, {"windowDurationMins", 300}}},
                     {"tertiary", {{"usedPercent", 1}}}};
  // ElementsAre checks both order and count, so a window made from the tertiary entry would fail
  // here.
  EXPECT_THAT(describeWindows(rateLimitUsageWindows(limits)),
              ::testing::ElementsAre("five_hour 65.0 open none", "weekly 0.0 limited none"));
  // Limits that are plain text and not a map give an empty list, not an error.
  EXPECT_TRUE(rateLimitUsageWindows(Value("primary")).empty());
}

TEST(DecodeAgentBackendUsageTest, ListedWindowsComeFirstThenThoseOfTheRateLimits) {
  // The text entry is skipped. The numeric id 7 becomes the text "7", and a limited flag given as
  // the text "true" does not count, so that window reads open.
  const Value listed = Value::array(
      {Value{{"id", "five_hour"}, {"remainingPercent", 40}}, "not a window",
       Value{{"id", 7}, {"limited", "true"}},
       Value{{"id", "weekly"}, {"remainingPercent", 12.5}, {"resetsAtIso8601", "2026-03-02"}}});
  // These two limits differ only in their use, so 80.0 left shows that the codex entry was read
  // and 10.0 that otherLimits was.
  const Value codexLimits{{"primary", {{"usedPercent", 20}, {"windowDurationMins", 300}}}};
  const Value otherLimits{{"primary", {{"usedPercent", 90}, {"windowDurationMins", 300}}}};
  struct Case {
    const char* what;
    Value report;
    // nullopt stands for no usage at all, which is what a report without a single window gives.
    std::optional<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {"listed windows alone",
       {{"windows", listed}},
       std::vector<std::string>{"five_hour 40.0 open none", "7 none open none",
                                "weekly 12.5 open 2026-03-02"}},
      {"the codex entry of the rate limits by id wins over the rate limits",
       {{"windows", Value::array({Value{{"id", "extra"}, {"remainingPercent", 5}}})},
        {"rateLimitsByLimitId", {{"codex", codexLimits}}},
        {"rateLimits", otherLimits}},
       std::vector<std::string>{"extra 5.0 open none", "five_hour 80.0 open none"}},
      {"rate limits by id without a codex map give way to the rate limits",
       {{"rateLimitsByLimitId", {{"codex", "none"}, {"other", codexLimits}}},
        {"rateLimits", otherLimits}},
       std::vector<std::string>{"five_hour 10.0 open none"}},
      {"windows that are not a list are skipped",
       {{"windows", {{"id", "five_hour"}}}, {"rateLimits", otherLimits}},
       std::vector<std::string>{"five_hour 10.0 open none"}},
      {"no window at all",
       {{"windows", Value::array()}, {"rateLimits", Value::object()}},
       std::nullopt},
      {"not a map", Value::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<AgentBackendUsage> usage = decodeAgentBackendUsage(c.report);
    // The assertion ends the test on a mismatch, so the dereference of the usage below cannot meet
    // an empty optional.
    ASSERT_EQ(usage.has_value(), c.expected.has_value());
    if (!usage) continue;
    EXPECT_EQ(describeWindows(usage->windows), *c.expected);
    // One report speaks for itself alone, so no account count is set; a count appears in the
    // pooled usage of several hosts.
    EXPECT_FALSE(usage->accountCount);
  }
}

// A listed window is read more strictly than a rate limit: the text "12" as its percentage fails
// the whole report, while a used percent of "35" given as text only drops its window.
TEST(DecodeAgentBackendUsageTest, AWindowWhosePercentIsNotANumberFailsTheReport) {
  const Value report{
      {"windows", Value::array({Value{{"id", "weekly"}, {"remainingPercent", "12"}}})}};
  // The call sits in a lambda so that the matcher runs it and can catch what it throws.
  EXPECT_THAT([&] { decodeAgentBackendUsage(report); }, ThrowsCode("invalid_record"));
}

}  // namespace
}  // namespace trevix
