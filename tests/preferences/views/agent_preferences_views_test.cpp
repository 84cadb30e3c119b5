// The agent preferences views offscreen: each backend row's state (not installed, installing,
// failed, signing in, waiting for a code, ready), the reserve selector dragged and released, a
// backend turned off, the backend-unavailable card, the AI mode button at widths that force its
// compact form, and the AI mode ladder's cards.

#include "preferences/views/agent_preferences_view_fixture.h"

#include "agents/runtimes/ticket_work_catalog.h"
#include "base/async/future.h"
#include "preferences/views/agent_preferences_view_maps.h"
#include "preferences/views/backend_unavailable_view.h"

#include <QtQuick/QQuickWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

// The QML plugins are imported once for the program, by usage_views_test.cpp.

namespace trevix::test {
namespace agent_preferences_views_test {

using Status = AgentBackendStatus;

// Reads a row the way a user would, by its status text and its button's label, and keeps the
// backend calls pending in answers so that the states in between can be checked.
class AgentBackendRowsTest : public AgentPreferencesViewTest {
 protected:
  QString statusOf(const char* backend) {
    return textUnder(QStringLiteral("trevix-code-agent-backend-row-%1").arg(QLatin1String(backend)),
                     QStringLiteral("trevix-code-agent-backend-status-text"));
  }
  // Gives "none" when the button is missing or hidden, otherwise its label with " (disabled)"
  // added when it takes no press, as in "Installing (disabled)". One comparison thus covers
  // presence, text and state.
  QString actionOf(const char* backend) {
    QQuickItem* action =
        item(QStringLiteral("trevix-code-agent-backend-action-%1").arg(QLatin1String(backend)));
    if (!action || !action->isVisible()) return QStringLiteral("none");
    QString label;
    // Goes through the descendants at any depth and keeps the last text that is not empty, so the
    // label is found without knowing how the button is built.
    for (QQuickItem* child : action->findChildren<QQuickItem*>()) {
      const QString text = child->property("text").toString();
      if (!text.isEmpty()) label = text;
    }
    return label + (action->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
  }
  // One entry for each scripted call that still waits, oldest first. A test completes the front
  // one and then pops it.
  std::deque<Completer<std::optional<Status>>> answers;
};

TEST_F(AgentBackendRowsTest, EachRowShowsItsBackendsStateAndItsAction) {
  // Codex is not there at all, while Claude Rivu is present without being signed in; that
  // difference decides between "Not installed" with Install and "Not connected" with Connect.
  agents->statuses = std::vector{Status::unavailable("codex"), Status{"claude", true, false, {}}};
  agents->usage["claude"] = AgentBackendUsage{
      .windows = {AgentBackendUsageWindow{"five_hour", 80, false, std::nullopt}},
      .accountCount = {}};
  // Each call adds a completer and suspends until the test answers it. The future is kept in the
  // coroutine's own frame, so the completer can be popped as soon as it has been completed.
  agents->installScript = [this](std::string) -> QCoro::Task<std::optional<Status>> {
    answers.emplace_back();
    const Future<std::optional<Status>> answer = answers.back().future();
    co_return co_await answer;
  };
  // Install, sign-in and the wait for the code share one script and so one queue. This stays clear
  // because the test answers each call before it expects the next.
  agents->signInScript = agents->installScript;
  agents->waitScript = agents->installScript;
  showSection();
  EXPECT_TRUE(shows(QStringLiteral("host-settings")));
  EXPECT_EQ(statusOf("codex"), QStringLiteral("Not installed"));
  EXPECT_EQ(actionOf("codex"), QStringLiteral("Install"));
  EXPECT_EQ(statusOf("claude"), QStringLiteral("Not connected"));
  EXPECT_EQ(actionOf("claude"), QStringLiteral("Connect"));

  // Installing: its button says so and holds; the other row's press is ignored meanwhile.
  click(QStringLiteral("trevix-code-agent-backend-action-codex"));
  EXPECT_EQ(actionOf("codex"), QStringLiteral("Installing (disabled)"));
  click(QStringLiteral("trevix-code-agent-backend-action-claude"));
  EXPECT_EQ(std::count(agents->calls.begin(), agents->calls.end(), "signInAgentBackend(claude)"),
            0);

  // Failed: the notice says why, the button offers Install again.
  answers.front().complete(Status::unavailable("codex"));
  // A follow-up call adds its completer at the back, so popping the front removes the answered one
  // even if the provider has asked again by then.
  answers.pop_front();
  settle();
  EXPECT_EQ(actionOf("codex"), QStringLiteral("Install"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-agent-backend-install-notice")));
  // The failure is told by the notice alone: the row's own status goes back to what it was before
  // the attempt.
  EXPECT_EQ(textUnder(QStringLiteral("trevix-code-agent-backend-row-codex"),
                      QStringLiteral("trevix-code-agent-backend-status-text")),
            QStringLiteral("Not installed"));

  // Signing in, then waiting for the code: Retry.
  click(QStringLiteral("trevix-code-agent-backend-action-claude"));
  // The sign-in is pending at this point, unanswered in the queue. Unlike an install, it leaves
  // the button usable as Retry.
  EXPECT_EQ(provider().state().busyBackend, "claude");
  EXPECT_EQ(actionOf("claude"), QStringLiteral("Retry"));
  agents->awaitingSignInCode = {"claude"};
  // The sign-in returns without success, but the backend was marked as awaiting a code just
  // before. The provider therefore goes on to wait instead of ending the attempt; with the mark
  // set after this answer it would come too late.
  answers.front().complete(Status{"claude", true, false, {}});
  answers.pop_front();
  settle();
  EXPECT_EQ(provider().state().signInCodeBackend, "claude");
  EXPECT_EQ(actionOf("claude"), QStringLiteral("Retry"));
  // Asserted, not just expected, because the next step takes the front of this queue.
  ASSERT_EQ(answers.size(), 1u);  // the wait for the code

  // Ready: no action, the accent dot.
  agents->awaitingSignInCode.clear();
  answers.front().complete(Status::ready("claude"));
  answers.pop_front();
  settle();
  EXPECT_EQ(statusOf("claude"), QStringLiteral("Ready"));
  EXPECT_EQ(actionOf("claude"), QStringLiteral("none"));
  // Its usage window reads as text, its nested parts resolved.
  const std::function<bool(QQuickItem*)> showsUsage = [&](QQuickItem* item) {
    // The function calls itself for the children, which is why it is a std::function and not an
    // auto lambda. It compares whole texts, so it also proves that the window's name and its 80 %
    // were filled in before display.
    const QString text = item->property("text").toString();
    if (item->isVisible() && text == QStringLiteral("5h Limit: 80% left")) return true;
    const QList<QQuickItem*> children = item->childItems();
    return std::any_of(children.begin(), children.end(), showsUsage);
  };
  EXPECT_TRUE(showsUsage(window()->contentItem()));
  grab(QStringLiteral("agent-section-rows"));
}

TEST_F(AgentBackendRowsTest,
       TheReserveShowsWhileDraggedAndSavesOnReleaseAndTurnsOffWithItsBackend) {
  // Stored before the section opens, so the selector starts from a saved value that lies between
  // its stops.
  gateway->stored.agentBackendReservePercent = 15;
  showSection();
  QQuickItem* codex = item(QStringLiteral("trevix-code-agent-backend-reserve-codex"));
  ASSERT_NE(codex, nullptr);
  // 15 % sits on the stop "10".
  EXPECT_EQ(codex->property("selectedIndex").toInt(), 3);

  QQuickItem* input =
      qobject_cast<QQuickItem*>(findNamed(codex, QStringLiteral("quilm-slider-input")));
  ASSERT_NE(input, nullptr);
  // Turns a fraction of the slider's width into a window point. The stops lie a sixth apart, so
  // 3/6 is the middle of index 3, where the knob starts, and 5/6 is index 5.
  const auto at = [&](double fraction) {
    return input->mapToScene(QPointF(input->width() * fraction, input->height() / 2)).toPoint();
  };
  mouse(QEvent::MouseButtonPress, at(3.0 / 6));
  mouse(QEvent::MouseMove, at(5.0 / 6));
  settle();
  // During the drag the new value is in the provider's state only. The empty update list is the
  // proof that moving the knob does not write.
  EXPECT_EQ(provider().state().reservePercent, 1'030'015);
  EXPECT_TRUE(gateway->updates.empty());
  mouse(QEvent::MouseButtonRelease, at(5.0 / 6));
  settle();
  // Exactly one write for the whole drag; the assertion also guards the index below.
  ASSERT_EQ(gateway->updates.size(), 1u);
  EXPECT_EQ(gateway->updates[0].agentBackendReservePercent, 1'030'015);
  EXPECT_EQ(codex->property("selectedIndex").toInt(), 5);

  // Claude Rivu off: its selector dims and takes no input; its switch still works.
  click(QStringLiteral("trevix-code-agent-backend-enabled-claude"));
  ASSERT_EQ(gateway->updates.size(), 2u);
  EXPECT_EQ(gateway->updates[1].claudeBackendEnabled, false);
  // The same item is checked after switching off and again after switching on, so the row has to
  // be updated in place and not rebuilt by the change.
  QQuickItem* claude = item(QStringLiteral("trevix-code-agent-backend-reserve-claude"));
  EXPECT_FALSE(claude->isEnabled());
  EXPECT_NEAR(claude->opacity(), 0.42, 1e-9);
  click(QStringLiteral("trevix-code-agent-backend-enabled-claude"));
  EXPECT_EQ(gateway->stored.claudeBackendEnabled, true);
  EXPECT_TRUE(claude->isEnabled());

  // Without a host to configure, only the host settings stand.
  item(QStringLiteral("trevix-code-settings-agent-backend"))->setProperty("showsBackends", false);
  settle();
  EXPECT_TRUE(shows(QStringLiteral("host-settings")));
  // The row is expected to be gone from the item tree, which is more than being hidden.
  EXPECT_EQ(item(QStringLiteral("trevix-code-agent-backend-row-codex")), nullptr);
}

TEST_F(AgentPreferencesViewTest, TheBackendUnavailableCardShowsEachBackendAndSwitchesIt) {
  agents->statuses = std::vector{Status{"codex", true, false, {}}, Status::ready("claude")};
  // This card is built on the agents recorder alone, so its switch is fed from the recorder's
  // settings and not from the gateway that the section uses.
  agents->workspaceSettings =
      RivuWorkspaceSettings::fromMap(Value{{"claudeBackendEnabled", false}});
  agents->usage["claude"] = AgentBackendUsage{
      .windows = {AgentBackendUsageWindow{"weekly", 0, true, std::nullopt}}, .accountCount = {}};
  auto* card = new BackendUnavailableView(agents, engine.get());
  engine->rootContext()->setContextProperty(QStringLiteral("testCard"), card);
  show(QStringLiteral(R"(
      import TrevixPreferences
      AppTheme {
        palette: Quilm.lightPalette
        StringResolverScope {
          anchors.fill: parent
          BackendUnavailableCard { x: 12; y: 12; width: parent.width - 24; card: testCard }
        }
      })"),
       420, 320);
  settle();
  EXPECT_EQ(textUnder(QStringLiteral("trevix-code-backend-unavailable-row-codex"),
                      QStringLiteral("trevix-code-agent-backend-status-text")),
            QStringLiteral("Not connected"));
  QQuickItem* claude = item(QStringLiteral("trevix-code-backend-unavailable-enabled-claude"));
  ASSERT_NE(claude, nullptr);
  // Off comes from the settings above. The click must therefore ask for true, and the request
  // lands in the recorder's call log, not in the gateway's updates.
  EXPECT_FALSE(claude->property("value").toBool());
  click(QStringLiteral("trevix-code-backend-unavailable-enabled-claude"));
  EXPECT_EQ(agents->calls.back(), "setBackendEnabled(claude,true)");
  grab(QStringLiteral("backend-unavailable-card"));
}

TEST_F(AgentPreferencesViewTest, TheAiModeButtonCollapsesWhereItsTextDoesNotFit) {
  // The press handler counts in a property of the root item, which lets the test see that the full
  // and the compact form both lead to the same callback.
  QQuickItem* root = show(QStringLiteral(R"(
      import TrevixPreferences
      AppTheme {
        id: testRoot
        palette: Quilm.lightPalette
        property int presses: 0
        StringResolverScope {
          anchors.fill: parent
          AiModeButton {
            id: button
            objectName: "button"
            width: parent.width
            stopKey: "smartest"
            fast: true
            backend: "claude"
            onPressed: function() { testRoot.presses = testRoot.presses + 1 }
          }
        }
      })"),
                          400, 60);
  settle();
  QQuickItem* button = item(QStringLiteral("button"));
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->property("compact").toBool());
  EXPECT_EQ(textUnder(QStringLiteral("button"), QStringLiteral("trevix-code-ai-mode-label")),
            QStringLiteral("Smartest"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-bolt")));
  click(QStringLiteral("trevix-code-ai-mode-full-button"));
  EXPECT_EQ(root->property("presses").toInt(), 1);

  // One point too narrow: the compact button, with the backend's mark; wide enough again: full.
  const double needed = button->property("neededWidth").toDouble();
  // The limit is read from the button because it depends on the measured text. One point less
  // gives the compact form and exactly the needed width the full one, so the limit itself still
  // counts as wide enough.
  button->setWidth(needed - 1);
  settle();
  EXPECT_TRUE(button->property("compact").toBool());
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-compact-button")));
  // The mark is searched under the compact button so that one belonging to the full form cannot
  // satisfy the check.
  EXPECT_TRUE(showsUnder(QStringLiteral("trevix-code-ai-mode-compact-button"),
                         QStringLiteral("trevix-code-backend-mark-claude")));
  click(QStringLiteral("trevix-code-ai-mode-compact-button"));
  EXPECT_EQ(root->property("presses").toInt(), 2);
  button->setWidth(needed);
  settle();
  EXPECT_FALSE(button->property("compact").toBool());

  // An unexpected stop reads as balanced; the warning wins over the mark, and without either the
  // tune icon stands.
  button->setProperty("stopKey", QStringLiteral("ultra"));
  button->setProperty("showsWarning", true);
  button->setWidth(30);
  settle();
  // At a width of 30 the button is compact, yet the label can still be read: textUnder looks at
  // the text property and does not ask whether the item is visible.
  EXPECT_EQ(textUnder(QStringLiteral("button"), QStringLiteral("trevix-code-ai-mode-label")),
            QStringLiteral("Balanced"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-compact-warning")));
  // Warning and backend are taken away together, which leaves the compact button neither a warning
  // nor a mark to draw.
  button->setProperty("showsWarning", false);
  button->setProperty("backend", QString());
  settle();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-compact-tune")));
}

TEST_F(AgentPreferencesViewTest, TheLadderOpensOneStopAtATimeAndReportsItsChoices) {
  // A single stop gets its own assignment and the others stay at their defaults. That is why the
  // reset button is looked for on "smarter" below.
  const RivuTicketWorkProfile profile = RivuTicketWorkProfile().withAssignment(
      RivuWorkTierAssignment{"gpt-5.6-sol", "high"}, "codex", "smarter");
  QVariantList cards;
  for (const std::string& stop : TicketWorkCatalog::aiModeStops()) {
    cards.append(AgentPreferencesViewMaps::workTierCard(
        WorkTierCardRules::aiModeStop(stop, "codex", profile, {}, std::nullopt)));
  }
  engine->rootContext()->setContextProperty(QStringLiteral("testCards"), cards);
  // The handler turns each report into text, "smarter:reset" or stop, model and reasoning. It
  // assigns a new array each time, since changing a var property's array in place would not
  // notify. The cards are a fixed list, so the ladder can report a choice here without its cards
  // changing.
  QQuickItem* root = show(QStringLiteral(R"(
      import TrevixPreferences
      AppTheme {
        id: testRoot
        palette: Quilm.lightPalette
        property var changes: []
        StringResolverScope {
          anchors.fill: parent
          Flickable {
            anchors.fill: parent
            contentHeight: ladder.height
            AiModeLadder {
              id: ladder
              objectName: "ladder"
              width: parent.width
              backend: "codex"
              cards: testCards
              onChanged: function(stop, assignment) {
                testRoot.changes = testRoot.changes.concat([stop + ":" + (assignment
                    ? assignment.model + "/" + assignment.reasoning : "reset")])
              }
            }
          }
        }
      })"),
                          420, 1200);
  settle();
  QQuickItem* ladder = item(QStringLiteral("ladder"));
  ASSERT_NE(ladder, nullptr);
  EXPECT_EQ(ladder->objectName(), QStringLiteral("ladder"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-stop-codex-fastest")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-ai-mode-stop-reasoning-codex-fastest")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-stop-reset-codex-smarter")));

  // The header opens its card; another's moves the opening there; its own closes it.
  click(QStringLiteral("trevix-code-ai-mode-stop-codex-fastest-summary"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-stop-reasoning-codex-fastest")));
  click(QStringLiteral("trevix-code-ai-mode-stop-codex-balanced-summary"));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-ai-mode-stop-reasoning-codex-fastest")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-stop-reasoning-codex-balanced")));
  click(QStringLiteral("trevix-code-ai-mode-stop-codex-balanced-summary"));
  // The ladder keeps the name of the open stop in one property, empty when none is open; this is
  // how opening one card closes another.
  EXPECT_EQ(ladder->property("expandedStop").toString(), QString());

  // A reset reports no assignment; another backend closes every card.
  click(QStringLiteral("trevix-code-ai-mode-stop-reset-codex-smarter"));
  // The list has exactly one entry, so the opening and closing above reported nothing.
  EXPECT_EQ(root->property("changes").toStringList(), QStringList{QStringLiteral("smarter:reset")});
  click(QStringLiteral("trevix-code-ai-mode-stop-codex-faster-summary"));
  EXPECT_EQ(ladder->property("expandedStop").toString(), QStringLiteral("faster"));
  // The cards are still those of Codex; changing the backend property alone must clear the open
  // stop.
  ladder->setProperty("backend", QStringLiteral("claude"));
  EXPECT_EQ(ladder->property("expandedStop").toString(), QString());
}

TEST_F(ComposerSettingsSheetTest, ADragShowsAStopTheReleaseAppliesItAndFastModeAppliesAtOnce) {
  agents->availableHosts = std::vector{RivuHostIdentity{.id = "h1"}};
  // With a host and both backends eligible the backend choice appears. No other backend was
  // requested, so the notice about the running one stays away.
  agents->eligible = {"codex", "claude"};
  openSheet();
  // Opening the sheet is what asks for fresh usage; the test itself never calls for it.
  EXPECT_NE(std::find(agents->calls.begin(), agents->calls.end(), "refreshAgentBackendUsage()"),
            agents->calls.end());
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-model-settings-sheet")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-performance-track")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-conversation-backend-toggle")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-model-settings-no-host")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-model-settings-provider-notice")));
  const QString balanced =
      item(QStringLiteral("trevix-code-model-settings-benefit"))->property("text").toString();

  // Dragging from the centre to the last stop shows it and applies nothing until the release.
  mouse(QEvent::MouseButtonPress, stopPoint(2));
  // The pointer passes over stop 3 on its way to stop 4, so the single call expected after the
  // release also proves that stops in between are not applied.
  mouse(QEvent::MouseMove, stopPoint(3));
  mouse(QEvent::MouseMove, stopPoint(4));
  settle();
  // The sheet's index follows the knob while calls is still empty: the shown stop and the applied
  // one are kept apart until the release.
  EXPECT_EQ(sheet->presetIndex(), 4);
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(item(QStringLiteral("trevix-code-model-settings-benefit"))->property("text").toString(),
            balanced);
  mouse(QEvent::MouseButtonRelease, stopPoint(4));
  settle();
  EXPECT_EQ(calls, std::vector<std::string>{"model(best,standard,max)"});

  click(QStringLiteral("trevix-code-fast-mode"));
  EXPECT_TRUE(sheet->fast());
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-fast-mode-energy")));
  click(QStringLiteral("trevix-code-fast-mode"));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-fast-mode-energy")));
  // Each press of the fast mode switch reports through its own callback, and the model is not sent
  // again with it.
  EXPECT_EQ(calls, (std::vector<std::string>{"model(best,standard,max)", "fast(on)", "fast(off)"}));
}

TEST_F(ComposerSettingsSheetTest, WithoutAHostOnlyTheNoHostNoticeShows) {
  agents->availableHosts = std::vector<RivuHostIdentity>{};
  // The fixture's provider runs "codex", so the conditions for the notice and for the reserve
  // warning are already met. Both stay hidden below because the missing host comes first.
  agents->requestedForConversation = "claude";  // another backend than the one that runs
  agents->usingReserve = {"codex"};
  agents->usage["codex"] = AgentBackendUsage{.windows = {{.id = "w", .remainingPercent = 3.0}}};
  openSheet();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-model-settings-no-host")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-model-settings-provider-notice")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-model-settings-reserve-warning")));

  // A host arrives: the notice about the backend that runs, and its reserve.
  agents->availableHosts = std::vector{RivuHostIdentity{.id = "h1"}};
  // Assigning the recorder's fields tells nobody; the open sheet rereads them only on this call.
  agents->notifyListeners();
  settle();
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-model-settings-no-host")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-model-settings-provider-notice")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-model-settings-reserve-warning")));
}

TEST_F(TicketWorkProfileSheetTest, TheSheetShowsTheSettingsBackendAndForgetsPreviewsOnAnother) {
  gateway->stored.agentBackend = " Claude ";
  openProfile();
  ASSERT_NE(sheet, nullptr);
  // The stored " Claude " has spaces and a capital, and is trimmed and lowercased before it is
  // matched with a backend.
  EXPECT_EQ(sheet->backend(), QStringLiteral("claude"));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-ladder-claude")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-ticket-work-profile-tiers")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-ticket-work-profile-provider-unavailable")));

  // A dragged reasoning shows at once and outlives a change of view, not one of backend.
  const QString before = stopReasoning(0);
  // "fastest" is the stop at index 0, so its card's summary is compared before and after. A
  // preview changes the cards in the sheet and is not a save, which the empty tierWrites confirms
  // further down.
  sheet->previewReasoning(QStringLiteral("fastest"), QStringLiteral("high"));
  const QString previewed = stopReasoning(0);
  EXPECT_NE(previewed, before);
  sheet->selectView(QStringLiteral("ticketComplexity"));
  settle();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-work-tier-claude-simple")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-work-tier-claude-complex")));
  // A tier card never collapses; its header is drawn as it is, not faded as if disabled.
  double shown = 1;
  const QString summary = QStringLiteral("trevix-code-ticket-work-tier-claude-simple-summary");
  // Opacities multiply from parent to child, so a header looks faded when any ancestor is. A
  // parent at 0.42 would give 0.42 here even with the header itself at 1.
  for (const QQuickItem* at = item(summary); at; at = at->parentItem()) shown *= at->opacity();
  EXPECT_DOUBLE_EQ(shown, 1);
  sheet->selectView(QStringLiteral("aiMode"));
  EXPECT_EQ(stopReasoning(0), previewed);
  sheet->selectBackend(QStringLiteral("codex"));
  settle();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ai-mode-ladder-codex")));
  // Previewing, changing the view and changing the backend have all happened by now, and none of
  // them may write.
  EXPECT_TRUE(gateway->tierWrites.empty());

