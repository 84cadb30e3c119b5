// The Work tab on the embedded backend, as the program composes it: the workspace of a signed-in
// account shows the selected project's ticket board, and a ticket queued from its card shows in
// the queue at once, predicted, then as the job the backend made; without the organization's
// consent to automatic merging a start asks for it first. The chat pane beside it sends from its
// composer and adds a proposal to the plan. The usage button at the bottom of the left pane opens
// the weekly usage dialog, and the backend folds a turn's usage into the queued ticket's card and
// the week.

#include "program_window_fixture.h"

#include "agents/usage/usage_time.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_reference.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_workspace_proposals.h"
#include "shell/adapters/foundation_work_policy_controller.h"
#include "shell/features/agent_session_provider.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/launch/work_defaults_guard.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/views/ticket_board_view.h"
#include "tickets/views/ticket_card_list_model.h"

#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)
Q_IMPORT_QML_PLUGIN(TrevixPreferencesPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSignInPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;

class WorkTabEndToEndTest : public test::ProgramWindowTest {
 protected:
  TicketBoardView* board() const {
    QObject* work = workspace() ? workspace()->workScope() : nullptr;
    return work ? qobject_cast<TicketBoardView*>(work->property("board").value<QObject*>())
                : nullptr;
  }
  std::vector<std::string> queuedKeys() const {
    std::vector<std::string> keys;
    for (const QString& key : board()->cardKeys(RivuTicketBoardSection::queued)) {
      keys.push_back(key.toStdString());
    }
    return keys;
  }
  // The project's conversation feeds as the backend keeps them: scope, "entries", id, entry.
  Value feeds() const {
    const std::string path =
        contract::backendPath({"conversation_feed", "personal-" + accountId, projectId});
    return toValue(
        server->realtime()->get(RealtimeReference(path), RealtimeCaller::backend()).stored);
  }
};

TEST_F(WorkTabEndToEndTest, TheWorkTabShowsTheSelectedProjectsBoardAndAQueuedTicketConfirmed) {
  aliceWithAPlannedTicket();
  showProject();

  // The Work tab holds the board of the selected project, with its planned ticket.
  const QString card =
      QStringLiteral("trevix-code-ticket-%1").arg(QString::fromStdString(ticketId));
  ASSERT_TRUE(waitFor([&] { return shown(card); }));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-tickets-scope")));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-work-board")));
  ASSERT_NE(board(), nullptr);
  EXPECT_EQ(board()->projectId().toStdString(), projectId);
  EXPECT_TRUE(board()->paneShown());
  advance(500ms);
  grab(QStringLiteral("work-tab-board"));

  // Queued from its card: in the queue first as a predicted job, then as the backend's job.
  std::vector<std::vector<std::string>> queues;
  TicketCardListModel& rows = board()->rowModel();
  QObject::connect(&rows, &TicketCardListModel::structureChanged, &rows, [&] {
    std::vector<std::string> keys = queuedKeys();
    if (!keys.empty() && (queues.empty() || keys != queues.back()))
      queues.push_back(std::move(keys));
  });
  board()->act(card, QStringLiteral("queue"));
  auto tickets =
      std::dynamic_pointer_cast<TicketActionsProviderImpl>(bindings->features()->tickets());
  ASSERT_NE(tickets, nullptr);
  ASSERT_TRUE(waitFor([&] {
    const std::vector<std::string> keys = queuedKeys();
    return tickets->predictedState().pendingCount() == 0 && keys.size() == 1 &&
           keys[0].find("job-predicted-") == std::string::npos;
  }));
  ASSERT_FALSE(queues.empty());
  ASSERT_EQ(queues.front().size(), 1u);
  EXPECT_NE(queues.front()[0].find("job-predicted-"), std::string::npos) << queues.front()[0];
  const std::vector<RivuJob> jobs = tickets->selectedProjectJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ticketId, ticketId);
  EXPECT_TRUE(shown(QString::fromStdString(queuedKeys()[0])));
  EXPECT_FALSE(shown(card));
}

