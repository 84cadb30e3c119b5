// The usage views offscreen: the usage button's states, the weekly usage dialog's tabs, week
// navigation and chart over the meter's selected week, the reset countdown and a ticket card's
// footer ticking on the ManualClock.

#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_time.h"
#include "preferences/views/usage_view_fixture.h"

#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(TrevixPreferencesPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSignInPlugin)

namespace trevix::test {
namespace usage_views_test {

TEST_F(UsageViewTest, TheButtonShowsEachBackendsStateAndNoHostByDefault) {
  showSection();
  // A fresh account without a connected host: the warning and an unknown meter.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-usage-no-host")));
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-meter-text")), QStringLiteral("??"));
  // Showing the section is enough to ask the provider for fresh usage; nothing has been clicked
  // yet.
  EXPECT_EQ(agents->calls.back(), "refreshAgentBackendUsage()");

  hostWithCodex(62);
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-usage-no-host")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-usage-summary")));
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-meter-text")), QStringLiteral("62%"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-backend-mark-codex")));
  // The reset was set 26h ahead and settle() has used 50ms of that, so slightly less than 26h is
  // left and the label rounds up.
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-reset-countdown")), QStringLiteral("26h"));

  // Two enabled backends: one row each, the meter their mean.
  hostWithCodex(20, /*claudeEnabled=*/true);
  // Codex has 20 left and Claude the fixture's fixed 80, so the mean is (20 + 80) / 2 = 50.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-usage-stacked")));
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-meter-text")), QStringLiteral("50%"));

  // Both disabled: no share, no unknown text, the unavailable line.
  agents->workspaceSettings = RivuWorkspaceSettings::fromMap(
      Value{{"claudeBackendEnabled", false}, {"codexBackendEnabled", false}});
  // Only the settings changed. The host, both ready backends and their usage are still there, so
  // the disabled flags alone lead to the unavailable line.
  agents->notifyListeners();
  settle();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-usage-unavailable")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-usage-meter-text")));
}

TEST_F(UsageViewTest, TheWeeklyDialogShowsTheWeekItsTabsAndItsNeighbours) {
  hostWithCodex(62);
  showSection(false, 420, 900);
  click(QStringLiteral("trevix-code-open-usage"));
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-weekly-usage")));
  // Opening the dialog starts exactly one observation, keyed by the date of the week's first day.
  // The ASSERT also protects the index below.
  ASSERT_EQ(gateway->observedWeeks.size(), 1u);
  const Instant week = UsageAggregation::weekStart(clock.now());
  const std::string monday = UsageTime::calendarDate(week);
  EXPECT_EQ(gateway->observedWeeks[0], monday);
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-usage-manage-providers")));
  EXPECT_EQ(textOf(QStringLiteral("usage-current-week-label")), QStringLiteral("This Week"));
  // No snapshot has arrived yet, so the tab shows a dash rather than a zero.
  EXPECT_EQ(textOf(QStringLiteral("usage-metric-tab-tokens-used-value")), QStringLiteral("\u2014"));

  // Only Monday has usage. Its 7'500'000 ms are 7500 s, or 125 minutes, which is the 2h 5m
  // expected below. Codex gets tokens but no working time of its own.
  gateway->weeks.back()->add(RivuUsagePeriodSnapshot::fromMap(Value{
      {"timeZone", "UTC"},
      {"totals", {{"tokens", 1500}, {"workingMillis", 7'500'000}, {"messages", 3}}},
      {"days", {{monday, {{"totals", {{"tokens", 1500}, {"workingMillis", 7'500'000}}},
                          {"byBackend", {{"codex", {{"tokens", 1500}}}}}}}}}}));
  settle();
  EXPECT_EQ(textOf(QStringLiteral("usage-metric-tab-tokens-used-value")), QStringLiteral("1.5K"));
  EXPECT_EQ(textOf(QStringLiteral("usage-metric-tab-time-working-value")), QStringLiteral("2h 5m"));
  const QString firstDay = QStringLiteral("usage-chart-day-") + QString::fromStdString(monday);
  EXPECT_EQ(textOf(firstDay + QStringLiteral("-value")), QStringLiteral("1.5K"));
  EXPECT_DOUBLE_EQ(item(firstDay + QStringLiteral("-bar"))->height(), 104);

  click(QStringLiteral("usage-metric-tab-time-working"));
  // The same day's label follows the chosen metric, so it changes from tokens to working time
  // without new data.
  EXPECT_EQ(textOf(firstDay + QStringLiteral("-value")), QStringLiteral("2h 5m"));
  click(QStringLiteral("trevix-code-usage-backend-claude"));
  // Claude has no entry in the snapshot, so its value is zero. That it reads 0m and not a token
  // count shows that choosing a backend keeps the time tab selected.
  EXPECT_EQ(textOf(firstDay + QStringLiteral("-value")), QStringLiteral("0m"));

  // A week back, then the way home through the middle control.
  EXPECT_FALSE(item(QStringLiteral("usage-next-week"))->isEnabled());
  // The current week is the last one that can be reached, so the next button becomes enabled only
  // after this step back.
  click(QStringLiteral("usage-previous-week"));
  EXPECT_EQ(textOf(QStringLiteral("usage-current-week-label")), QStringLiteral("Last Week"));
  // Moving to another week starts a second observation with that week's own date, instead of
  // reusing the first.
  ASSERT_EQ(gateway->observedWeeks.size(), 2u);
  EXPECT_EQ(gateway->observedWeeks[1],
            UsageTime::calendarDate(UsageAggregation::weeksAfter(week, -1)));
  EXPECT_TRUE(item(QStringLiteral("usage-next-week"))->isEnabled());
  click(QStringLiteral("usage-current-week"));
  EXPECT_EQ(textOf(QStringLiteral("usage-current-week-label")), QStringLiteral("This Week"));

  // The capacity section opens the provider settings and closes the dialog, and its week.
  click(QStringLiteral("trevix-code-usage-manage-providers"));
  // The callback ran exactly once; the count started at 0 in SetUp.
  EXPECT_EQ(manage.value(QStringLiteral("opened")).toInt(), 1);
  // The week is let go only when the dialog has closed, which can take longer than the 50ms of the
  // click's settle(). An empty start means no week is selected.
  advance(1s);
  flushEvents();
  EXPECT_FALSE(meter->selectedWeek().start);
}

