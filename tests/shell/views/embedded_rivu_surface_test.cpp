// The app preview's embedded surface in a preview engine whose runtime reaches the embedded
// backend: without a gateway it is empty and a later build asks again; with one it shows the
// workspace shell in the preview's own theme, with the panes the preview was given; its ready
// report waits for a cached conversation.

#include "shell/views/embedded_rivu_surface_view.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/channels/channel_hub.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/gateway_scope.h"
#include "gateway/workspace/rivu_gateway.h"
#include "quilm/theme/theme_palette.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/chat_provider.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/preview_entry/preview_feature_workspace.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/workspace_view.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"
#include "support/scripted_preview_runtime.h"

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// The chat as the preview needs it: its cached selection (the "chat" entry's
// "selectedConversationId"), the selections asked of it, and whether it still synchronises.
class PreviewSurfaceChat final : public ChatProvider {
 public:
  QCoro::Task<void> bindProject(std::string) override { co_return; }
  void warmFromCache(const Value& cache, std::string) override {
    warmedFrom = cache;
    if (const auto chat = cache.find("chat"); chat != cache.end() && chat->is_object()) {
      selected = chat->value("selectedConversationId", "");
    }
  }
  QCoro::Task<void> selectConversation(std::string conversationId, bool force) override {
    selections.push_back(conversationId + (force ? " forced" : ""));
    selected = std::move(conversationId);
    co_return;
  }
  QCoro::Task<void> selectSketchGalleryConversation() override { co_return; }
  QCoro::Task<void> selectSketchConversation(RivuSketch) override { co_return; }
  bool isSketchConversation(std::string) const override { return false; }
  std::string projectConversationId(std::string projectId) const override { return projectId; }
  std::string selectedProjectId() const override { return {}; }
  std::string selectedConversationId() const override { return selected; }
  std::optional<RivuConversation> selectedConversation() const override { return std::nullopt; }
  std::vector<RivuMessage> messages() const override { return {}; }
  bool isSynchronizing() const override { return synchronizing; }
  std::exception_ptr conversationLoadError() const override { return nullptr; }
  void dispose() override { Listenable::dispose(); }

  Value warmedFrom;
  std::string selected;
  std::vector<std::string> selections;
  bool synchronizing = true;
};

class EmbeddedRivuSurfaceTest : public test::QuickFixture {
 protected:
  EmbeddedRivuSurfaceTest() : QuickFixture(std::make_shared<AppStringResolver>()) {
    test::runTask(backend->authentication().signInWithCustomToken(
        server->auth()->createCustomToken("alice")));
    hub.setMethodHandler(kPreviewWindowServiceChannel,
                         [this](std::string method, Value) -> QCoro::Task<Value> {
                           serviceCalls.push_back(method);
                           co_return Value::object();
                         });
    PreviewWorkspaceServices services{
        .clock = &clock,
        .preferences = preferences,
        .features =
            [this](const std::shared_ptr<RivuGateway>&, AppFeatureFactories& factories) {
              factories.chat = [this](bool cacheEnabled, std::shared_ptr<ChatContext>) {
                chatCacheEnabled = cacheEnabled;
                chat = std::make_shared<PreviewSurfaceChat>();
                return chat;
              };
            },
        .foundation = [this] { return gateways->get<RivuFoundationGatewayImpl>(); }};
    previewEngine = std::make_unique<PreviewEngine>(
        hub,
        [this](PreviewEngine::RuntimeSettings settings) {
          runtime = std::make_shared<test::ScriptedPreviewRuntime>(std::move(settings));
          runtime->gateway = [this]() -> std::shared_ptr<RivuGateway> {
            if (!gatewayAvailable) return nullptr;
            if (!gateways) {
              gateways = std::make_unique<GatewayScope>(
                  GatewayScopeServices{.backend = backend,
                                       .telemetry = std::make_shared<RivuReadTelemetry>(
                                           clock, [](const std::string&) {}),
                                       .preferences = preferences},
                  clock);
            }
            return gateways->get<RivuGateway>();
          };
          return runtime;
        },
        AppPreviewFactories{.workspace = PreviewFeatureWorkspace::factory(services),
                            .inspection = {},
                            .workPane = standInWorkPane(),
                            .chatPane = standInChatPane()});
  }
  ~EmbeddedRivuSurfaceTest() override {
    // The views and the preview go before the gateways they read, and those before the backend.
    engine->rootContext()->setContextProperty(QStringLiteral("testPreview"), nullptr);
    flushEvents();
    if (runtime) runtime->content.reset();
    flushEvents();
    gateways.reset();
    flushEvents();
  }