// The organization has not allowed automatic merging yet: a start from the board asks first and
// sends nothing until the user allows it.
TEST_F(WorkTabEndToEndTest, ABoardStartWithoutConsentAsksForItAndSendsNothingUntilGiven) {
  aliceWithAPlannedTicket(false);
  showProject();
  const QString card =
      QStringLiteral("trevix-code-ticket-%1").arg(QString::fromStdString(ticketId));
  ASSERT_TRUE(waitFor([&] { return shown(card); }));
  auto tickets =
      std::dynamic_pointer_cast<TicketActionsProviderImpl>(bindings->features()->tickets());
  ASSERT_NE(tickets, nullptr);
  const auto policy = [&] {
    const auto controller =
        std::dynamic_pointer_cast<FoundationWorkPolicyController>(bindings->agents()->workPolicy());
    return controller ? controller->policy() : std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return policy().has_value(); }));
  const QString allow = QString::fromLatin1(MergeConsentTexts::kAllowKey);
  const QString notNow = QString::fromLatin1(MergeConsentTexts::kNotNowKey);

  // Not now: nothing reaches the backend and the ticket stays planned.
  board()->act(card, QStringLiteral("startNow"));
  ASSERT_TRUE(waitFor([&] { return shown(notNow); }));
  EXPECT_TRUE(showsText(window()->contentItem(), QString::fromLatin1(MergeConsentTexts::kTitle)));
  advance(1s);  // the sheet has come up
  press(notNow);
  ASSERT_TRUE(waitFor([&] { return !shown(notNow); }));
  advance(1s);
  EXPECT_TRUE(tickets->selectedProjectJobs().empty());
  EXPECT_FALSE(policy()->hasCurrentAutomaticMergeConsent());
  EXPECT_TRUE(waitFor([&] { return shown(card); }));

  // Allowed: the consent is the user's, then the start goes out.
  board()->act(card, QStringLiteral("startNow"));
  ASSERT_TRUE(waitFor([&] { return shown(allow); }));
  advance(1s);  // the sheet has come up
  press(allow);
  ASSERT_TRUE(waitFor([&] { return tickets->selectedProjectJobs().size() == 1; }));
  EXPECT_EQ(tickets->selectedProjectJobs()[0].ticketId, ticketId);
  EXPECT_TRUE(policy()->hasCurrentAutomaticMergeConsent());
}

TEST_F(WorkTabEndToEndTest, TheUsageButtonTheWeeklyDialogAndAQueuedTicketsCardShowItsUsage) {
  aliceWithAPlannedTicket();
  showProject();
  // A new account without a host: the usage button says so at the bottom of the left pane.
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-open-usage")); }));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-usage-no-host")));

  const QString card =
      QStringLiteral("trevix-code-ticket-%1").arg(QString::fromStdString(ticketId));
  ASSERT_TRUE(waitFor([&] { return shown(card); }));
  board()->act(card, QStringLiteral("queue"));
  auto tickets =
      std::dynamic_pointer_cast<TicketActionsProviderImpl>(bindings->features()->tickets());
  ASSERT_TRUE(waitFor([&] {
    const std::vector<std::string> keys = queuedKeys();
    return keys.size() == 1 && keys[0].find("job-predicted-") == std::string::npos;
  }));
  const std::string runId = tickets->selectedProjectJobs().at(0).id;

  // A worker turn of the ticket's run, as the host's usage meter writes it.
  RivuUsageRecord record;
  record.id = "worker%3A%3Aturn-1";
  record.threadId = "worker";
  record.turnId = "turn-1";
  record.projectId = projectId;
  record.organizationId = organizationId;
  record.ticketId = ticketId;
  record.jobId = runId;
  record.role = "worker";
  record.backend = "codex";
  record.inputTokens = 1200;
  record.outputTokens = 300;
  record.totalTokens = 1500;
  record.ticketTokens = 1500;
  record.startedAtIso8601 = (clock.now() - 2min).toIso8601();
  record.completedAtIso8601 = clock.now().toIso8601();
  record.completionCalendarDate = UsageTime::calendarDate(clock.now());
  record.workingDurationMillis = 120'000;
  record.dailyWorkingTime = {{record.completionCalendarDate, 120'000}};
  record.tokenUsageIsFinal = true;
  record.observedAtIso8601 = clock.now().toIso8601();
  test::runTask(bindings->features()->gateway()->upsertUsageRecord(record));

  // The backend folds it into the run's card, whose footer shows the tokens and share...
  const QString footer = QString::fromStdString(queuedKeys()[0]) + QStringLiteral("-usage");
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* loaded = named(footer);
    return loaded && showsText(loaded, QStringLiteral("1.5K \u00b7"));
  }));

  // ...and into the week the weekly usage dialog shows (over the card with its footer).
  press(QStringLiteral("trevix-code-open-usage"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-weekly-usage")); }));
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* value = named(QStringLiteral("usage-metric-tab-tokens-used-value"));
    return value && value->property("text").toString() == QStringLiteral("1.5K");
  }));
  grab(QStringLiteral("work-tab-weekly-usage"));
}

