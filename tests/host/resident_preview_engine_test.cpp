// Resident preview engines beside the main one in this process, as the program makes them, on
// the embedded backend: the native window service (a stand-in following the native program's
// rules) starts each with its entry payload; the engine's runtime starts its own backend client
// as the main engine's user, shows the project's own chat in the phone frame and reports ready;
// the main engine's preview service opens and closes one on the user's toggle.

#include "resident_preview_engine.h"
#include "resident/resident_preview_engine_host.h"
#include "resident/trevix_rivu_preview_window.h"
#include "resident/trevix_rivu_preview_window_record.h"
#include "resident/trevix_rivu_preview_window_service.h"

#include "base/async/future.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/log.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/gateway_scope.h"
#include "host/support/companion_preview_engine.h"
#include "preview/resident/preview_service.h"
#include "preview/runtime/preview_instance_runtime_impl.h"
#include "preview/support/scripted_preview_window_service.h"
#include "preview/views/preview_instance_quick_view.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/texts/app_string_resolver.h"
#include "support/email_sign_in_fixture.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"

#include <QtQml/QQmlError>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>

Q_IMPORT_QML_PLUGIN(TrevixPreviewPlugin)
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)

namespace trevix {
namespace resident_preview_engine_test {

using namespace std::chrono_literals;

struct BackendOptions : test::EmbeddedBackendTest {
  using EmbeddedBackendTest::clientOptions;
};

class ResidentPreviewEngineTest : public test::QuickFixture {
 protected:
  ResidentPreviewEngineTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}
  ~ResidentPreviewEngineTest() override {
    // The engines go before the backend they are clients of.
    native.reset();
    flushEvents();
  }

  // Alice signs in by the mailed code (which makes her personal organization) and has a project.
  void aliceWithAProject() {
    const RivuOtpRequestResult requested =
        test::runTask(otp.requestEmailOtp(kDevice, kAddress, "preview-engine-request-1"));
    test::runTask(otp.verifyEmailOtp({.challengeId = requested.challenge.challengeId,
                                      .code = test::mailedCodeIn(server->mailboxFolder(), kAddress),
                                      .deviceId = kDevice,
                                      .email = kAddress,
                                      .idempotencyKey = "preview-engine-verify-1"}));
    ASSERT_TRUE(auth->currentUser());
    accountId = auth->currentUser()->uid;
    projectId = test::runTask(foundation->createProject({.idempotencyKey = "create-project-0000001",
                                                         .organizationId = "personal-" + accountId,
                                                         .projectName = "Shop",
                                                         .ticketPrefix = "SHOP"}))
                    .id;
  }

  // A preview engine as the native side starts one; the first is shown in the test's window.
  test::ScriptedPreviewWindowService::Engine startEngine(std::string payload) {
    auto engine = test::companionPreviewEngine(composition, server, [this] { return backend; });
    if (engines.empty()) engine->setWindow(window());
    engines.push_back(engine);
    launch([engine, payload]() -> QCoro::Task<void> { co_await engine->run({payload}); },
           std::string("run a preview engine"));
    return {.hub = &engine->hub(), .keepAlive = engine};
  }

  // Moves on until `done`, within a bound well past every limit of the preview.
  template <typename Predicate>
  bool waitFor(Predicate done) {
    for (int round = 0; round < 200 && !done(); ++round) advance(50ms);
    return done();
  }

  Value configuration(const std::string& ticket, bool withProject) {
    const PreviewInstanceIdentity identity = PreviewInstanceIdentity::user(projectId, ticket);
    Value map = service->configurationFor(identity, std::nullopt).toMap();
    if (withProject) {
      RivuProject project;
      project.id = projectId;
      project.name = "Shop";
      project.ticketPrefix = "SHOP";
      // The main engine's cached state: the project and its Main Chat selected.
      map["workspaceCache"] =
          Value{{"project", project.toMap()}, {"selectedConversationId", "project-" + projectId}};
    }
    return map;
  }