  // The provider rebuilding the sheet does not move the user's backend.
  gateway->stored.agentBackend = "claude";
  // The settings arrive anew and still name Claude, while the user has picked Codex. The stored
  // backend decides only where the sheet starts.
  gateway->deliver();
  settle();
  EXPECT_EQ(sheet->backend(), QStringLiteral("codex"));
}

TEST_F(TicketWorkProfileSheetTest, ATierSavesAtOnceResetsToTheDefaultAndShowsAFailedSave) {
  agents->statuses = std::vector{AgentBackendStatus::ready("codex"),
                                 AgentBackendStatus{"claude", true, false, {}}};
  openProfile();
  ASSERT_NE(sheet, nullptr);
  sheet->selectView(QStringLiteral("ticketComplexity"));
  settle();
  // No reset is offered while the tier is on its default; it appears after the choice is saved and
  // goes away after the reset.
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-ticket-work-tier-reset-codex-complex")));
  // The preview says low and the choice says xhigh. The one write expected below has xhigh, so the
  // preview was neither saved nor mixed into the choice.
  sheet->previewReasoning(QStringLiteral("complex"), QStringLiteral("low"));
  sheet->choose(QStringLiteral("complex"),
                QVariantMap{{QStringLiteral("model"), QStringLiteral("gpt-5.6-terra")},
                            {QStringLiteral("reasoning"), QStringLiteral("xhigh")}});
  settle();
  EXPECT_EQ(gateway->tierWrites, std::vector<std::string>{"codex/complex=gpt-5.6-terra/xhigh"});
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-work-tier-reset-codex-complex")));
  // Tiers are listed as simple, normal, complex, which puts "complex" at index 2.
  const QVariantMap complex = sheet->tierCards().at(2).toMap();
  EXPECT_TRUE(complex.value(QStringLiteral("summary")).toString().contains(QStringLiteral("gpt-5.6-terra")))
      << complex.value(QStringLiteral("summary")).toString().toStdString();
  click(QStringLiteral("trevix-code-ticket-work-tier-reset-codex-complex"));
  EXPECT_EQ(gateway->tierWrites.back(), "codex/complex=default");
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-ticket-work-tier-reset-codex-complex")));

  // Claude is not signed in here: the sheet says so and still edits its tiers.
  sheet->selectBackend(QStringLiteral("claude"));
  settle();
  // Claude is present but not signed in. The notice does not lock the sheet, and the choice made
  // next still reaches the gateway.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-work-profile-provider-unavailable")));
  // From here the gateway throws on tier writes, and the sheet has to turn that error into its own
  // notice.
  gateway->refusesTierWrites = true;
  sheet->choose(QStringLiteral("simple"),
                QVariantMap{{QStringLiteral("model"), QStringLiteral("claude-haiku")},
                            {QStringLiteral("reasoning"), QStringLiteral("low")}});
  settle();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-work-profile-save-error")));
  gateway->refusesTierWrites = false;
  // An invalid QVariant stands for no assignment, so this is a reset. It succeeds, and a
  // successful write takes the earlier error away.
  sheet->choose(QStringLiteral("simple"), QVariant());
  settle();
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-ticket-work-profile-save-error")));
}

