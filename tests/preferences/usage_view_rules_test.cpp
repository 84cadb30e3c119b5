// The usage views' rules as plain functions: the usage button and its capacity texts, the
// backends' usage lines, the weekly dialog's content and controller, and a ticket card's footer.

#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_zone.h"
#include "preferences/usage/usage_button_rules.h"
#include "preferences/usage/usage_modal_controller.h"
#include "preferences/usage/usage_modal_rules.h"
#include "preferences/usage/usage_text_values.h"
#include "preferences/usage/usage_ticket_footer_rules.h"
#include "base/clock.h"
#include "shell/texts/app_string_resolver.h"

#include <gtest/gtest.h>

namespace trevix::test {
namespace usage_view_rules_test {

using std::chrono::hours;
using std::chrono::seconds;

// Compares texts as the user would read them, resolved through the application's strings, so a
// changed wording shows up in these tests.
std::string said(const UsageText& text) {
  return UsageTextValues::of(text).resolve(AppStringResolver());
}
// An absent text becomes the word "none", which lets optional texts be compared without
// dereferencing an empty one.
std::string said(const std::optional<UsageText>& text) {
  return text ? said(*text) : std::string("none");
}

AgentBackendUsageWindow window(const char* id, std::optional<double> remaining,
                               bool limited = false,
                               std::optional<std::string> reset = std::nullopt) {
  return {id, remaining, limited, std::move(reset)};
}

// Without windows the backend has no usage at all, which is a different state from a usage whose
// window list is empty. The host count goes into accountCount and later weighs the backend in the
// mean.
UsageBackendCapacity capacity(const char* backend, bool enabled, bool ready,
                              std::optional<std::vector<AgentBackendUsageWindow>> windows,
                              std::optional<std::int64_t> hosts = std::nullopt) {
  std::optional<AgentBackendUsage> usage;
  if (windows) usage = AgentBackendUsage{.windows = *windows, .accountCount = hosts};
  return {backend, enabled, ready, usage};
}

// The mean is weighted by hosts, and a backend without a count weighs as one: (3 * 20 + 1 * 80) /
// 4 = 35, where a plain mean would say 50. Disabled backends get no row, and with both disabled
// the state isn't unknown either, just empty.
TEST(UsageButtonRulesTest, TheButtonsStatesByHostAndBackends) {
  const auto weekly = [](double left) {
    return std::vector<AgentBackendUsageWindow>{window("weekly", left)};
  };
  struct Case {
    const char* what;
    std::vector<UsageBackendCapacity> capacities;
    bool host;
    std::optional<double> meter;
    bool unknown;
    UsageButtonContent content;
    std::size_t rows;
  };
  const Case cases[] = {
      {"no connected host", {}, false, std::nullopt, true, UsageButtonContent::noHost, 0},
      {"one enabled backend, not signed in",
       {capacity("codex", true, false, std::nullopt), capacity("claude", false, true, std::nullopt)},
       true, std::nullopt, true, UsageButtonContent::summary, 1},
      {"both backends disabled",
       {capacity("codex", false, true, weekly(50)), capacity("claude", false, true, weekly(50))},
       true, std::nullopt, false, UsageButtonContent::summary, 0},
      {"two enabled backends: their host-weighted mean",
       {capacity("codex", true, true, weekly(20), 3), capacity("claude", true, true, weekly(80))},
       true, 35.0, false, UsageButtonContent::stacked, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UsageButtonState state = UsageButtonRules::build(c.capacities, c.host);
    EXPECT_EQ(state.meterPercent, c.meter);
    EXPECT_EQ(state.showUnknown, c.unknown);
    EXPECT_EQ(state.content, c.content);
    EXPECT_EQ(state.rows.size(), c.rows);
  }
  // Picks the second row of the table by its index, so the order of the cases matters here. A
  // backend that isn't signed in keeps its row, filled with a placeholder.
  const UsageButtonState notSignedIn = UsageButtonRules::build(cases[1].capacities, true);
  EXPECT_TRUE(notSignedIn.rows[0].texts.placeholder);
}

TEST(UsageButtonRulesTest, CapacityTextsAndUsageLines) {
  // The next window to reset says no share: the smallest share of the windows stands in.
  const UsageCapacityText headroom = UsageButtonRules::capacityTexts(capacity(
      "codex", true, true,
      std::vector{window("five_hour", std::nullopt, false, "2026-03-04T14:00:00Z"),
                  window("weekly", 62.4, false, "2026-03-09T00:00:00Z")}));
  // The countdown and the share may come from different windows: the reset is the five-hour
  // window's, the earlier of the two, while the 62.4 of the weekly window is shown as 62%. The
  // separator appears because there is something on both sides of it.
  EXPECT_EQ(said(headroom.value), "62%");
  EXPECT_EQ(headroom.resetIso8601, "2026-03-04T14:00:00Z");
  EXPECT_TRUE(headroom.separator);
  // Limited without any share: only the countdown, without a separator.
  const UsageCapacityText limited = UsageButtonRules::capacityTexts(capacity(
      "claude", true, true, std::vector{window("five_hour", std::nullopt, true, "2026-03-04T14:00:00Z")}));
  EXPECT_TRUE(limited.limited);
  EXPECT_FALSE(limited.value);
  EXPECT_FALSE(limited.separator);
  EXPECT_TRUE(limited.resetIso8601);
  // With no share, no limit and no reset there is nothing to count, so the text only says that the
  // backend works.
  EXPECT_EQ(said(UsageButtonRules::capacityTexts(
                     capacity("codex", true, true, std::vector{window("weekly", std::nullopt)}))
                     .value),
            "OK");

  // Only an unknown window id: an empty compact row, but a full line otherwise.
  const std::optional<AgentBackendUsage> odd =
      AgentBackendUsage{.windows = {window("monthly", 10)}, .accountCount = std::nullopt};
  const UsageBackendLines compact = UsageButtonRules::backendLines(odd, true);
  EXPECT_FALSE(compact.noUsage);
  EXPECT_TRUE(compact.lines.empty());
  // The full form keeps a window it doesn't know and words it as the five-hour limit.
  ASSERT_EQ(UsageButtonRules::backendLines(odd, false).lines.size(), 1u);
  EXPECT_EQ(said(UsageButtonRules::backendLines(odd, false).lines[0].text), "5h Limit: 10% left");
  const std::optional<AgentBackendUsage> both = AgentBackendUsage{
      .windows = {window("five_hour", 40), window("weekly", 70)}, .accountCount = std::nullopt};
  // The compact form puts the weekly line first although the five-hour window was passed first, so
  // its order doesn't follow the input.
  const UsageBackendLines ordered = UsageButtonRules::backendLines(both, true);
  ASSERT_EQ(ordered.lines.size(), 2u);
  EXPECT_EQ(said(ordered.lines[0].text), "Wk: 70%");
  EXPECT_EQ(said(ordered.lines[1].text), "5h: 40%");
  // No usage at all is flagged, whereas a usage that merely yields no compact line, as for the
  // unknown id above, is not.
  EXPECT_TRUE(UsageButtonRules::backendLines(std::nullopt, true).noUsage);
}

TEST(UsageModalRulesTest, TabsNavigationChartAndFilter) {
  // Fixes the time zone for the test, because weeks start at local midnight. The 25th is a
  // Wednesday, so its week starts on Monday the 23rd at 00:00 in Berlin.
  ScopedTimeZone zone("Europe/Berlin");
  const Instant now = *parseIso8601("2026-03-25T12:00:00+01:00");
  const Instant current = UsageAggregation::weekStart(now);
  // Only Monday and Tuesday are present; the chart has to fill in the other five days. Monday's
  // total of 900 differs from Codex's 800, so the test can tell which one a bar uses.
  RivuUsagePeriodSnapshot week = RivuUsagePeriodSnapshot::fromMap(Value{
      {"timeZone", "Europe/Berlin"},
      {"totals", {{"tokens", 1500}, {"workingMillis", 7'500'000}, {"messages", 3}}},
      {"days",
       {{"2026-03-23", {{"totals", {{"tokens", 900}, {"planPercent", 0.4}}},
                        {"byBackend", {{"codex", {{"tokens", 800}}}}}}},
        {"2026-03-24", {{"totals", {{"tokens", 400}}},
                        {"byBackend", {{"codex", {{"tokens", 400}}}}}}}}}});
  // The week asked for lies two weeks ahead on purpose, and building the content must bring it
  // back to the current one.
  UsageModalInput input{.hasError = true,
                        .weekStart = current + hours(24 * 14),
                        .now = now,
                        .backendFilter = std::string("codex"),
                        .tab = UsageMetricTab::fromId("tokens-used")};
  input.period.emplace(week);
  const UsageModalContent content = UsageModalRules::build(input);
  EXPECT_EQ(content.weekStart, current);
  EXPECT_FALSE(content.showsCapacity);
  EXPECT_FALSE(content.showsRetry);  // an error with a week shown gets no retry
  ASSERT_EQ(content.tabs.size(), 4u);
  // The tabs show the week's totals whatever the backend filter says: 1500 tokens, not the 1200 of
  // Codex alone. The 7,500,000 ms beside them are 125 minutes, or 2h 5m.
  EXPECT_EQ(content.tabs[0].value, "1.5K");
  EXPECT_TRUE(content.tabs[0].selected);
  EXPECT_EQ(content.tabs[1].value, "2h 5m");
  EXPECT_EQ(content.tabs[2].value, "3");
  EXPECT_EQ(content.tabs[3].key, "usage-metric-tab-tickets-completed");
  // The current week: neither the middle nor the next step moves.
  EXPECT_FALSE(content.navigation.middleEnabled);
  EXPECT_FALSE(content.navigation.nextEnabled);
  EXPECT_EQ(said(content.navigation.label), "This Week");
  EXPECT_EQ(content.navigation.previous, *parseIso8601("2026-03-16T00:00:00+01:00"));
  // Codex's days against their largest; a day without usage is 4 high.
  ASSERT_EQ(content.days.size(), 7u);
  // A bar is its value over the week's largest, times 104. Codex's 800 is the largest and gets
  // 104, and Tuesday's 400 gets half, 52. Wednesday has nothing and keeps the least height of 4,
  // so it stays visible.
  EXPECT_DOUBLE_EQ(content.days[0].barHeight, 104);
  EXPECT_EQ(content.days[0].value, "800");
  EXPECT_EQ(content.days[0].label, "M (3/23)");
  EXPECT_DOUBLE_EQ(content.days[1].barHeight, 52);
  EXPECT_DOUBLE_EQ(content.days[2].barHeight, 4);
  // A largest value of 0.4 is drawn against 1.
  UsageModalInput share = input;
  share.tab = UsageMetricTab{"usage", "tokensUsed", UsageMetric::tokens};
  // The value is Monday's planPercent of 0.4. Taking at least 1 as the largest value gives 0.4 *
  // 104 = 41.6; measured against itself the small share would fill the chart.
  EXPECT_DOUBLE_EQ(UsageModalRules::build(share).days[0].barHeight, 41.6);
  EXPECT_EQ(content.barColor, "text");
  EXPECT_TRUE(content.pills[2].selected);
  EXPECT_EQ(content.pills[2].key, "trevix-code-usage-backend-codex");

  // Without a week but with an error: retry. A tab the filter does not apply to dims the pills.
  UsageModalInput failed = input;
  failed.period.reset();
  failed.weekStart = current - hours(24 * 7);
  failed.tab = UsageMetricTab{"tickets-created", "ticketsCompleted", UsageMetric::tokens};
  failed.capacities = std::vector{capacity("codex", true, true, std::nullopt)};
  const UsageModalContent dimmed = UsageModalRules::build(failed);
  EXPECT_TRUE(dimmed.showsRetry);
  EXPECT_TRUE(dimmed.showsCapacity);
  EXPECT_FALSE(dimmed.filterApplies);
  EXPECT_TRUE(dimmed.pills[0].selected);
  EXPECT_TRUE(dimmed.pills[1].disabled && dimmed.pills[2].disabled);
  EXPECT_EQ(dimmed.barColor, "accent");
  // Without a loaded week the days are still there, with a dash for the unknown value instead of a
  // zero.
  EXPECT_EQ(dimmed.days[0].value, "\u2014");
  EXPECT_TRUE(dimmed.navigation.middleEnabled && dimmed.navigation.nextEnabled);
  // From last week the next step leads to the current week, the furthest one that can be shown.
  EXPECT_EQ(dimmed.navigation.next, current);
  EXPECT_EQ(said(dimmed.navigation.label), "Last Week");
}

// The listener counts the changes that are announced. The expected four are the messages tab, the
// time tab, the claude filter and the earlier week; the repeated selections in between add
// nothing.
TEST(UsageModalControllerTest, SelectionsNotifyOnlyWhenTheyChange) {
  ManualClock clock;
  UsageModalController controller(clock);
  int notified = 0;
  controller.addListener([&] { ++notified; });
  EXPECT_EQ(controller.selectedTab().id, "tokens-used");
  const Instant current = controller.weekStart();
  // The future date is brought back to the current week, which is already selected, so there is no
  // change to report.
  controller.selectWeek(clock.now() + hours(24 * 30));  // a future week is this week
  EXPECT_EQ(notified, 0);
  controller.selectMetric(UsageMetricTab::fromId("messages-sent"));
  controller.selectMetric(UsageMetricTab::fromId("messages-sent"));
  EXPECT_EQ(notified, 1);
  // The older way of choosing by metric ends in the same selection: time is mapped to the
  // "time-working" tab and counts as the second change.
  controller.selectLegacyMetric(UsageMetric::time);
  EXPECT_EQ(controller.selectedTab().id, "time-working");
  controller.selectBackendFilter("claude");
  controller.selectBackendFilter("claude");
  controller.selectWeek(current - hours(24 * 7));
  EXPECT_EQ(notified, 4);
  EXPECT_LT(controller.weekStart(), current);
}

// While a ticket is active and its start is known, the time is counted from that start and the
// footer ticks. Otherwise it shows the stored duration, here 3605 seconds or 1h 0m 5s, and stands
// still.
TEST(UsageTicketFooterRulesTest, TheFootersLeadingMarkUsageAndTime) {
  const Instant now = *parseIso8601("2026-03-04T12:00:00Z");
  RivuUsageSummary summary;
  summary.totalTokens = 1'000'000;
  summary.workingDurationMillis = 3'605'000;
  struct Case {
    const char* what;
    // The backend's name may come with spaces and capitals: " Codex " still gets its mark.
    std::optional<std::string> backend;
    std::optional<RivuUsageSummary> summary;
    bool active;
    std::optional<Instant> started;
    UsageFooterLeading leading;
    const char* usage;
    const char* time;
    bool ticks;
  };
  // A summary that exists but holds no usage. Together with an active ticket it reads as starting,
  // with a spinner, while a missing summary on an inactive ticket leaves only dashes.
  RivuUsageSummary empty;
  const Case cases[] = {
      {"a finished ticket shows its stored time", std::string(" Codex "), summary, false,
       std::nullopt, UsageFooterLeading::mark, "1.0M \u00b7 1.49%", "1h 0m 5s", false},
      {"an active ticket counts from its start", std::string("claude"), summary, true,
       now - seconds(42), UsageFooterLeading::mark, "1.0M \u00b7 1.49%", "0m 42s", true},
      {"active without a start time shows its stored time", std::nullopt, summary, true,
       std::nullopt, UsageFooterLeading::dash, "1.0M \u00b7 1.49%", "1h 0m 5s", false},
      {"starting without usage or backend", std::nullopt, empty, true, now,
       UsageFooterLeading::spinner, "Starting\u2026", "0m 0s", true},
      {"inactive without anything", std::nullopt, std::nullopt, false, std::nullopt,
       UsageFooterLeading::dash, "\u2014 \u00b7 \u2014", "\u2014", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UsageTicketFooterContent content =
        UsageTicketFooterRules::build(c.backend, c.summary, c.active, c.started, now);
    EXPECT_EQ(content.leading, c.leading);
    EXPECT_EQ(said(content.usage), c.usage);
    EXPECT_EQ(content.time, c.time);
    EXPECT_EQ(content.ticks, c.ticks);
    // The accent follows the active flag alone, also when no start time is known and the time
    // doesn't tick.
    EXPECT_EQ(content.accent, c.active);
  }
}

}  // namespace usage_view_rules_test
}  // namespace trevix::test