  // Create and configure on the native channel, as the service would; the configure's answer.
  Future<Value> openDirectly(const std::string& ticket, bool withProject) {
    const Value identity = PreviewInstanceIdentity::user(projectId, ticket).toMap();
    const MethodChannel channel(hub, test::ScriptedPreviewWindowService::kChannel);
    test::runTask(channel.invokeMethod("create", Value{{"identity", identity}, {"revision", 1}}));
    return toFuture(channel.invokeMethod(
        "configure", Value{{"identity", identity},
                           {"revision", 1},
                           {"configuration", configuration(ticket, withProject)}}));
  }

  QQuickItem* named(QQuickItem* root, const char* name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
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
  std::shared_ptr<DebugLog> log =
      std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>(), Duration::zero());
  std::shared_ptr<ChannelHub> mainHub = std::make_shared<ChannelHub>();
  ChannelHub& hub = *mainHub;
  std::shared_ptr<InspectionExtensions> extensions = std::make_shared<InspectionExtensions>();
  // The program's composition over the test's peers: the main engine's channels and extensions.
  ProgramComposition composition{
      {.clock = &clock, .log = log, .channels = mainHub, .extensions = extensions}};
  std::shared_ptr<PreviewService> service = composition.residentPreviews(nullptr);
  std::list<std::shared_ptr<ResidentPreviewEngine>> engines;
  std::unique_ptr<test::ScriptedPreviewWindowService> native =
      std::make_unique<test::ScriptedPreviewWindowService>(
          hub, clock, [this](std::string payload) { return startEngine(std::move(payload)); });
  std::string accountId;
  std::string projectId;
};

TEST_F(ResidentPreviewEngineTest, APreviewEngineShowsTheProjectsChatInItsPhoneFrameAndReports) {
  aliceWithAProject();
  ASSERT_NE(show(QStringLiteral("Item {}"), 520, 960), nullptr);
  const Future<Value> configured = openDirectly("shop-1", /*withProject=*/true);
  ASSERT_TRUE(waitFor([&] { return configured.isDone(); }));
  ASSERT_FALSE(configured.hasError());
  EXPECT_EQ(configured.result().at("ready"), true);
  EXPECT_EQ(configured.result().at("boundaryKey"), PreviewInstanceRuntimeImpl::kBoundaryKey);

  ASSERT_EQ(engines.size(), 1u);
  ResidentPreviewEngine& engine = *engines.front();
  PreviewInstanceRuntimeImpl* runtime = engine.runtime();
  ASSERT_NE(runtime, nullptr);
  // Its payload, read as the native side wrote it, and its own client signed in as alice.
  EXPECT_EQ(runtime->configuration()->identity().ticket(), "SHOP-1");
  EXPECT_TRUE(runtime->isReady());
  EXPECT_EQ(runtime->failure(), std::nullopt);
  ASSERT_NE(runtime->gateways(), nullptr);
  const std::shared_ptr<Backend> own = runtime->gateways()->services().backend;
  EXPECT_NE(own, backend);
  ASSERT_TRUE(own->authentication().currentUser());
  EXPECT_EQ(own->authentication().currentUser()->uid, accountId);

  // The project's own chat in the phone frame, in the preview's window.
  QQuickItem* root = engine.rootItem();
  ASSERT_NE(root, nullptr);
  root->setParentItem(window()->contentItem());
  root->setSize(QSizeF(520, 960));
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* header = named(root, "trevix-code-chat-header");
    return header && header->isVisible();
  }));
  QQuickItem* frame = named(root, "trevix-device-frame");
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->isVisible());
  EXPECT_NE(named(root, PreviewInstanceRuntimeImpl::kBoundaryKey), nullptr);
  grab(QStringLiteral("resident-preview-phone-chat"));

  // The native side's failure commands reach the engine's runtime and come back described.
  const std::string key = PreviewInstanceIdentity::user(projectId, "shop-1").key();
  const MethodChannel channel(hub, test::ScriptedPreviewWindowService::kChannel);
  const Value identity = PreviewInstanceIdentity::user(projectId, "shop-1").toMap();
  const Value failed = test::runTask(
      channel.invokeMethod("setFailure", Value{{"identity", identity}, {"failure", "Try again."}}));
  EXPECT_EQ(failed.at("failure"), "Try again.");
  EXPECT_EQ(runtime->failure(), "Try again.");
  test::runTask(channel.invokeMethod("clearFailure", Value{{"identity", identity}}));
  EXPECT_EQ(runtime->failure(), std::nullopt);
  root->setParentItem(nullptr);
}