TEST_F(TicketWorkProfileSheetTest, AReasoningSliderPressedAndLetGoSavesItsTierOrStop) {
  agents->statuses = std::vector{AgentBackendStatus::ready("codex")};
  openProfile();
  ASSERT_NE(sheet, nullptr);
  // Pressed and let go at the right end of a card's slider, as a person does: the press shows
  // the preview (the sheet rebuilds its cards) and the release saves it.
  const auto pressAndRelease = [&](const QString& selectorName) {
    QQuickItem* selector = item(selectorName);
    // A failed assertion in a lambda leaves the lambda and not the test; the size checks after
    // each call are what stop the test then.
    ASSERT_NE(selector, nullptr) << selectorName.toStdString();
    auto* input = qobject_cast<QQuickItem*>(findNamed(selector, QStringLiteral("quilm-slider-input")));
    ASSERT_NE(input, nullptr);
    // The point is worked out once, before the press. The press makes the sheet rebuild its cards,
    // so the release reuses the point and does not go back to the slider item.
    const QPoint end = input->mapToScene(QPointF(input->width() - 2, input->height() / 2)).toPoint();
    mouse(QEvent::MouseButtonPress, end);
    mouse(QEvent::MouseButtonRelease, end);
    settle();
  };
  sheet->selectView(QStringLiteral("ticketComplexity"));
  settle();
  pressAndRelease(QStringLiteral("trevix-code-ticket-work-tier-reasoning-codex-simple"));
  ASSERT_EQ(gateway->tierWrites.size(), 1u);
  // Only the backend and tier are compared, as the model and the reasoning at the slider's end
  // come from the catalog.
  EXPECT_TRUE(gateway->tierWrites.back().starts_with("codex/simple=")) << gateway->tierWrites.back();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-work-tier-reset-codex-simple")));

  sheet->selectView(QStringLiteral("aiMode"));
  settle();
  // A ladder card shows its slider only while open, so its header is clicked first. Tier cards
  // have theirs on show from the start.
  click(QStringLiteral("trevix-code-ai-mode-stop-codex-balanced-summary"));
  pressAndRelease(QStringLiteral("trevix-code-ai-mode-stop-reasoning-codex-balanced"));
  ASSERT_EQ(gateway->tierWrites.size(), 2u);
  // A stop is saved through the same gateway call as a tier, with the stop's name in the tier's
  // place.
  EXPECT_TRUE(gateway->tierWrites.back().starts_with("codex/balanced=")) << gateway->tierWrites.back();
}

