/*
 * Sets up a scripted state, renders it in an exposed window and saves it with grab under a fixed
 * name. Each fixture reuses the offscreen fixture of the same views and adds one condition:
 * without the xcb platform its tests are skipped. State is written to the shared agents and
 * gateway objects before the view opens, because opening is what reads it. The pictures themselves
 * are not compared with anything here, so a test that passes only says that the steps ran.
 */
#include "preferences/views/agent_preferences_view_fixture.h"

#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

// The QML plugins are imported once for the program, by usage_screenshot_test.cpp.

namespace trevix::test {
namespace agent_preferences_screenshot_test {

// Pictures of the settings sheet's agent section, the composer's AI mode button and its sheet on a
// real window system, for a person to look at.
class AgentPreferencesScreenshotTest : public AgentPreferencesViewTest {
 protected:
  // The skip returns from SetUp before the base fixture prepares anything, and gtest then leaves
  // the test body out. The destructor still runs, which works because section is null until a view
  // has been opened.
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    AgentPreferencesViewTest::SetUp();
  }
};

TEST_F(AgentPreferencesScreenshotTest, TheAgentSectionInBothThemes) {
  // Codex ready with a reserve of 10 %, Claude Rivu not installed and turned off.
  agents->statuses = std::vector{AgentBackendStatus::ready("codex"),
                                 AgentBackendStatus::unavailable("claude")};
  agents->usage["codex"] = AgentBackendUsage{
      .windows = {AgentBackendUsageWindow{"five_hour", 35, false, std::nullopt},
                  AgentBackendUsageWindow{"weekly", 62, false, std::nullopt}},
      .accountCount = {}};
  // The reserve and the switch go into the gateway's stored settings before showSection, which
  // delivers them first and builds the view afterwards.
  gateway->stored.agentBackendReservePercent = 10;
  gateway->stored.claudeBackendEnabled = false;
  showSection(true, false, 460, 560, /*exposed=*/true);
  grab(QStringLiteral("agent-section-light"));
  // showSection overwrites the section pointer and the fixture's destructor closes just the one it
  // finds there, so the light section is closed by hand before the dark one replaces it.
  section->close();
  section = nullptr;
  showSection(true, true, 460, 560, /*exposed=*/true);
  grab(QStringLiteral("agent-section-dark"));
}

class ComposerSettingsScreenshotTest : public ComposerSettingsSheetTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    ComposerSettingsSheetTest::SetUp();
  }
};

TEST_F(ComposerSettingsScreenshotTest, TheAiModeSheetWithFastModeOffAndOn) {
  // A host, Claude Rivu drawing on its reserve while Codex was asked for.
  agents->availableHosts = std::vector{RivuHostIdentity{.id = "h1"}};
  // The requested backend differs from the current one, and the current one is on its reserve with
  // 6 % left, so the sheet has both its notice about the running backend and its reserve warning
  // to draw.
  agents->eligible = {"claude"};
  agents->requestedForConversation = "codex";
  agents->currentForConversation = "claude";
  agents->usingReserve = {"claude"};
  agents->usage["claude"] = AgentBackendUsage{.windows = {{.id = "w", .remainingPercent = 6.0}}};
  openSheet(3, false, /*exposed=*/true);
  grab(QStringLiteral("composer-settings-sheet-light"));
  click(QStringLiteral("trevix-code-fast-mode"));
  // click has already settled for 50 ms; this and the next settle bring the clock 400 ms past the
  // press before the second picture.
  advance(300ms);
  settle();
  grab(QStringLiteral("composer-settings-sheet-fast-light"));
}

TEST_F(ComposerSettingsScreenshotTest, TheAiModeSheetAtTheFastestStopInTheDarkTheme) {
  agents->availableHosts = std::vector{RivuHostIdentity{.id = "h1"}};
  openSheet(0, true, /*exposed=*/true);
  grab(QStringLiteral("composer-settings-sheet-fastest-dark"));
}

class TicketWorkProfileScreenshotTest : public TicketWorkProfileSheetTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    TicketWorkProfileSheetTest::SetUp();
  }
};

TEST_F(TicketWorkProfileScreenshotTest, TheTicketWorkProfileByTierWithASavedChoice) {
  openProfile(/*exposed=*/true);
  ASSERT_NE(sheet, nullptr);
  sheet->selectView(QStringLiteral("ticketComplexity"));
  sheet->choose(QStringLiteral("complex"),
                QVariantMap{{QStringLiteral("model"), QStringLiteral("gpt-5.6-terra")},
                            {QStringLiteral("reasoning"), QStringLiteral("xhigh")}});
  // The choice is saved through the gateway; settling lets the answer reach the cards, so the
  // picture has the saved model and not the default.
  settle();
  grab(QStringLiteral("ticket-work-profile-sheet"));
}

TEST_F(AgentPreferencesScreenshotTest, TheAiModeButtonFullAndCompact) {
  const QString qml = QStringLiteral(R"(
      import TrevixPreferences
      AppTheme {
        palette: Quilm.lightPalette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.surface }
        StringResolverScope {
          anchors.fill: parent
          Row {
            x: 12; y: 12
            spacing: 24
            AiModeButton { width: 200; stopKey: "smartest"; fast: true; backend: "claude" }
            AiModeButton { width: 36; stopKey: "balanced"; backend: "codex" }
          }
        }
      })");
  // The row needs 12 + 200 + 24 + 36 = 272 of the 320 points, so both buttons fit side by side.
  // Their widths decide the form: 200 leaves room for the text, 36 does not.
  showExposed(qml, 320, 64);
  settle();
  grab(QStringLiteral("ai-mode-button-full-and-compact"));
}

}  // namespace agent_preferences_screenshot_test
}  // namespace trevix::test