TEST_F(ResidentPreviewEngineTest, TwoPreviewEnginesShareNothing) {
  aliceWithAProject();
  const Future<Value> first = openDirectly("shop-1", false);
  const Future<Value> second = openDirectly("shop-2", false);
  ASSERT_TRUE(waitFor([&] { return first.isDone() && second.isDone(); }));
  ASSERT_EQ(engines.size(), 2u);
  ResidentPreviewEngine& a = *engines.front();
  ResidentPreviewEngine& b = *engines.back();
  EXPECT_NE(&a.hub(), &b.hub());
  EXPECT_NE(a.extensions(), b.extensions());
  EXPECT_NE(&a.qmlEngine(), &b.qmlEngine());
  ASSERT_TRUE(a.runtime() && b.runtime());
  EXPECT_NE(a.runtime()->gateways(), b.runtime()->gateways());
  EXPECT_NE(a.runtime()->gateways()->services().backend,
            b.runtime()->gateways()->services().backend);
  // Each engine answers its own inspection hook for its own preview.
  const Value described = test::runTask(
      b.extensions()->call(PreviewInstanceRuntimeImpl::kHookName, {{"command", "describe"}}));
  EXPECT_EQ(described.at("ticketLabel"), "SHOP-2");
  EXPECT_EQ(described.at("ready"), true);
}

TEST_F(ResidentPreviewEngineTest, TheUsersToggleOpensItsPreviewFromItsOwnEngineAndASecondCloses) {
  aliceWithAProject();
  const InspectionParameters user{
      {"projectId", projectId}, {"ticketLabel", "shop-3"}, {"owner", "user"}, {"session", "user"}};
  InspectionParameters toggle = user;
  toggle["command"] = "queue-user-toggle";
  InspectionParameters await = user;
  await["command"] = "await-user";
  test::runTask(extensions->call(PreviewService::kHookName, toggle));
  const Future<Value> opened = toFuture(extensions->call(PreviewService::kHookName, await));
  ASSERT_TRUE(waitFor([&] { return opened.isDone(); }));
  ASSERT_FALSE(opened.hasError());
  EXPECT_EQ(opened.result().at("result").at("status"), "open");
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_TRUE(engines.front()->runtime()->isReady());

  test::runTask(extensions->call(PreviewService::kHookName, toggle));
  const Future<Value> closed = toFuture(extensions->call(PreviewService::kHookName, await));
  ASSERT_TRUE(waitFor([&] { return closed.isDone(); }));
  EXPECT_EQ(closed.result().at("result").at("status"), "closed");
  EXPECT_EQ(native->recordCount(), 0u);
  // The native side let go of the engine.
  const std::weak_ptr<ResidentPreviewEngine> gone = engines.front();
  engines.clear();
  flushEvents();
  EXPECT_TRUE(gone.expired());
}