  // The features' panes stand in as plain objects under small views, recording what they were
  // made over.
  QUrl standInView(const char* name, const char* text) const {
    const QString path = paneViews.filePath(QString::fromLatin1(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return QUrl::fromLocalFile(path);
  }
  WorkPane standInWorkPane() {
    return {.view = standInView("WorkStandIn.qml", R"(
              import QtQuick
              Item { required property var scope; property bool shown })"),
            .makeScope =
                [this](const PaneInputs& inputs, QObject* parent) {
                  workInputs = inputs;
                  return new QObject(parent);
                },
            .activity =
                [this](const std::shared_ptr<AppFeatureBindings>& features) {
                  activityFeatures = features;
                  return [] { return std::string("idle"); };
                }};
  }
  ChatPane standInChatPane() {
    return {.view = standInView("ChatStandIn.qml", R"(
              import QtQuick
              Item { objectName: "test-chat-pane"; required property var page
                     property var layout; property var controller })"),
            .makePage = [this](const PaneInputs& inputs, QObject* parent) {
              chatInputs = inputs;
              chatPage = new QObject(parent);
              return chatPage.data();
            }};
  }

  static std::string argument(std::optional<Value> cache) {
    Value configuration = {
        {"identity",
         {{"project", "p-1"}, {"ticket", "t-1"}, {"owner", "user"}, {"session", "s-1"}}}};
    if (cache) configuration["workspaceCache"] = *cache;
    return Value{{"configuration", configuration}, {"revision", 2}}.dump();
  }

  // Starts the preview engine's entry; it completes once the runtime has reported ready.
  Future<void> enter(std::optional<Value> cache = Value::object()) {
    Future<void> entered = toFuture(trevixRivuPreviewEntrypoint(*previewEngine, {argument(cache)}));
    flushEvents();
    preview = qobject_cast<AppPreview*>(runtime->content.get());
    engine->rootContext()->setContextProperty(QStringLiteral("testPreview"), preview);
    return entered;
  }

  QQuickItem* showSurface() {
    QQuickItem* root = show(QStringLiteral(R"(
      import TrevixShell
      AppTheme {
        objectName: "test-main-window-theme"
        palette: Quilm.darkPalette
        EmbeddedRivuSurface { anchors.fill: parent; preview: testPreview }
      })"),
                            1200, 700);
    advance(300ms);
    return root;
  }

  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(
        test::findNamed(window()->contentItem(), QString::fromLatin1(name)));
  }
  EmbeddedRivuSurfaceView* surfaceView() const {
    return qobject_cast<EmbeddedRivuSurfaceView*>(
        named("trevix-code-embedded-surface")->property("view").value<QObject*>());
  }
  bool pageDark() const {
    return named("trevix-code-preview-workspace-page")->property("dark").toBool();
  }
  Value callHook() const {
    return test::runTask(runtime->extensions->call(PreviewControlHook::kName, {}));
  }

  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock, {});
  std::shared_ptr<PreferencesStore> preferences = EmbeddedPreferencesStore::create(":memory:");
  std::unique_ptr<GatewayScope> gateways;
  ChannelHub hub;
  std::unique_ptr<PreviewEngine> previewEngine;
  std::shared_ptr<test::ScriptedPreviewRuntime> runtime;
  AppPreview* preview = nullptr;
  std::shared_ptr<PreviewSurfaceChat> chat;
  std::optional<bool> chatCacheEnabled;
  std::vector<std::string> serviceCalls;
  bool gatewayAvailable = true;
  QTemporaryDir paneViews;
  std::optional<PaneInputs> workInputs;
  std::optional<PaneInputs> chatInputs;
  std::shared_ptr<AppFeatureBindings> activityFeatures;
  QPointer<QObject> chatPage;
};

