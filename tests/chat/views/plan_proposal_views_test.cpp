/*
 * Drives the plan proposal card and its editor sheet in a timeline bound to a chat provider, with
 * a scripted gateway behind the provider. SetUp binds a project, feeds a conversation and a page
 * with one proposal through the gateway's controllers, then connects model and binding and shows
 * the QML. The tests press items found by object name, or call the editor and model directly, and
 * read the gateway's journal and proposalSaves to see what arrived. They steer the views the other
 * way by editing the journal and refreshing, or by completing a save's outcome. Time moves through
 * advance(), which lets a test check both sides of a delay.
 */
#include "chat/views/conversation_timeline_binding.h"

#include "base/log.h"
#include "base/value.h"
#include "chat/views/conversation_timeline_model.h"
#include "chat/views/proposal_editor_view.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "shell/texts/app_string_resolver.h"
#include "support/chat_provider_fixture.h"
#include "support/quick_fixture.h"

#include <QtCore/QPointer>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

// The TrevixChat plugin is imported once for this executable, by the timeline view test.

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Its id is part of the item names the tests look up and is the key they use in the gateway's
// journal. The single mutation is index 0 in the editor calls, and its "normal" worker model makes
// a later switch to "complex" a real change.
RivuPlanProposal viewProposal() {
  return RivuPlanProposal{
      .id = "proposal-1",
      .conversationId = "project-p1",
      .summary = "One ticket",
      .mutations = {RivuPlanMutation{
          .id = "m1",
          .kind = RivuPlanMutationKind::createTicket,
          .data = std::make_shared<const Value>(
              Value{{"title", "Add a cart"}, {"description", "Soon"}, {"workerModel", "normal"}})}},
      .createdAtIso8601 = "2026-01-01T10:00:00Z",
      .updatedAtIso8601 = "2026-01-01T10:00:00Z"};
}

