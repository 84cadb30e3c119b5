// The backend-unavailable card over the account's availability provider: each backend's state,
// usage and switch as the provider says, following its changes, and a switch that writes the
// workspace settings through it.

#include "shell/views/backend_unavailable_card.h"

#include "agents/support/recording_agent_availability_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Puts the card over a recording provider, so a test can set what the provider reports and read
// back the calls the card makes on it.
class BackendUnavailableCardTest : public test::QuickFixture {
 protected:
  BackendUnavailableCardTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  QVariantMap row(int index) const { return card->rows().at(index).toMap(); }

  std::shared_ptr<test::RecordingAgentAvailabilityProvider> agents =
      std::make_shared<test::RecordingAgentAvailabilityProvider>();
  // Each test creates the card itself, after filling in the provider; the fixture does not delete
  // it, and row() must not be called before it is set.
  BackendUnavailableCard* card = nullptr;
};

TEST_F(BackendUnavailableCardTest, ShowsEachBackendsStateUsageAndSwitchAndTurnsOneOn) {
  // Only codex is listed. Claude still gets a row, which reads as not installed and without usage
  // data.
  agents->statuses = std::vector<AgentBackendStatus>{AgentBackendStatus::ready("codex")};
  agents->usage["codex"] =
      AgentBackendUsage{.windows = {{.id = "five_hour", .remainingPercent = 41.6},
                                    {.id = "weekly", .remainingPercent = 3.0, .limited = true}}};
  agents->workspaceSettings.claudeBackendEnabled = false;
  card = new BackendUnavailableCard(agents, std::make_shared<AppStringResolver>(), engine.get());
  // Must come before show(), because the QML below looks the card up by this name.
  engine->rootContext()->setContextProperty(QStringLiteral("testCard"), card);

  // Stops the test here if a row is missing, since row(1) would otherwise read past the end of the
  // list.
  ASSERT_EQ(card->rows().size(), 2);
  EXPECT_EQ(row(0).value(QStringLiteral("name")).toString(), QStringLiteral("Codex"));
  EXPECT_TRUE(row(0).value(QStringLiteral("ready")).toBool());
  EXPECT_EQ(row(0).value(QStringLiteral("status")).toString(), QStringLiteral("Ready"));
  // The percentage is rounded, 41.6 to 42, and the last word follows the limited flag, not the
  // amount left.
  EXPECT_EQ(row(0).value(QStringLiteral("usage")).toStringList(),
            (QStringList{QStringLiteral("5h Limit \u00B7 42% left \u00B7 OK"),
                         QStringLiteral("Weekly Limit \u00B7 3% left \u00B7 limited")}));
  EXPECT_TRUE(row(0).value(QStringLiteral("enabled")).toBool());
  EXPECT_EQ(row(1).value(QStringLiteral("name")).toString(), QStringLiteral("Claude Rivu"));
  EXPECT_EQ(row(1).value(QStringLiteral("status")).toString(), QStringLiteral("Not installed"));
  EXPECT_EQ(row(1).value(QStringLiteral("usage")).toStringList(),
            QStringList{QStringLiteral("No usage data yet")});
  EXPECT_FALSE(row(1).value(QStringLiteral("enabled")).toBool());

  ASSERT_NE(show(QStringLiteral(R"(
      import TrevixShell
      AppTheme {
        palette: Quilm.lightPalette
        BackendUnavailableCard { card: testCard }
      })"),
                 500, 300),
            nullptr);
  // Lets the scene settle before its items are looked up and the toggle is measured.
  advance(100ms);
  auto* toggle = qobject_cast<QQuickItem*>(test::findNamed(
      window()->contentItem(), QStringLiteral("trevix-code-backend-unavailable-enabled-claude")));
  ASSERT_NE(toggle, nullptr);
  ASSERT_NE(test::findNamed(window()->contentItem(),
                            QStringLiteral("trevix-code-backend-unavailable-row-codex")),
            nullptr);
  // The toggle's middle, moved from its own coordinates to those of the scene, where the mouse
  // events are sent.
  const QPoint centre =
      toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint();
  mouse(QEvent::MouseButtonPress, centre);
  mouse(QEvent::MouseButtonRelease, centre);
  advance(100ms);
  // The click has to reach the provider as a write for claude, turning on the switch that started
  // off. Only the latest recorded call is checked, so earlier ones do not matter.
  EXPECT_EQ(agents->calls.back(), "setBackendEnabled(claude,true)");

  // A sign-in elsewhere shows at the provider's next notification.
  agents->statuses->push_back(AgentBackendStatus{"claude", true, false, {}});
  // Changing the list alone tells the card nothing; this call does. No events are processed before
  // the check, so the row must be current as soon as it returns. Claude is now listed, which moves
  // its status from not installed to not connected.
  agents->notifyListeners();
  EXPECT_EQ(row(1).value(QStringLiteral("status")).toString(), QStringLiteral("Not connected"));
}

}  // namespace
}  // namespace trevix
