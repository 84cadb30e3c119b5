/*
 * Shows the workspace shell, its settings sheet, update banners and the app preview in a real X
 * window, and grabs a named picture of each with a few size, pixel and state checks. A test loads
 * QML through the fixture's show or showShell, waits for the window to be exposed and then grabs.
 * The pictures share one window, engine and workspace, so each root item is detached and events
 * are flushed before the next is shown. The last test also runs a preview engine on a scripted
 * runtime, over a workspace that borrows the fixture's feature bindings.
 */
#include "workspace_view_fixture.h"

#include "base/channels/channel_hub.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "quilm/theme/app_theme_data.h"
#include "support/scripted_preview_runtime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

// A statically linked QML plugin needs this reference to be linked in and registered; without it
// the imports of TrevixDeviceFrame below would not resolve.
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)

namespace trevix {
namespace {

// Pictures of the workspace shell on a real window system, for a person to look at.
class WorkspaceScreenshotTest : public test::WorkspaceViewFixture {
 protected:
  // Skipping in SetUp keeps the test body from running, so on a platform other than xcb these
  // tests count as skipped, not failed. The fixture's constructor has already run by then, and its
  // destructor still does.
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }

  // Exposure arrives from the window system through the event loop, so this pumps events for up to
  // 30 seconds. A timeout records a failure but does not stop the calling test.
  void waitExposed() {
    const QDeadlineTimer bound(std::chrono::seconds(30));
    while (!window()->isExposed() && !bound.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      // processEvents returns when nothing is pending; the pause keeps the loop from spinning on a
      // whole core.
      QThread::msleep(5);
    }
    EXPECT_TRUE(window()->isExposed());
    flushEvents();
  }
};

TEST_F(WorkspaceScreenshotTest, TheWorkspaceAtThreeWidthsInBothPalettes) {
  // Unseen work on the preview tab shows its dot.
  workspace->setRightPaneVisible(true);
  // The signature starts as "p1" and the work tab is in front, so this change marks the preview
  // tab once activityChanged has notified the workspace. The mark lasts through all six pictures,
  // since that tab is never selected.
  previewSignature = "p2";
  activityChanged();
  for (const bool dark : {false, true}) {
    for (const int width : {700, 900, 1200}) {
      SCOPED_TRACE(width);
      QQuickItem* root = showShell(width, dark);
      ASSERT_NE(root, nullptr);
      waitExposed();
      const QImage shot = grab(QStringLiteral("workspace-%1-%2")
                                   .arg(width)
                                   .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
      // Holds only while one image pixel stands for one layout unit, which the pixel positions
      // sampled in the tests below also need.
      EXPECT_EQ(shot.width(), width);
      root->setParentItem(nullptr);
      flushEvents();
    }
  }
}

TEST_F(WorkspaceScreenshotTest, TheSettingsSheetAndTheUpdateBannerInBothPalettes) {
  // With two projects and a denied registration, the sheet has its project sort row and its
  // notification action to show. Both are set before a sheet opens.
  graph.projects->catalog = {RivuProject{.id = "p1", .name = "One"},
                             RivuProject{.id = "p2", .name = "Two"}};
  graph.notifications->current.state = RivuNotificationRegistrationState::denied;
  activityChanged();
  for (const bool dark : {false, true}) {
    const QString palette = dark ? QStringLiteral("dark") : QStringLiteral("light");
    QQuickItem* root = showShell(900, dark);
    ASSERT_NE(root, nullptr);
    waitExposed();
    QQuickItem* panel =
        qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("trevix-code-left-panel")));
    ASSERT_NE(panel, nullptr);
    QVariant route;
    // The call hands its result back as a QVariant. If it yields no route, the cast below gives
    // null and the pop is passed over.
    QMetaObject::invokeMethod(panel, "openGlobalSettings", Q_RETURN_ARG(QVariant, route));
    advance(std::chrono::milliseconds(600));
    grab(QStringLiteral("global-settings-sheet-%1").arg(palette));
    if (auto* opened = route.value<ModalSheetRoute*>()) opened->pop();
    advance(std::chrono::milliseconds(600));
    root->setParentItem(nullptr);
    flushEvents();

    for (const char* kind : {"ready", "installing"}) {
      // The banner reads a plain QtObject, so no update has to be under way. Both placeholders are
      // filled in one pass: "dark" and "ready" give Quilm.darkPalette and kind "ready", which also
      // picks the text.
      QQuickItem* banner = show(QStringLiteral(R"(
        import QtQuick
        import TrevixShell
        AppTheme {
          palette: Quilm.%1Palette
          Component.onCompleted: Quilm.animationsDisabled = true
          Rectangle { anchors.fill: parent; color: Quilm.%1Palette.background }
          FoundationUpdateBanner {
            width: parent.width
            banner: QtObject {
              property string kind: "%2"
              property string text: "%2" === "ready" ? "A signed Trevix Rivu update is ready."
                                                     : "A required Trevix Rivu update is being installed."
              property string updateLabel: "Update"
            }
          }
        })")
                                    .arg(palette, QLatin1String(kind)),
                                900, 120);
      ASSERT_NE(banner, nullptr);
      waitExposed();
      advance(std::chrono::milliseconds(100));
      grab(QStringLiteral("update-banner-%1-%2").arg(QLatin1String(kind), palette));
      banner->setParentItem(nullptr);
      flushEvents();
    }
  }
}