TEST_F(TicketWorkProfileSheetTest, TheModelPickerListsTheHostsModelsAndReportsTheChosenOne) {
  auto capabilities = std::make_shared<RivuHostCapabilities>();
  capabilities->availableModelsByBackend["codex"] = {
      RivuModelOption{.id = "gpt-5.6-terra", .displayName = "Terra"},
      RivuModelOption{.id = "gpt-5.6-sol", .displayName = "Sol"}};
  // Only Codex has models listed; Claude is marked as having no loadable catalog, which is a
  // different case from a host that lists none.
  capabilities->modelCatalogUnavailableBackends = {"claude"};
  agents->connectedHosts = std::vector{RivuHostIdentity{.id = "h1", .capabilities = capabilities}};
  openProfile();
  ASSERT_NE(sheet, nullptr);
  // Asked directly first: the picker's data has both models of the host, with the id passed in as
  // the selected one.
  const QVariantMap picker = sheet->modelPicker(QStringLiteral("gpt-5.6-sol"));
  EXPECT_EQ(picker.value(QStringLiteral("options")).toList().size(), 2);
  EXPECT_EQ(picker.value(QStringLiteral("selectedId")).toString(), QStringLiteral("gpt-5.6-sol"));

  sheet->selectView(QStringLiteral("ticketComplexity"));
  settle();
  click(QStringLiteral("trevix-code-ticket-work-tier-model-codex-normal"));
  // The picker is a sheet of its own; the clock moves on once for its opening and again after the
  // pick.
  advance(500ms);
  settle();
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-ticket-work-model-picker")));
  click(QStringLiteral("trevix-code-ticket-work-model-picker-gpt-5.6-sol"));
  advance(500ms);
  settle();
  ASSERT_EQ(gateway->tierWrites.size(), 1u);
  // The user picked a model and no reasoning. The trailing slash shows that the sheet put a
  // reasoning level in for the write.
  EXPECT_THAT(gateway->tierWrites.front(), ::testing::StartsWith("codex/normal=gpt-5.6-sol/"));

  // The host could not load Claude's catalog: the picker says so.
  sheet->selectBackend(QStringLiteral("claude"));
  EXPECT_TRUE(sheet->modelPicker(QString()).value(QStringLiteral("options")).toList().isEmpty());
  // The message is held as an unresolved text value in the map, so it needs a resolver before it
  // can be compared.
  EXPECT_THAT(sheet->modelPicker(QString())
                  .value(QStringLiteral("emptyText"))
                  .value<StringValue>()
                  .resolve(AppStringResolver()),
              ::testing::StartsWith("Trevix could not load"));
}