TEST_F(WorkTabEndToEndTest, TheChatPaneIsTheWorkspacesBodyAndFollowsTheSelectedProject) {
  aliceWithAPlannedTicket();
  showWindow();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-workspace")); }));
  bindings = scope->surface()->bindings();
  ASSERT_NE(bindings, nullptr);
  ASSERT_NE(workspace(), nullptr);
  ASSERT_NE(workspace()->chatPage(), nullptr);
  // The chat page, no longer the placeholder, with the program's (here empty) composer.
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-chat-header")); }));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-chat-page")));
  test::runTask(bindings->features()->navigation()->selectProject(projectId));
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* title = named(QStringLiteral("trevix-code-chat-title"));
    return title && title->property("text").toString() == QStringLiteral("Shop") &&
           shown(QStringLiteral("trevix-code-assistant-item-list"));
  }));
  // Main Chat of the project: the header offers to clear it; the docked right pane holds the
  // project's settings and needs no control to open it.
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-clear-manager-chat")));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-chat-project-settings")));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-open-right")));
  advance(500ms);
  grab(QStringLiteral("workspace-chat-pane"));
}

TEST_F(WorkTabEndToEndTest, TheChatComposerSendsToTheBackendAndAProposalIsAddedToThePlan) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-text-field")); }));

  // Enter in the composer: the message shows at once, then the backend has it.
  sendFromComposer(QStringLiteral("Add a cart"));
  EXPECT_TRUE(showsText(window()->contentItem(), QStringLiteral("Add a cart")));
  std::string feedScope;
  ASSERT_TRUE(waitFor([&] {
    const Value stored = feeds();
    if (!stored.is_object()) return false;
    for (const auto& [scopeKey, feed] : stored.items()) {
      if (!feed.contains("entries")) continue;
      for (const auto& [id, entry] : feed.at("entries").items()) {
        if (entry.value("body", std::string()) == "Add a cart") feedScope = scopeKey;
      }
    }
    return !feedScope.empty();
  }));
  EXPECT_TRUE(showsText(window()->contentItem(), QStringLiteral("Add a cart")));

  // The planner proposes a ticket in Main Chat: a draft and its entry in the same feed.
  const std::string organizationId = "personal-" + accountId;
  const RivuTicketDraft draft =
      test::runTask(foundation->createTicketDraft({.title = "Keep a cart",
                                                   .description = "Shoppers keep items for later.",
                                                   .organizationId = organizationId,
                                                   .projectId = projectId}));
  const RivuPlanProposal proposal =
      RivuWorkspaceProposals::planProposalForDraft(draft, "project-" + projectId);
  const Value entry{{"id", draft.id},
                    {"kind", "proposal"},
                    {"author", "planner"},
                    {"body", proposal.summary},
                    {"createdAtIso8601", proposal.createdAtIso8601},
                    {"sortKey", "99999999999999999:999999999999"},
                    {"deleted", false},
                    {"presentation", proposal.toMap()}};
  server->realtime()->set(
      RealtimeReference(contract::backendPath(
          {"conversation_feed", organizationId, projectId, feedScope, "entries", draft.id})),
      fromValue(entry), RealtimeCaller::backend());
  const QString card =
      QStringLiteral("trevix-code-plan-proposal-%1").arg(QString::fromStdString(draft.id));
  ASSERT_TRUE(waitFor([&] { return shown(card); }));
  grab(QStringLiteral("workspace-chat-proposal"));

  // "Add to plan" makes a planned ticket of it on the board.
  press(QStringLiteral("trevix-code-add-proposal-to-plan"));
  auto tickets =
      std::dynamic_pointer_cast<TicketActionsProviderImpl>(bindings->features()->tickets());
  ASSERT_NE(tickets, nullptr);
  ASSERT_TRUE(waitFor([&] {
    const std::vector<RivuTicket> all = tickets->tickets();
    return std::any_of(all.begin(), all.end(), [&](const RivuTicket& ticket) {
      return ticket.id == draft.id &&
             ticketLifecycleForStatus(ticket.status) == RivuTicketLifecycle::planned;
    });
  }));
  EXPECT_TRUE(waitFor([&] {
    return shown(QStringLiteral("trevix-code-ticket-%1").arg(QString::fromStdString(draft.id)));
  }));
}

}  // namespace
}  // namespace trevix