TEST_F(EmbeddedRivuSurfaceTest, WithoutAGatewayItIsEmptyAndALaterBuildAsksAgain) {
  gatewayAvailable = false;
  const Future<void> entered = enter();
  EXPECT_TRUE(entered.isDone());
  EXPECT_THAT(serviceCalls, ::testing::ElementsAre("previewReady"));
  ASSERT_NE(showSurface(), nullptr);
  QQuickItem* empty = named("trevix-code-preview-empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->size(), QSizeF(0, 0));
  EXPECT_EQ(named("trevix-code-workspace-shell"), nullptr);
  // No inspection without bindings: the hook answers empty responses.
  EXPECT_EQ(callHook(), Value::object());

  // The gateway can be made now: the next build of the surface shows the workspace.
  gatewayAvailable = true;
  ASSERT_NE(showSurface(), nullptr);
  EXPECT_NE(named("trevix-code-workspace-shell"), nullptr);
  EXPECT_FALSE(named("trevix-code-preview-empty")->isVisible());
}

TEST_F(EmbeddedRivuSurfaceTest, TheWorkspaceShowsInThePreviewsOwnThemeWhichTogglesBack) {
  const Future<void> entered = enter(std::nullopt);
  EXPECT_TRUE(entered.isDone());
  // Without a workspace cache the providers start from an empty map, never caching.
  EXPECT_EQ(chat->warmedFrom, Value::object());
  EXPECT_EQ(chatCacheEnabled, false);
  ASSERT_NE(showSurface(), nullptr);
  ASSERT_NE(named("trevix-code-workspace-shell"), nullptr);
  EXPECT_NE(named("trevix-code-preview-navigator"), nullptr);
  // A client's hosts stand around it, started after the build.
  ASSERT_NE(surfaceView()->hosts(), nullptr);
  EXPECT_FALSE(surfaceView()->hosts()->isDisposed());

  EXPECT_TRUE(pageDark());
  int changes = 0;
  QObject::connect(preview, &AppPreview::themeModeChanged, [&] { ++changes; });
  // Asking for the mode in effect does nothing.
  preview->updateThemeMode(AppPreview::ThemeMode::dark);
  EXPECT_EQ(changes, 0);

  QMetaObject::invokeMethod(named("trevix-code-preview-workspace-page"), "toggleTheme");
  // The palette moves over 200 ms: half-way it is not yet the light one.
  advance(100ms);
  EXPECT_TRUE(pageDark());
  advance(150ms);
  EXPECT_FALSE(pageDark());
  EXPECT_FALSE(preview->dark());
  QMetaObject::invokeMethod(named("trevix-code-preview-workspace-page"), "toggleTheme");
  advance(300ms);
  EXPECT_TRUE(pageDark());
  EXPECT_EQ(changes, 2);
  // The window around the preview keeps its own palette throughout.
  EXPECT_TRUE(named("test-main-window-theme")->property("palette").value<ThemePalette>().dark());
}

TEST_F(EmbeddedRivuSurfaceTest, ThePanesShowOverThePreviewsBindingsAndTheChatTogglesItsTheme) {
  const Future<void> entered = enter();
  EXPECT_TRUE(entered.isDone());
  ASSERT_NE(showSurface(), nullptr);
  const std::shared_ptr<AppFeatureBindings> features = preview->rivuProvider()->features();
  ASSERT_TRUE(workInputs && chatInputs);
  // Made over the preview's own bindings, without an account's image caches.
  EXPECT_EQ(workInputs->features, features);
  EXPECT_EQ(chatInputs->features, features);
  EXPECT_EQ(activityFeatures, features);
  EXPECT_EQ(workInputs->imageCaches, nullptr);
  EXPECT_EQ(chatInputs->imageCaches, nullptr);
  auto* workspace = qobject_cast<WorkspaceView*>(surfaceView()->workspace());
  ASSERT_NE(workspace, nullptr);
  EXPECT_NE(workspace->workScope(), nullptr);
  EXPECT_EQ(workspace->chatPage(), chatPage.data());
  // The chat is the shell's body in place of its placeholder.
  EXPECT_NE(named("test-chat-pane"), nullptr);
  EXPECT_EQ(named("trevix-code-chat-page"), nullptr);

  // The chat header's toggle turns the preview's palette, never the window's, and back.
  ASSERT_TRUE(chatInputs->toggleTheme);
  chatInputs->toggleTheme();
  advance(300ms);
  EXPECT_FALSE(preview->dark());
  EXPECT_FALSE(pageDark());
  EXPECT_TRUE(named("test-main-window-theme")->property("palette").value<ThemePalette>().dark());
  chatInputs->toggleTheme();
  advance(300ms);
  EXPECT_TRUE(preview->dark());
  EXPECT_TRUE(pageDark());

  // The panes go with the preview's workspace.
  runtime->content.reset();
  flushEvents();
  EXPECT_EQ(surfaceView()->workspace(), nullptr);
  EXPECT_TRUE(chatPage.isNull());
}

TEST_F(EmbeddedRivuSurfaceTest, TheReadyReportWaitsForThePreviewsProjectAndItsConversation) {
  // No selected conversation: ready once its own project is bound, whatever the cache selected.
  {
    const Future<void> entered = enter(Value{{"chat", Value::object()}});
    for (int round = 0; round < 20 && !entered.isDone(); ++round) flushEvents();
    EXPECT_TRUE(entered.isDone());
    EXPECT_EQ(preview->rivuProvider()->features()->navigation()->selectedProjectId(), "p-1");
    EXPECT_TRUE(chat->selections.empty());
    EXPECT_THAT(serviceCalls, ::testing::ElementsAre("previewReady"));
  }
  serviceCalls.clear();
  runtime->content.reset();
  const Future<void> entered = enter(Value{{"chat", {{"selectedConversationId", "c-7"}}}});
  for (int round = 0; round < 20 && chat->selections.empty(); ++round) flushEvents();
  EXPECT_FALSE(entered.isDone());
  EXPECT_THAT(chat->selections, ::testing::ElementsAre("c-7 forced"));
  EXPECT_TRUE(serviceCalls.empty());
  // The conversation settles: the report goes out.
  chat->synchronizing = false;
  chat->notifyListeners();
  flushEvents();
  EXPECT_TRUE(entered.isDone());
  EXPECT_THAT(serviceCalls, ::testing::ElementsAre("previewReady"));
}

TEST_F(EmbeddedRivuSurfaceTest, AConversationThatNeverSettlesHoldsTheReportForEightSecondsOnly) {
  const Future<void> entered = enter(Value{{"chat", {{"selectedConversationId", "c-7"}}}});
  // The wait begins once the project is bound.
  for (int round = 0; round < 20 && chat->selections.empty(); ++round) flushEvents();
  ASSERT_THAT(chat->selections, ::testing::ElementsAre("c-7 forced"));
  clock.advance(7999ms);
  flushEvents();
  EXPECT_TRUE(serviceCalls.empty());
  clock.advance(1ms);
  flushEvents();
  // The wait's failure reaches the runtime, which reports ready all the same.
  EXPECT_TRUE(entered.isDone());
  EXPECT_THAT(serviceCalls, ::testing::ElementsAre("previewReady"));
}

}  // namespace
}  // namespace trevix
