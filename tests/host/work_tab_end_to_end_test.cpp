// The Work tab on the embedded backend, as the program composes it: the workspace of a signed-in
// account shows the selected project's ticket board, and a ticket queued from its card shows in
// the queue at once, predicted, then as the job the backend made. The chat pane beside it sends
// from its composer and adds a proposal to the plan.

#include "feature_composition.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_reference.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_workspace_proposals.h"
#include "agents/usage/usage_time.h"
#include "quilm/engine/quilm_services.h"
#include "shell/auth/auth_bootstrap.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/launch/launch_surface.h"
#include "shell/launch/window_scope.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/startup/shell_engine.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/launch_view.h"
#include "shell/views/workspace_view.h"
#include "support/email_sign_in_fixture.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/views/ticket_board_section_view.h"
#include "tickets/views/ticket_board_view.h"
#include "tickets/views/ticket_card_list_model.h"

#include <QtGui/QKeyEvent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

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

// The client options of the backend tests, as a public door to them.
struct BackendOptions : test::EmbeddedBackendTest {
  using EmbeddedBackendTest::clientOptions;
};

// The projects feature is not in this program yet: a catalog that knows the one backend project
// stands in for it, so the board has a project to show.
class OneProjectCatalog final : public ProjectCatalogProvider {
 public:
  explicit OneProjectCatalog(RivuProject project) : m_project(std::move(project)) {}
  void start() override {}
  QCoro::Task<void> bindProject(std::string projectId) override {
    m_bound = projectId == m_project.id;
    notifyListeners();
    co_return;
  }
  void warmFromCache(const Value&) override {}
  void updateProjectSortOrder(RivuProjectSortOrder) override {}
  std::vector<RivuProject> projects() const override { return {m_project}; }
  std::optional<RivuProject> currentProject() const override {
    return m_bound ? std::optional(m_project) : std::nullopt;
  }
  void noteProjectMessageSent(std::string, std::string) override {}
  QCoro::Task<void> dismissProjectFailure(RivuProject) override { co_return; }
  void dispose() override { Listenable::dispose(); }

 private:
  RivuProject m_project;
  bool m_bound = false;
};

class WorkTabEndToEndTest : public test::QuickFixture {
 protected:
  WorkTabEndToEndTest() : QuickFixture(std::make_shared<AppStringResolver>()) {
    engine->rootContext()->setContextProperty(QStringLiteral("testLaunch"), launch);
    shellEngine->setBackend(backend);
  }
  ~WorkTabEndToEndTest() override {
    launch->setSurface(nullptr);
    flushEvents();
    scope.reset();
    flushEvents();
  }

  // Alice signs in by the mailed code (which makes her personal organization) and has a project
  // with one planned ticket; then the program's start-up and window follow.
  void aliceWithAPlannedTicket() {
    const RivuOtpRequestResult requested =
        test::runTask(otp.requestEmailOtp(kDevice, kAddress, "work-tab-request-first"));
    test::runTask(otp.verifyEmailOtp({.challengeId = requested.challenge.challengeId,
                                      .code = test::mailedCodeIn(server->mailboxFolder(), kAddress),
                                      .deviceId = kDevice,
                                      .email = kAddress,
                                      .idempotencyKey = "work-tab-verify-first"}));
    ASSERT_TRUE(auth->currentUser());
    accountId = auth->currentUser()->uid;
    const std::string organizationId = "personal-" + accountId;
    projectId = test::runTask(foundation->createProject({.idempotencyKey = "create-project-0000001",
                                                         .organizationId = organizationId,
                                                         .projectName = "Shop",
                                                         .ticketPrefix = "SHOP"}))
                    .id;
    const RivuTicketDraft draft = test::runTask(foundation->createTicketDraft(
        {.title = "Checkout", .organizationId = organizationId, .projectId = projectId}));
    ticketId =
        test::runTask(foundation->acceptTicketDraft({.draftId = draft.id,
                                                     .idempotencyKey = "accept-ticket-1000001",
                                                     .initialState = RivuTicketLifecycle::planned,
                                                     .organizationId = organizationId,
                                                     .projectId = projectId}))
            .ticketId;
  }

  void showWindow() {
    test::runTask(shellEngine->bootstrap()->initialize(accountId));
    RivuProject project;
    project.id = projectId;
    project.name = "Shop";
    project.ticketPrefix = "SHOP";
    scope =
        WindowScope::create({.engine = shellEngine,
                             .features = [project](const AccountGraphServices& services,
                                                   AppFeatureFactories& factories) {
                               FeatureComposition::composeAccount(services, factories);
                               factories.projects = [project](AppFeatureFactories::ProjectsInputs) {
                                 return std::make_shared<OneProjectCatalog>(project);
                               };
                             }});
    launch->setWorkPane(
        FeatureComposition::workPane({.resolver = std::make_shared<AppStringResolver>(),
                                      .memoryImages = QuilmServices::of(*engine).memoryImages(),
                                      .clock = &clock}));
    launch->setChatPane(
        FeatureComposition::chatPane({.resolver = std::make_shared<AppStringResolver>(),
                                      .memoryImages = QuilmServices::of(*engine).memoryImages(),
                                      .clock = &clock,
                                      .log = shellEngine->log().get()}));
    launch->setUsagePane(FeatureComposition::usagePane({.clock = &clock}));
    ASSERT_NE(show(QStringLiteral(R"(
      import TrevixShell
      AppTheme {
        palette: Quilm.lightPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        LaunchSurface { anchors.fill: parent; launch: testLaunch }
      })"),
                   1400, 900),
              nullptr);
    launch->setSurface(scope->surface());
    advance(100ms);
  }

