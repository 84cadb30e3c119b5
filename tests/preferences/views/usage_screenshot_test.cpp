/*
 * Puts the usage views into fixed, made-up states in exposed windows and hands each one to grab()
 * under its own name; the tests assert nothing themselves. Data goes in through the fixture's
 * fakes, the views react, and the picture is taken once events have settled. Without the xcb
 * platform the tests are skipped.
 */
#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_time.h"
#include "preferences/views/usage_view_fixture.h"

#include <QtGui/QGuiApplication>

#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(TrevixPreferencesPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSignInPlugin)

namespace trevix::test {
namespace usage_screenshot_test {

// Pictures of the usage button, the weekly usage dialog and a ticket card's footer on a real
// window system, for a person to look at.
class UsageScreenshotTest : public UsageViewTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here, so the fixture's own SetUp and the test body do not run.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    UsageViewTest::SetUp();
  }
};

TEST_F(UsageScreenshotTest, TheButtonWithoutAHostAndWithTwoBackends) {
  showSection(false, 300, 120, /*exposed=*/true);
  grab(QStringLiteral("usage-button-no-host"));
  hostWithCodex(35, /*claudeEnabled=*/true);
  grab(QStringLiteral("usage-button-two-backends"));
}

TEST_F(UsageScreenshotTest, TheWeeklyDialogWithAWeekOfUsage) {
  hostWithCodex(62, /*claudeEnabled=*/true);
  showSection(true, 480, 900, /*exposed=*/true);
  click(QStringLiteral("trevix-code-open-usage"));
  const Instant week = UsageAggregation::weekStart(clock.now());
  Value days = Value::object();
  for (int offset = 0; offset < 5; ++offset) {
    // Midday rather than midnight, so an hour gained or lost at a clock change cannot move the
    // date to a neighbouring day.
    const std::string date = UsageTime::calendarDate(UsageAggregation::weeksAfter(week, 0) +
                                                     std::chrono::hours(24 * offset + 12));
    // The days rise from 40'000 to 200'000 tokens and add up to the 600'000 in the week's totals
    // below. Codex has three quarters of each day.
    days[date] = Value{{"totals", {{"tokens", 40'000 * (offset + 1)}}},
                       {"byBackend", {{"codex", {{"tokens", 30'000 * (offset + 1)}}}}}};
  }
  // The click above must come first: opening the dialog is what makes the gateway observe a week,
  // and back() is that newest one.
  gateway->weeks.back()->add(RivuUsagePeriodSnapshot::fromMap(
      Value{{"timeZone", "UTC"},
            {"totals", {{"tokens", 600'000}, {"workingMillis", 9'300'000}, {"messages", 14},
                        {"ticketsCompleted", 3}}},
            {"days", days}}));
  settle();
  grab(QStringLiteral("usage-weekly-dialog"));
}

TEST_F(UsageScreenshotTest, ACardFooterWhileTheTicketWorks) {
  const QString qml = QStringLiteral(R"(
      import TrevixPreferences
      AppTheme {
        Rectangle { anchors.fill: parent; color: AppTheme.palette.surface }
        StringResolverScope {
          anchors.fill: parent
          UsageTicketFooter {
            x: 12; width: 296
            footer: ({ agentBackend: "claude", isActive: true, activeStartedAtMs: %1,
                       summary: { totalTokens: 1250000, turnCount: 3 } })
          }
        }
      })")
                          .arg((clock.now() - std::chrono::minutes(75)).millisecondsSinceEpoch());
  showExposed(qml, 320, 48);
  settle();
  grab(QStringLiteral("usage-ticket-footer"));
}

}  // namespace usage_screenshot_test
}  // namespace trevix::test