// A proposal in the Main Chat of a chat provider over the scripted gateway, shown by the timeline.
class PlanProposalViewsTest : public test::QuickFixture {
 protected:
  PlanProposalViewsTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  void SetUp() override {
    // The project has to be listed under the id that bindProject is given below.
    projects->list = {RivuProject{.id = "p1", .name = "Shop"}};
    provider = ChatProviderImpl::create(
        true, context, gateway,
        {.clock = &clock, .log = &log, .clientCache = RivuClientCache::create(preferences)});
    test::runTask(provider->bindProject("p1"));
    flushEvents();
    // Binding the project and flushing events come first, because the gateway must already hold a
    // conversation and a page request here: back() on an empty container is undefined.
    gateway->conversations.back().controller->add(
        std::optional(RivuConversation{.id = "project-p1", .projectId = "p1"}));
    gateway->latestPages.back().controller->add(RivuConversationFeedPage{
        .entries = {ConversationState::feedEntryForProposal(viewProposal())},
        .isLoaded = true,
        .isConnected = true});
    flushEvents();
    model = new ConversationTimelineModel(
        clock, resolver, &log, ConversationTimelineBinding::actionsFor(provider), engine.get());
    // The binding takes the model by reference, so the model is created first.
    binding = new ConversationTimelineBinding(provider, *model, std::nullopt, engine.get());
    engine->rootContext()->setContextProperty(QStringLiteral("timelineModel"), model);
    // The tests reach the editor through this signal. The model is sender and context at once, so
    // the connection ends with it.
    QObject::connect(
        model, &ConversationTimelineModel::proposalEditorRequested, model,
        [this](QObject* opened) { editor = qobject_cast<ProposalEditorView*>(opened); });
    services->setAnimationsDisabled(true);
    show(QStringLiteral(R"(
      import TrevixChat
      AppTheme {
        palette: Quilm.lightPalette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        ConversationTimeline { anchors.fill: parent; timeline: timelineModel }
      })"),
         480, 720);
    advance(100ms);
  }
  // Runs before the fixture's members are destroyed, so the provider is disposed while its
  // gateway, context and preferences still exist.
  void TearDown() override { provider->dispose(); }

  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(window()->contentItem(), name));
  }
  // False both for an item that doesn't exist and for one that is hidden, by itself or by a
  // parent. A false result therefore doesn't tell the two apart.
  bool shows(const QString& name) const {
    QQuickItem* item = named(name);
    return item && item->isVisible();
  }
  // Clicks the item's centre, mapped to scene coordinates: an item 100 by 40 is hit at its own
  // (50, 20). The ASSERT ends only this helper, so after a missing item the test goes on with the
  // failure recorded.
  void press(const QString& name) {
    QQuickItem* item = named(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    mouse(QEvent::MouseButtonPress, centre.toPoint());
    mouse(QEvent::MouseButtonRelease, centre.toPoint());
    advance(50ms);
  }
  // Called after the journal has changed and before the card is checked again.
  void refresh() {
    binding->refresh();
    advance(50ms);
  }

  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<const StringResolver> resolver = std::make_shared<AppStringResolver>();
  std::shared_ptr<test::ChatTestPreferences> preferences =
      std::make_shared<test::ChatTestPreferences>();
  std::shared_ptr<test::ChatTestProjects> projects = std::make_shared<test::ChatTestProjects>();
  // Built from projects, which must stay declared above it. SetUp fills the list afterwards
  // through the same shared object.
  std::shared_ptr<ChatContext> context = std::make_shared<ChatContextAdapter>(
      ChatContextAdapter::Parts{.accountId = "account-1",
                                .projects = projects,
                                .tickets = std::make_shared<test::ChatTestTickets>(),
                                .sketches = std::make_shared<test::ChatTestSketches>(),
                                .agents = std::make_shared<test::ChatTestAgents>(),
                                .changes = std::make_shared<Listenable>()});
  std::shared_ptr<test::ScriptedChatGateway> gateway =
      std::make_shared<test::ScriptedChatGateway>();
  std::shared_ptr<ChatProviderImpl> provider;
  ConversationTimelineModel* model = nullptr;
  ConversationTimelineBinding* binding = nullptr;
  // Null until the model emits proposalEditorRequested, so tests assert on it after pressing edit.
  // It is a plain pointer that isn't reset when the sheet closes; use it only while the sheet is
  // open.
  ProposalEditorView* editor = nullptr;
};

TEST_F(PlanProposalViewsTest, TheCardActsFailsRetriesAndLosesItsActionsWhenSignedOut) {
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-plan-proposal-proposal-1")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-plan-proposal-actions")));
  grab(QStringLiteral("plan-proposal-card-open"));

  press(QStringLiteral("trevix-code-add-proposal-to-queue"));
  // Asserted first because at() on the next line throws for a missing key.
  ASSERT_EQ(gateway->journal.count("proposal-1"), 1U);
  EXPECT_EQ(gateway->journal.at("proposal-1").approvalMode, RivuPlanProposalApprovalMode::queue);
  refresh();
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-plan-proposal-actions")));
  EXPECT_EQ(named(QStringLiteral("trevix-code-plan-proposal-status"))->property("text").toString(),
            QStringLiteral("Added to queue"));

  // The journal's action failed: the proposal is open again, with its error and a retry.
  gateway->journal.at("proposal-1").failure = RivuFailure::unavailable;
  refresh();
  ASSERT_TRUE(shows(QStringLiteral("trevix-code-plan-proposal-error-proposal-1")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-plan-proposal-retry")));
  // The retry press names no mode, so the checks below require that the failure is cleared and the
  // queue mode chosen earlier is kept.
  press(QStringLiteral("trevix-code-plan-proposal-retry"));
  EXPECT_FALSE(gateway->journal.at("proposal-1").failure);
  EXPECT_EQ(gateway->journal.at("proposal-1").approvalMode, RivuPlanProposalApprovalMode::queue);

  // Signed out while the timeline shows: the card stays, without actions or errors.
  gateway->journal.clear();
  gateway->proposalJournalGone = true;
  refresh();
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-plan-proposal-proposal-1")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-plan-proposal-actions")));
  EXPECT_FALSE(shows(QStringLiteral("trevix-code-plan-proposal-retry")));
  // The card has no buttons left to press, so the action is sent straight to the model. The
  // journal was emptied above, so an entry in it now could only come from this call.
  model->proposalAction(QStringLiteral("proposal-1"), QStringLiteral("plan"));
  EXPECT_TRUE(gateway->journal.empty());
}

