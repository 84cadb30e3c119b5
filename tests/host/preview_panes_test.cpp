// The app preview as the program composes its panes, on the embedded backend: the preview's
// workspace shows the program's chat page over the preview's own feature bindings, and the chat
// header's theme toggle turns the preview's palette, never the window's around it.

#include "program_composition.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "chat/views/chat_page_view.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/workspace/gateway_scope.h"
#include "gateway/workspace/rivu_gateway.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/theme/theme_palette.h"
#include "shell/preview_entry/preview_feature_workspace.h"
#include "shell/support/scripted_preview_runtime.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/embedded_rivu_surface_view.h"
#include "shell/views/workspace_view.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Builds a preview from the program's own features and panes, with an embedded server and a
// signed-in user behind it. The entry point asks the preview engine for a runtime, the factory
// below makes a scripted one and keeps it in the fixture, and the test then takes the finished
// preview from that runtime's content and shows it in a window.
class PreviewPanesTest : public test::QuickFixture {
 protected:
  // The members have their initializers below, so the server, backend and hub already exist when
  // this body runs. Sign-in comes first, before anything that reads through the gateways is
  // composed.
  PreviewPanesTest() : QuickFixture(std::make_shared<AppStringResolver>()) {
    test::runTask(backend->authentication().signInWithCustomToken(
        server->auth()->createCustomToken("alice")));
    // Stands in for the window's host: every method gets an empty object, so calls on this channel
    // succeed.
    hub.setMethodHandler(
        kPreviewWindowServiceChannel,
        [](std::string, Value) -> QCoro::Task<Value> { co_return Value::object(); });
    // The program's composition of the preview's features and panes.
    const ProgramComposition program({.clock = &clock, .log = log});
    // The composition is local to this constructor, while the features and panes taken from it are
    // used for the whole test, so they must not depend on it staying alive.
    PreviewWorkspaceServices services{.clock = &clock,
                                      .log = log,
                                      .preferences = preferences,
                                      .features = program.previewFeatures()};
    // The runtime is made only when the engine calls this factory, so the fixture's runtime
    // pointer stays null until the entry point has run.
    previewEngine = std::make_unique<PreviewEngine>(
        hub,
        [this](PreviewEngine::RuntimeSettings settings) {
          runtime = std::make_shared<test::ScriptedPreviewRuntime>(std::move(settings));
          // The gateway is looked up on each call instead of being captured, so nothing is fetched
          // from the scope before the preview asks for it.
          runtime->gateway = [this] { return gateways.get<RivuGateway>(); };
          return runtime;
        },
        AppPreviewFactories{.workspace = PreviewFeatureWorkspace::factory(services),
                            .inspection = {},
                            .workPane = program.workPane(QuilmServices::of(*engine)),
                            .chatPane = program.chatPane(QuilmServices::of(*engine))});
  }
  // This body runs before any member is destroyed, which is what lets it take things down in
  // order: first the QML context lets go of the preview, then the runtime drops its content. The
  // gateways, backend and server follow as members, in reverse order of declaration.
  ~PreviewPanesTest() override {
    // The views and the preview go before the gateways they read.
    engine->rootContext()->setContextProperty(QStringLiteral("testPreview"), nullptr);
    // Pending events are handled while the preview still exists, so bindings and deferred
    // deletions that refer to it finish first.
    flushEvents();
    // The runtime is null when a test ends before the entry point has made one.
    if (runtime) runtime->content.reset();
    flushEvents();
  }