  QQuickItem* named(const QString& name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(window()->contentItem(), name));
  }
  bool shown(const QString& name) const {
    QQuickItem* item = named(name);
    return item && item->isVisible();
  }
  // Moves on until `done`, within a bound for a backend that never answers.
  template <typename Predicate>
  bool waitFor(Predicate done) {
    for (int round = 0; round < 100 && !done(); ++round) advance(50ms);
    return done();
  }
  TicketBoardView* board() const {
    auto* workspace = qobject_cast<WorkspaceView*>(launch->workspace());
    QObject* work = workspace ? workspace->workScope() : nullptr;
    return work ? qobject_cast<TicketBoardView*>(work->property("board").value<QObject*>())
                : nullptr;
  }
  std::vector<std::string> queuedKeys() const {
    std::vector<std::string> keys;
    const TicketCardListModel& rows =
        board()->sectionView(RivuTicketBoardSection::queued)->rowModel();
    for (int i = 0; i < rows.count(); ++i) {
      keys.push_back(rows.entryAt(i)->property("key").toString().toStdString());
    }
    return keys;
  }

  void press(const QString& name) {
    QQuickItem* item = named(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    const QPoint centre =
        item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    mouse(QEvent::MouseButtonPress, centre);
    mouse(QEvent::MouseButtonRelease, centre);
    advance(100ms);
  }
  void key(int code, const QString& typed) {
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, typed);
    QCoreApplication::sendEvent(window(), &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, typed);
    QCoreApplication::sendEvent(window(), &release);
  }
  static bool showsText(QQuickItem* item, const QString& part) {
    if (!item->isVisible()) return false;
    if (item->property("text").toString().contains(part)) return true;
    const QList<QQuickItem*> children = item->childItems();
    return std::any_of(children.begin(), children.end(),
                       [&](QQuickItem* child) { return showsText(child, part); });
  }
  // The project's conversation feeds as the backend keeps them: scope, "entries", id, entry.
  Value feeds() const {
    const std::string path =
        contract::backendPath({"conversation_feed", "personal-" + accountId, projectId});
    return toValue(
        server->realtime()->get(RealtimeReference(path), RealtimeCaller::backend()).stored);
  }

  static constexpr const char* kDevice = "0123456789abcdef01234567";
  static constexpr const char* kAddress = "alice@example.com";

  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend =
      connectEmbeddedBackend(server, clock, BackendOptions::clientOptions());
  std::shared_ptr<AuthGatewayImpl> auth =
      AuthGatewayImpl::create(backend->services().authentication);
  RivuEmailOtpGatewayImpl otp{auth, backend->services().functions};
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = RivuFoundationGatewayImpl::create(
      backend, clock, std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {}));
  std::shared_ptr<ShellEngine> shellEngine = std::make_shared<ShellEngine>(
      ShellEngine::Services{.backendApp = nullptr,
                            .preferences = EmbeddedPreferencesStore::create(":memory:"),
                            .log = std::make_shared<DebugLog>(
                                clock, std::make_shared<MemoryLogSink>(), Duration::zero())},
      clock);
  std::unique_ptr<WindowScope> scope;
  // The engine's: it goes with the views that read it.
  LaunchView* launch = new LaunchView(engine.get());
  std::string accountId;
  std::string projectId;
  std::string ticketId;
};

TEST_F(WorkTabEndToEndTest, TheWorkTabShowsTheSelectedProjectsBoardAndAQueuedTicketConfirmed) {
  aliceWithAPlannedTicket();
  showWindow();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-workspace")); }));
  const std::shared_ptr<AppAccountBindings> bindings = scope->surface()->bindings();
  ASSERT_NE(bindings, nullptr);
  test::runTask(bindings->features()->navigation()->selectProject(projectId));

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
  TicketCardListModel& queued = board()->sectionView(RivuTicketBoardSection::queued)->rowModel();
  QObject::connect(&queued, &TicketCardListModel::structureChanged, &queued,
                   [&] { queues.push_back(queuedKeys()); });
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

TEST_F(WorkTabEndToEndTest, TheUsageButtonTheWeeklyDialogAndAQueuedTicketsCardShowItsUsage) {
  aliceWithAPlannedTicket();
  showWindow();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-workspace")); }));
  const std::shared_ptr<AppAccountBindings> bindings = scope->surface()->bindings();
  ASSERT_NE(bindings, nullptr);
  test::runTask(bindings->features()->navigation()->selectProject(projectId));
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
  record.organizationId = "personal-" + accountId;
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

  // The backend folds it into the run's card, whose footer shows the tokens and share.
  const QString footer = QString::fromStdString(queuedKeys()[0]) + QStringLiteral("-usage");
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* loaded = named(footer);
    return loaded && showsText(loaded, QStringLiteral("1.5K \u00b7"));
  }));

  // And into the week the weekly usage dialog shows (over the card with its footer).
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
  const std::shared_ptr<AppAccountBindings> bindings = scope->surface()->bindings();
  ASSERT_NE(bindings, nullptr);
  auto* workspace = qobject_cast<WorkspaceView*>(launch->workspace());
  ASSERT_NE(workspace, nullptr);
  ASSERT_NE(workspace->chatPage(), nullptr);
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
  showWindow();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-workspace")); }));
  const std::shared_ptr<AppAccountBindings> bindings = scope->surface()->bindings();
  ASSERT_NE(bindings, nullptr);
  test::runTask(bindings->features()->navigation()->selectProject(projectId));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-text-field")); }));

  // Enter in the composer: the message shows at once, then the backend has it.
  named(QStringLiteral("trevix-code-composer-text-field"))
      ->property("editor")
      .value<QQuickItem*>()
      ->forceActiveFocus();
  for (const QChar c : QStringLiteral("Add a cart")) key(0, QString(c));
  key(Qt::Key_Return, QStringLiteral("\r"));
  advance(1ms);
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