TEST_F(PlanProposalViewsTest, TheEditorSavesAfterTypingAndRefusesDismissalMeanwhile) {
  press(QStringLiteral("trevix-code-edit-plan-proposal"));
  advance(300ms);
  ASSERT_NE(editor, nullptr);
  QQuickItem* sheet = named(QStringLiteral("trevix-code-plan-proposal-editor"));
  ASSERT_NE(sheet, nullptr);
  // A QPointer turns null when the route is destroyed, which the last check of this test depends
  // on.
  const QPointer<ModalSheetRoute> route = sheet->property("route").value<ModalSheetRoute*>();
  ASSERT_NE(route, nullptr);
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-proposal-title-0")));
  grab(QStringLiteral("plan-proposal-editor"));

  editor->setTitle(0, QStringLiteral("Add a basket"));
  // Brackets the save delay after typing: nothing is saved at 349 ms, and the one further
  // millisecond below brings exactly one save at 350 ms.
  advance(349ms);
  EXPECT_TRUE(gateway->proposalSaves.empty());
  EXPECT_FALSE(route->popAllowed());
  EXPECT_FALSE(route->maybePop());  // refused: closing waits for the save
  advance(1ms);
  ASSERT_EQ(gateway->proposalSaves.size(), 1U);
  EXPECT_EQ((*gateway->proposalSaves[0]->proposal.mutations[0].data)["title"], "Add a basket");
  // The save has been sent but not answered, and that alone must not close the sheet.
  EXPECT_FALSE(route->closing());

  RivuPlanProposal stored = gateway->proposalSaves[0]->proposal;
  stored.updatedAtIso8601 = "2026-01-01T10:05:00Z";
  // Nobody asks for a second pop. Once the save is answered, the one refused earlier has to go
  // through by itself.
  gateway->proposalSaves[0]->outcome.complete(stored);
  advance(300ms);
  // The null test comes first, because the route may already be gone after 300 ms.
  EXPECT_TRUE(!route || route->closing());
}

TEST_F(PlanProposalViewsTest, AFailedSaveShowsItsFooterAndLetsTheEditorGo) {
  press(QStringLiteral("trevix-code-edit-plan-proposal"));
  advance(300ms);
  ASSERT_NE(editor, nullptr);
  const QPointer<ModalSheetRoute> route = named(QStringLiteral("trevix-code-plan-proposal-editor"))
                                              ->property("route")
                                              .value<ModalSheetRoute*>();
  // Unlike a typed title, this choice is saved without any advance of the clock.
  editor->setWorkerModel(0, QStringLiteral("complex"));
  ASSERT_EQ(gateway->proposalSaves.size(), 1U);
  EXPECT_FALSE(route->popAllowed());
  gateway->proposalSaves[0]->outcome.completeError(
      std::make_exception_ptr(Error("unavailable", "offline")));
  advance(50ms);
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-plan-proposal-save-error")));
  // A failed save no longer holds the sheet, whereas the pending one above did.
  EXPECT_TRUE(route->popAllowed());
  binding->refresh();
  advance(50ms);
  // The card shows the save failure too, without a retry.
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-plan-proposal-error-proposal-1")));
  EXPECT_TRUE(route->maybePop());
  advance(300ms);
  // The editor's last edit is saved once more as it goes.
  EXPECT_EQ(gateway->proposalSaves.size(), 2U);
  // Answers the last save too, so the test doesn't end with one still waiting.
  gateway->proposalSaves[1]->outcome.completeError(
      std::make_exception_ptr(Error("unavailable", "offline")));
  advance(50ms);
}

}  // namespace
}  // namespace trevix