  // Gives null both when no object has the name and when the object found is not a visual item.
  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(
        test::findNamed(window()->contentItem(), QString::fromLatin1(name)));
  }
  // In Qt Quick an item reads as visible only if its parents are too, so an item inside a hidden
  // pane counts as not shown.
  bool shown(const char* name) const {
    QQuickItem* item = named(name);
    return item && item->isVisible();
  }
  // Clicks the middle of the item in scene coordinates: an item of 40 by 20 whose corner is at
  // (100, 50) is pressed at (120, 60). A missing item records a failure and leaves only this
  // helper, so the calling test goes on.
  void press(const char* name) {
    QQuickItem* item = named(name);
    ASSERT_NE(item, nullptr) << name;
    const QPoint centre =
        item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    mouse(QEvent::MouseButtonPress, centre);
    mouse(QEvent::MouseButtonRelease, centre);
    advance(300ms);
  }
  // Reads the property from the QML page itself, so it shows what reached the view and not just
  // the preview's own state. The page must already be on show.
  bool pageDark() const {
    return named("trevix-code-preview-workspace-page")->property("dark").toBool();
  }

  // The order of these members matters: each is built from ones above it, and destruction runs the
  // other way, so the preview engine goes before the hub and the gateways it uses.
  std::shared_ptr<EmbeddedBackendServer> server = EmbeddedBackendServer::open({}, clock);
  std::shared_ptr<Backend> backend = connectEmbeddedBackend(server, clock, {});
  std::shared_ptr<PreferencesStore> preferences = EmbeddedPreferencesStore::create(":memory:");
  std::shared_ptr<DebugLog> log =
      std::make_shared<DebugLog>(clock, std::make_shared<MemoryLogSink>(), Duration::zero());
  GatewayScope gateways{GatewayScopeServices{.backend = backend,
                                             .telemetry = std::make_shared<RivuReadTelemetry>(
                                                 clock, [](const std::string&) {}),
                                             .preferences = preferences},
                        clock};
  ChannelHub hub;
  std::unique_ptr<PreviewEngine> previewEngine;
  std::shared_ptr<test::ScriptedPreviewRuntime> runtime;
};

TEST_F(PreviewPanesTest, ThePreviewShowsTheProgramsChatWhoseThemeToggleIsThePreviews) {
  // The two adjacent literals join into a single JSON argument that names the project, ticket,
  // owner and session.
  test::runTask(trevixRivuPreviewEntrypoint(
      *previewEngine,
      {R"({"configuration": {"identity": {"project": "p1", "ticket": "t1", "owner": "user",)"
       R"( "session": "user"}}})"}));
  // The content is there only once the entry point has finished; the cast gives null if it is
  // anything but an app preview.
  auto* preview = qobject_cast<AppPreview*>(runtime->content.get());
  ASSERT_NE(preview, nullptr);
  // The QML below reads testPreview by name while it loads, so the property is set before show.
  engine->rootContext()->setContextProperty(QStringLiteral("testPreview"), preview);
  // The outer theme is dark, like the preview at its start. After one toggle the two differ, which
  // tells a change of the preview's palette from a change of the window's.
  ASSERT_NE(show(QStringLiteral(R"(
      import TrevixShell
      AppTheme {
        objectName: "test-main-window-theme"
        palette: Quilm.darkPalette
        EmbeddedRivuSurface { anchors.fill: parent; preview: testPreview }
      })"),
                 1200, 700),
            nullptr);
  advance(300ms);

  // The QML item carries its C++ view in a property, and the workspace is reached through that
  // view.
  auto* surface = qobject_cast<EmbeddedRivuSurfaceView*>(
      named("trevix-code-embedded-surface")->property("view").value<QObject*>());
  auto* workspace = qobject_cast<WorkspaceView*>(surface->workspace());
  ASSERT_NE(workspace, nullptr);
  // The program's chat page and ticket board, over the preview's own bindings.
  EXPECT_NE(qobject_cast<ChatPageView*>(workspace->chatPage()), nullptr);
  EXPECT_NE(workspace->workScope(), nullptr);
  EXPECT_TRUE(shown("trevix-code-chat-header"));

  ASSERT_TRUE(pageDark());
  grab(QStringLiteral("app-preview-embedded-chat-dark"));
  press("trevix-code-chat-theme");
  // The preview's state and the page's property are checked separately, so a toggle that changed
  // one without reaching the other would be caught.
  EXPECT_FALSE(preview->dark());
  EXPECT_FALSE(pageDark());
  // The surrounding window's palette is still dark, so the toggle stayed inside the preview.
  EXPECT_TRUE(named("test-main-window-theme")->property("palette").value<ThemePalette>().dark());
  grab(QStringLiteral("app-preview-embedded-chat-light"));
  // A second press must lead back to dark, which shows that the control toggles and does not just
  // set light.
  press("trevix-code-chat-theme");
  EXPECT_TRUE(preview->dark());
  EXPECT_TRUE(pageDark());
}

}  // namespace
}  // namespace trevix