TEST_F(WorkspaceScreenshotTest, TheAppPreviewsWorkspaceInsideBothDeviceFrames) {
  // As a preview window shows the app's preview: the workspace under its own navigator, in the
  // preview's own dark palette, inside a phone frame and inside the desktop frame.
  const char* const surface = R"qml(
        C.StackView { anchors.fill: parent
          initialItem: AppScope { WorkspaceShell { anchors.fill: parent; workspace: testWorkspace } } })qml";
  // The frame member is QML with one %1 where the framed content goes; width and height size the
  // window, and mobile is the layout expected inside.
  struct Frame {
    QString name;
    QString frame;
    int width;
    int height;
    bool mobile;
  };
  // The desktop window leaves 20 on each side of its frame: 20 + 1000 + 20 = 1040 and 20 + 640 +
  // 20 = 680.
  const Frame frames[] = {
      {QStringLiteral("iphone-17"),
       QStringLiteral(R"(TrevixDeviceFrame { x: 40; y: 30; profileId: "iphone-17"
          chromeColor: AppTheme.palette.text %1 })"),
       560, 1060, true},
      {QStringLiteral("desktop"),
       QStringLiteral("TrevixDesktopFrame { x: 20; y: 20; width: 1000; height: 640 %1 }"), 1040,
       680, false},
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.name.toStdString());
    // The surface goes into the frame first, and the filled frame then into this page's own %1.
    QQuickItem* root = show(QStringLiteral(R"qml(
      import QtQuick.Controls.Basic as C
      import TrevixShell
      import TrevixDeviceFrame
      AppTheme { palette: Quilm.darkPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        Rectangle { anchors.fill: parent; color: "#2a2a2e" }
        %1 })qml")
                                .arg(f.frame.arg(QString::fromLatin1(surface))),
                            f.width, f.height);
    ASSERT_NE(root, nullptr);
    advance(std::chrono::milliseconds(300));
    waitExposed();
    const QImage shot = grab(QStringLiteral("app-preview-%1-frame").arg(f.name));
    // The frame's body just inside its left edge; the phone's screen lays the workspace out as a
    // phone, the desktop's as a window.
    EXPECT_EQ(shot.pixelColor(f.mobile ? 40 + 6 : 20 + 5, f.height / 2), QColor(0x11, 0x11, 0x13));
    EXPECT_EQ(workspace->mobile(), f.mobile);
    EXPECT_TRUE(shown("trevix-code-workspace-shell"));
    root->setParentItem(nullptr);
    flushEvents();
  }
}