TEST_F(AgentPreferencesViewTest, TheComplexitySliderReportsEachTierTheKnobPasses) {
  // The field is a plain object fixed at the tier "simple", index 0. The callback only collects
  // names, so the slider gets no new field back while it is dragged.
  QQuickItem* root = show(QStringLiteral(R"(
      import TrevixPreferences
      AppTheme {
        id: testRoot
        palette: Quilm.lightPalette
        property var tiers: []
        StringResolverScope {
          anchors.fill: parent
          TicketWorkerProfileField {
            x: 10; y: 10
            width: 380
            field: ({ tier: "simple", tierIndex: 0, showsHeader: true,
                      dispatchLines: [{ key: "trevix-code-ticket-work-tier-dispatch-codex",
                                        text: "Codex · gpt-5.6-luna · Low reasoning" }] })
            backend: "codex"
            showsBackendChoice: true
            tierChangedAction: function(tier) { testRoot.tiers = testRoot.tiers.concat([tier]) }
          }
        }
      })"),
                          420, 300);
  settle();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-complexity-slider")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-ticket-work-tier-dispatch-codex")));
  // The backend choice names its segments for accessibility from their text values.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-conversation-backend-toggle")));
  // A binding that fails in QML gives a warning and does not stop the test, so the warnings are
  // checked explicitly.
  EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join(QLatin1Char('\n')).toStdString();
  QQuickItem* input = item(QStringLiteral("trevix-code-performance-control-input"));
  ASSERT_NE(input, nullptr);
  const auto at = [&](double fraction) {
    // Keeps both ends inside the input: with a width of 300, fraction 0 becomes 1 and fraction 1
    // becomes 299.
    return input->mapToScene(QPointF(std::clamp(input->width() * fraction, 1.0, input->width() - 1),
                                     input->height() / 2))
        .toPoint();
  };
  mouse(QEvent::MouseButtonPress, at(0));
  mouse(QEvent::MouseMove, at(0.5));
  mouse(QEvent::MouseMove, at(1));
  mouse(QEvent::MouseButtonRelease, at(1));
  settle();
  // The press lands on "simple", the current tier, and is not reported. The moves to the middle
  // and the end report one tier each, and the release adds nothing.
  EXPECT_EQ(root->property("tiers").toStringList(),
            (QStringList{QStringLiteral("normal"), QStringLiteral("complex")}));
}