TEST_F(UsageViewTest, TheResetCountdownTicksEverySecond) {
  const QString qml = QStringLiteral(R"(
      import TrevixPreferences
      AppTheme { UsageResetCountdown { objectName: "countdown"; resetIso8601: "%1" } })")
                          .arg(QString::fromStdString((clock.now() + 90s).toIso8601()));
  // Only the countdown is shown, with no section or scope, so its ticking comes from the component
  // itself.
  QQuickItem* root = show(qml, 200, 40);
  settle();
  // The component's own objectName is needed to reach its ticking property; the text is found
  // under a different name.
  QObject* countdown = findNamed(root, QStringLiteral("countdown"));
  ASSERT_NE(countdown, nullptr);
  // Just under 90s are left after settle(), and started minutes count as whole ones, so this is 2m
  // and not 1m.
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-reset-countdown")), QStringLiteral("2m"));
  EXPECT_TRUE(countdown->property("ticking").toBool());
  // This leaves about 59s, which still rounds up to 1m. Advancing 30s or less would depend on the
  // 50ms from settle().
  advance(31s);
  flushEvents();
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-reset-countdown")), QStringLiteral("1m"));
  // Now 91s have passed since the start, so the reset is about a second ago and the text stops at
  // 0m instead of going negative.
  advance(60s);
  flushEvents();
  // Past the reset it shows 0m and keeps refreshing.
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-reset-countdown")), QStringLiteral("0m"));
  EXPECT_TRUE(countdown->property("ticking").toBool());
}

TEST_F(UsageViewTest, ATicketsFooterCountsUpWhileItWorks) {
  // Taken before the view is shown, so the 50ms from settle() come on top: about 5.05s have
  // passed, and elapsed time rounds down to 5s, unlike the reset countdown.
  const qint64 started = (clock.now() - 5s).millisecondsSinceEpoch();
  const QString qml = QStringLiteral(R"(
      import TrevixPreferences
      AppTheme {
        UsageTicketFooter {
          objectName: "footer"
          width: 300
          footer: ({ agentBackend: "codex", isActive: true, activeStartedAtMs: %1,
                     summary: { totalTokens: 1000000, turnCount: 1 } })
        }
      })")
                          .arg(started);
  QQuickItem* root = show(qml, 320, 40);
  settle();
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-ticket-footer-usage")),
            QStringLiteral("1.0M \u00b7 1.49%"));
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-ticket-footer-time")),
            QStringLiteral("0m 5s"));
  // One more second gives about 6.05s. The footer's data is untouched, so the new text can only
  // come from the clock.
  advance(1s);
  flushEvents();
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-ticket-footer-time")),
            QStringLiteral("0m 6s"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-backend-mark-codex")));

  // Finished: its stored working time, and no clock.
  QObject* footer = findNamed(root, QStringLiteral("footer"));
  // The whole map is replaced, so activeStartedAtMs is gone and the time has to come from
  // workingDurationMillis: 42000 ms is 0m 42s.
  footer->setProperty("footer", QVariantMap{{QStringLiteral("agentBackend"), QStringLiteral("codex")},
                                            {QStringLiteral("isActive"), false},
                                            {QStringLiteral("summary"),
                                             QVariantMap{{QStringLiteral("totalTokens"), 5000},
                                                         {QStringLiteral("workingDurationMillis"),
                                                          42000}}}});
  settle();
  // A finished ticket's time cannot change any more, so the footer must stop its ticking.
  EXPECT_FALSE(footer->property("ticking").toBool());
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-ticket-footer-time")),
            QStringLiteral("0m 42s"));
  // 5000 tokens are a 200th of the million above, and 1.49% / 200 is about 0.007%. That is too
  // small for two decimals, so a limit is shown instead of 0.00%.
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-ticket-footer-usage")),
            QStringLiteral("5.0K \u00b7 <0.01%"));

  // Starting: no usage and no backend yet, a spinner.
  footer->setProperty("footer", QVariantMap{{QStringLiteral("isActive"), true},
                                            {QStringLiteral("activeStartedAtMs"),
                                             static_cast<qlonglong>(clock.now().millisecondsSinceEpoch())}});
  settle();
  // The ticket is active as in the first case; the missing backend and summary are what select the
  // starting state. Its text takes the place of the usage figures in the same item.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-usage-ticket-footer-starting")));
  EXPECT_EQ(textOf(QStringLiteral("trevix-code-usage-ticket-footer-usage")),
            QStringLiteral("Starting\u2026"));
}

}  // namespace usage_views_test
}  // namespace trevix::test