// A preview's workspace over the fixture's feature bindings, which stay the fixture's.
class FixturePreviewWorkspace final : public AppPreviewWorkspace {
 public:
  explicit FixturePreviewWorkspace(std::shared_ptr<AppFeatureBindings> features)
      : m_features(std::move(features)) {}
  std::shared_ptr<AppFeatureBindings> features() const override { return m_features; }
  QCoro::Task<void> showProject(std::string) override { co_return; }
  std::string selectedConversationId() const override { return {}; }
  QCoro::Task<void> loadConversation(std::string) override { co_return; }
  // The fixture's destructor disposes the bindings; doing it here would end them while the
  // fixture's own workspace still uses them.
  void dispose() override {}

 private:
  std::shared_ptr<AppFeatureBindings> m_features;
};

TEST_F(WorkspaceScreenshotTest, TheEmbeddedSurfaceInThePhoneFrameInItsLightPalette) {
  // The app preview itself, as a preview engine's entry mounts it, toggled to light.
  ChannelHub hub;
  hub.setMethodHandler(kPreviewWindowServiceChannel,
                       [](std::string, Value) -> QCoro::Task<Value> { co_return Value::object(); });
  // Declared before the engine because the engine's factory captures it by reference. The factory
  // fills it while the entrypoint runs, and the test reaches the mounted content through it.
  std::shared_ptr<test::ScriptedPreviewRuntime> runtime;
  PreviewEngine previewEngine(
      hub,
      [&runtime](PreviewEngine::RuntimeSettings settings) {
        runtime = std::make_shared<test::ScriptedPreviewRuntime>(std::move(settings));
        return runtime;
      },
      {.workspace = [this](Value, PreviewInstanceRuntime&) -> std::shared_ptr<AppPreviewWorkspace> {
         return std::make_shared<FixturePreviewWorkspace>(features);
       },
       .inspection = {}});
  test::runTask(trevixRivuPreviewEntrypoint(
      previewEngine,
      {R"({"configuration": {"identity": {"project": "p1", "ticket": "t1", "owner": "user",)"
       R"( "session": "user"}}})"}));
  auto* preview = qobject_cast<AppPreview*>(runtime->content.get());
  ASSERT_NE(preview, nullptr);
  preview->updateThemeMode(AppPreview::ThemeMode::light);
  // Must be set before show loads the QML that names testPreview. The context does not own the
  // preview; the runtime's content does.
  engine->rootContext()->setContextProperty(QStringLiteral("testPreview"), preview);

  QQuickItem* root = show(QStringLiteral(R"qml(
      import TrevixShell
      import TrevixDeviceFrame
      AppTheme { palette: Quilm.darkPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        Rectangle { anchors.fill: parent; color: "#2a2a2e" }
        TrevixDeviceFrame { x: 40; y: 30; profileId: "iphone-17"
          chromeColor: Quilm.lightPalette.text
          EmbeddedRivuSurface { anchors.fill: parent; preview: testPreview } } })qml"),
                          560, 1060);
  ASSERT_NE(root, nullptr);
  advance(std::chrono::milliseconds(300));
  waitExposed();
  const QImage shot = grab(QStringLiteral("app-preview-embedded-iphone-17-light"));
  EXPECT_TRUE(shown("trevix-code-workspace-shell"));
  EXPECT_FALSE(named("trevix-code-preview-workspace-page")->property("dark").toBool());
  // The phone's screen shows the preview's light background, not the window's dark one.
  EXPECT_EQ(shot.pixelColor(40 + 200, 1060 / 2), AppThemeData::light()->background);
  // Taken down from reader to read: the surface leaves the window, the context lets go of the
  // preview, and only then is the content destroyed. The flush between lets queued work finish
  // while the preview still exists.
  root->setParentItem(nullptr);
  engine->rootContext()->setContextProperty(QStringLiteral("testPreview"), nullptr);
  flushEvents();
  runtime->content.reset();
  flushEvents();
}

}  // namespace
}  // namespace trevix