TEST_F(AgentPreferencesViewTest, TheInspectionsPresetSheetOpensAtItsStopAndAppliesNothing) {
  // This sheet takes plain property values instead of a view object with callbacks, so the test
  // creates no provider for it.
  show(QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixPreferences
      AppTheme {
        palette: Quilm.lightPalette
        StringResolverScope {
          anchors.fill: parent
          C.StackView {
            anchors.fill: parent
            initialItem: Item {
              id: host
              objectName: "host"
              function openSheet() {
                return ModalSheet.open(host, sheetComponent,
                                       { useRootNavigator: true, barrierColor: "#99000000",
                                         properties: { model: "best", reasoningEffort: "max",
                                                       selectedStopIndex: 4, fastMode: false } },
                                       function() {})
              }
              Component { id: sheetComponent; ComposerPresetSettingsSheet {} }
            }
          }
        }
      })"),
       420, 800);
  QMetaObject::invokeMethod(item(QStringLiteral("host")), "openSheet");
  advance(500ms);
  settle();
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-composer-settings-sheet")));
  // The control's index must be the one passed in at opening, 4, and not a default of the sheet.
  EXPECT_EQ(item(QStringLiteral("trevix-code-performance-control"))->property("selectedIndex").toInt(),
            4);
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-conversation-backend-toggle")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-model-settings-no-host")));
  // Operable: fast mode turns on in the sheet only.
  click(QStringLiteral("trevix-code-fast-mode"));
  // The sheet was opened with fastMode false and no handler to report to, so what turns on here is
  // its own state.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-fast-mode-energy")));
}

}  // namespace agent_preferences_views_test
}  // namespace trevix::test