TEST_F(ResidentPreviewEngineTest, TheProgramsOwnWindowServiceRunsTheUsersPreviewInItsWindow) {
  aliceWithAProject();
  // The program's native service in place of the stand-in, with engines as the program makes
  // them: each its own client of the main engine's backend.
  native.reset();
  const ProgramComposition program(
      {.clock = &clock,
       .log = log,
       .channels = mainHub,
       .previewBackend = [this]() -> std::shared_ptr<GatewayBackendApp> {
         return std::make_shared<CompanionGatewayBackendApp>(
             [this] { return backend; },
             [this](EmbeddedClientOptions options) {
               return connectEmbeddedBackend(server, clock, std::move(options));
             });
       }});
  const std::shared_ptr<ResidentPreviewWindowService> windows =
      program.nativeServices().previewWindowService;
  windows->registerOn(mainHub);
  const auto* native = dynamic_cast<const TrevixRivuPreviewWindowService*>(windows.get());
  ASSERT_NE(native, nullptr);

  const InspectionParameters user{
      {"projectId", projectId}, {"ticketLabel", "shop-4"}, {"owner", "user"}, {"session", "user"}};
  InspectionParameters toggle = user;
  toggle["command"] = "queue-user-toggle";
  InspectionParameters await = user;
  await["command"] = "await-user";
  test::runTask(extensions->call(PreviewService::kHookName, toggle));
  const std::string key = PreviewInstanceIdentity::user(projectId, "shop-4").key();
  // On screen from the user's wish, under its startup view until the engine is ready.
  ASSERT_TRUE(waitFor([&] {
    const auto record = native->record(key);
    return record && record->window && record->window->isVisible();
  }));
  grab(QStringLiteral("resident-preview-window-opening"), native->record(key)->window.get());
  const Future<Value> opened = toFuture(extensions->call(PreviewService::kHookName, await));
  ASSERT_TRUE(waitFor([&] { return opened.isDone(); }));
  ASSERT_FALSE(opened.hasError());
  EXPECT_EQ(opened.result().at("result").at("status"), "open");

  const auto record = native->record(key);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->ready);
  EXPECT_EQ(record->state, "visible");
  EXPECT_FALSE(record->startupView);
  EXPECT_EQ(record->boundaryKey, PreviewInstanceRuntimeImpl::kBoundaryKey);
  ASSERT_TRUE(record->engineId);
  QQuickWindow* window = record->window.get();
  QQuickItem* root = record->engine->rootItem();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parentItem(), window->contentItem());
  // The project's own chat, from the backend: the user's preview is sent no cached workspace.
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* title = named(root, "trevix-code-chat-title");
    return title && title->isVisible() && title->property("text").toString() == QStringLiteral("Shop");
  }));
  const QQuickItem* offer = named(root, "trevix-code-empty-create-project");
  EXPECT_TRUE(!offer || !offer->isVisible());
  EXPECT_NE(named(window->contentItem(), TrevixRivuPreviewWindow::kGripName), nullptr);
  grab(QStringLiteral("resident-preview-window-chat"), window);

  // A second toggle closes it: the native side disposes the record and lets the engine go.
  test::runTask(extensions->call(PreviewService::kHookName, toggle));
  const Future<Value> closed = toFuture(extensions->call(PreviewService::kHookName, await));
  ASSERT_TRUE(waitFor([&] { return closed.isDone(); }));
  EXPECT_EQ(closed.result().at("result").at("status"), "closed");
  EXPECT_EQ(native->record(key), nullptr);
  windows->shutdown();
  flushEvents();
}

TEST(PreviewRenderFailureTest, ScriptErrorsAndCriticalMessagesFailTheViewsRemarksDoNot) {
  struct Case {
    const char* description;
    QtMsgType type;
    bool failure;
  };
  const Case cases[] = {
      {"TypeError: Cannot read property 'x' of null", QtWarningMsg, true},
      {"ReferenceError: missing is not defined", QtWarningMsg, true},
      {"QML Binding: Binding loop detected for property \"when\"", QtWarningMsg, false},
      {"Something broke", QtCriticalMsg, true},
      {"Just so you know", QtInfoMsg, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    QQmlError error;
    error.setDescription(QString::fromUtf8(c.description));
    error.setMessageType(c.type);
    EXPECT_EQ(PreviewInstanceQuickView::isRenderFailure(error), c.failure);
  }
}

}  // namespace resident_preview_engine_test
}  // namespace trevix
