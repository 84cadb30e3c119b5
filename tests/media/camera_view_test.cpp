/*
 * Runs the camera stage's QML over a scripted camera platform and checks both ends: what the items
 * show, and what reaches the provider and the script's log. The fixture builds one chain, from the
 * script through the session and the provider to the QML camera object, and showStage must build
 * it before anything else is used. After that, open takes the camera live, and taps or direct
 * calls on the QML state objects act on it. Each step ends in settle, which moves time on as well
 * as delivering events, so timed checks have to count it.
 */
#include "media/camera/media_camera_controls.h"
#include "media/camera/media_camera_list_cache.h"
#include "media/camera/media_camera_provider.h"
#include "media/camera/plugin_media_camera_session.h"
#include "media/views/camera_view_objects.h"
#include "scripted_camera_platform.h"

#include "support/quick_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

// A statically linked QML module registers its types only if its plugin is imported; without this
// the stage's "import TrevixMedia" would not resolve. The macro has to stand outside any
// namespace.
Q_IMPORT_QML_PLUGIN(TrevixMediaPlugin)

namespace trevix {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;

const MediaCameraDescription kBackCamera{"back-1", "Back", MediaCameraLens::back};
const MediaCameraDescription kFrontCamera{"front-1", "Front", MediaCameraLens::front};

// The camera sheet's stage over the scripted camera layer, in a 400 x 800 window: the stage,
// the live preview with its focus surface, and the lifecycle around them, all bound to one
// provider as the composer binds them.
class CameraViewTest : public test::QuickFixture {
 protected:
  CameraViewTest() {
    script->folder = folder.path();
    script->cameras = {kBackCamera, kFrontCamera};
  }

  // The provider goes first, so the starts and zooms released next find it already disposed.
  // Settling then lets their coroutines finish while the fixture's members still exist. A test
  // that never called showStage has no provider, hence the check.
  ~CameraViewTest() override {
    if (provider) provider->disposeProvider();
    script->releaseStart();
    script->releaseZoom();
    settle();
  }

  QQuickItem* showStage() {
    session = PluginMediaCameraSession::create(
        std::make_shared<test::ScriptedCameraPlatform>(script), cameras);
    // Held weakly, so the two holders of this callback do not keep the session alive through it;
    // once the session is gone the answer is null.
    auto controls = [weak = std::weak_ptr(session)] {
      auto s = weak.lock();
      return s ? s->controls() : nullptr;
    };
    provider = MediaCameraProviderImpl::create(session, controls);
    camera = new MediaCameraObject(provider, controls);
    // The object has no parent, so the engine is told never to collect it; the root's destruction
    // deletes it instead.
    QQmlEngine::setObjectOwnership(camera, QQmlEngine::CppOwnership);
    root = show(QStringLiteral(R"qml(
      import TrevixMedia
      Rectangle {
        id: root
        color: "black"
        property MediaCameraObject camera: null
        property var photos: []
        property alias preview: preview
        property alias lifecycle: lifecycle
        MediaCameraLifecycle {
          id: lifecycle; anchors.fill: parent; camera: root.camera
          CameraStage {
            anchors.fill: parent
            preview: MediaCameraPreview {
              id: preview; camera: root.camera; focusLabel: "Focus"; landscape: false }
            canSwitch: root.camera ? root.camera.canSwitchCamera : false
            shutterEnabled: root.camera ? root.camera.live : false
            flashOn: root.camera ? root.camera.flashOn : false
            labels: ({ shutter: "Take photo", flashOn: "Flash on", flashOff: "Flash off",
                       switchCamera: "Switch camera" })
            shutterAction: function() { root.camera.capture() }
            switchAction: function() { root.camera.switchCamera() }
            flashAction: function(on) { root.camera.setFlash(on) }
          }
        }
        Connections {
          target: root.camera
          function onCaptured(name) { root.photos = root.photos.concat([name]) }
        }
      })qml"),
                400, 800);
    if (root) {
      // Deleting later leaves the object in place while the root is still being torn down, as its
      // bindings point at it.
      QObject::connect(root, &QObject::destroyed, camera, &QObject::deleteLater);
      // Set after the root is created, so the bindings first run with a null camera. That is why
      // the QML tests root.camera before reading it.
      root->setProperty("camera", QVariant::fromValue(camera));
    }
    return root;
  }

  QQuickItem* item(const char* name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
  }
  // Call it after showStage has succeeded: root and the preview are dereferenced without a check.
  CameraFocusSurfaceState* surface() const {
    return root->property("preview")
        .value<QQuickItem*>()
        ->property("surfaceState")
        .value<CameraFocusSurfaceState*>();
  }
  // Clicks the target's centre, mapped to window coordinates, through real mouse events, so a
  // disabled or covered item is not reached as it would be by calling its action.
  void click(QQuickItem* target) {
    // Columns place their children when polished, before the next frame.
    target->parentItem()->ensurePolished();
    const QPoint at =
        target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    mouse(QEvent::MouseButtonPress, at);
    mouse(QEvent::MouseButtonRelease, at);
    settle();
  }
  // Takes window coordinates; the stage fills the 400 x 800 window, so they are the focus
  // surface's coordinates too.
  void tapAt(QPoint at) {
    mouse(QEvent::MouseButtonPress, at);
    mouse(QEvent::MouseButtonRelease, at);
    settle();
  }
  // Ten rounds of events and 16 ms frames, so each call moves time by 160 ms. The rounds alternate
  // because an event may change what the next frame shows, and a frame may post new events.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      QCoreApplication::processEvents();
      advance(16ms);
    }
  }
  // Needs the provider that showStage makes. Settling afterwards lets the QML bindings take up the
  // live state.
  void open() {
    test::runTask(provider->open());
    settle();
  }

  // Declared first and so destroyed last, after the members that work with files in it.
  test::TempDir folder;
  std::shared_ptr<test::ScriptedCameraScript> script =
      std::make_shared<test::ScriptedCameraScript>();
  std::shared_ptr<MediaCameraListCache> cameras = std::make_shared<MediaCameraListCache>();
  std::shared_ptr<PluginMediaCameraSession> session;
  std::shared_ptr<MediaCameraProviderImpl> provider;
  // Not owned here: it is deleted along with root.
  MediaCameraObject* camera = nullptr;
  QQuickItem* root = nullptr;
};

TEST_F(CameraViewTest, TheStageDrivesTheCameraOnceItIsLive) {
  ASSERT_TRUE(showStage());
  QQuickItem* shutter = item("camera-shutter");
  QQuickItem* flash = item("camera-flash");
  QQuickItem* cameraSwitch = item("camera-switch");
  ASSERT_TRUE(shutter && flash && cameraSwitch);

  // Still preparing: every control is disabled at once.
  for (QQuickItem* control : {shutter, flash, cameraSwitch}) EXPECT_FALSE(control->isEnabled());

  open();
  for (QQuickItem* control : {shutter, flash, cameraSwitch}) EXPECT_TRUE(control->isEnabled());
  EXPECT_EQ(flash->property("label").toString(), QStringLiteral("Flash off"));
  grab(QStringLiteral("camera-stage"));

  click(flash);
  EXPECT_EQ(provider->flashMode(), MediaCameraFlashMode::on);
  // On the back camera, flash on means a lit torch, so the platform must have been asked for it.
  EXPECT_THAT(script->log, Contains("torch back-1"));
  EXPECT_EQ(flash->property("label").toString(), QStringLiteral("Flash on"));

  click(cameraSwitch);
  EXPECT_EQ(provider->facing(), MediaCameraFacing::front);
  EXPECT_EQ(camera->cameraId(), QStringLiteral("front-1"));

  // A photo suspends the camera, which disables the stage until the sheet reopens it.
  click(shutter);
  // The capture runs on after the click returns; its name arrives through the captured signal,
  // which the QML root appends to photos.
  test::spinUntil([&] { return !root->property("photos").toStringList().isEmpty(); });
  ASSERT_EQ(root->property("photos").toStringList().size(), 1);
  EXPECT_FALSE(root->property("photos").toStringList().front().isEmpty());
  for (QQuickItem* control : {shutter, flash, cameraSwitch}) EXPECT_FALSE(control->isEnabled());
}

TEST_F(CameraViewTest, WithoutASecondCameraTheSwitchIsAbsent) {
  // Changed before opening, which is when the list is asked for.
  script->cameras = {kBackCamera};
  ASSERT_TRUE(showStage());
  open();
  EXPECT_TRUE(item("camera-flash")->isVisible());
  EXPECT_FALSE(item("camera-switch")->isVisible());
}

TEST_F(CameraViewTest, ATapFocusesThereOnTheCoveredImageAndShowsTheRingFor900ms) {
  ASSERT_TRUE(showStage());
  QQuickItem* ring = item("camera-focus-ring");
  ASSERT_TRUE(ring);
  tapAt({200, 300});
  EXPECT_TRUE(script->focusPoints.empty()) << "no focus before the camera is live";

  open();
  // A 1920 x 1080 sensor upright covers 400 x 800 at 800 / 1920: 450 x 800, 25 cut on each side.
  tapAt({0, 400});
  tapAt({200, 200});
  ASSERT_EQ(script->focusPoints.size(), 2u);
  // The tap at x 0 lies 25 into the 450 wide image, giving 25 / 450, about 0.056. The second, at
  // 200, gives 225 / 450 = 0.5. Nothing is cut vertically, so y is 400 / 800 and 200 / 800.
  EXPECT_NEAR(script->focusPoints[0].x(), 25.0 / 450.0, 1e-6);
  EXPECT_NEAR(script->focusPoints[0].y(), 0.5, 1e-6);
  EXPECT_NEAR(script->focusPoints[1].x(), 0.5, 1e-6);
  EXPECT_NEAR(script->focusPoints[1].y(), 0.25, 1e-6);

  // The ring sits on the newest tap, in the surface's own coordinates.
  ASSERT_TRUE(ring->isVisible());
  // An item's position is its top left corner, so a tap at 200 puts the ring at 176 on both axes.
  EXPECT_DOUBLE_EQ(ring->x(), 200 - 24);
  EXPECT_DOUBLE_EQ(ring->y(), 200 - 24);
  // The taps' own frames took 160 ms.
  advance(700ms);
  // Since the second tap 160 + 700 = 860 ms have passed, still below 900; the next 100 make 960.
  EXPECT_TRUE(ring->isVisible());
  advance(100ms);
  EXPECT_FALSE(ring->isVisible());
}

TEST_F(CameraViewTest, APinchZoomsFromItsStartWithinTheCamerasRange) {
  ASSERT_TRUE(showStage());
  open();
  CameraFocusSurfaceState* state = surface();
  ASSERT_TRUE(state && state->zoomOffered());
  // Marks the start of a new pinch, so the first scale that follows becomes its base. From zoom 1
  // with base 2.0, scale 4.0 asks for 2, and 20.0 asks for 10, which is cut to the camera's 5.
  state->pinchBoundary();
  state->pinchUpdated(2, 2.0);
  state->pinchUpdated(2, 4.0);
  state->pinchUpdated(2, 20.0);
  settle();
  script->releaseZoom();
  settle();
  ASSERT_FALSE(script->zooms.empty());
  // Checks the last zoom alone, as requests made while another runs are merged and the values
  // between may be skipped.
  EXPECT_DOUBLE_EQ(script->zooms.back(), 5.0);
}

TEST_F(CameraViewTest, APinchOnACameraWithoutAZoomRangeDoesNothing) {
  // A largest zoom of 1 leaves no range to move in, so the surface offers no zoom and a threefold
  // spread sends nothing.
  script->maxZoom = 1.0;
  ASSERT_TRUE(showStage());
  open();
  EXPECT_FALSE(surface()->zoomOffered());
  surface()->pinchUpdated(2, 1.0);
  surface()->pinchUpdated(2, 3.0);
  settle();
  EXPECT_TRUE(script->zooms.empty());
}

TEST_F(CameraViewTest, LeavingTheForegroundSuspendsOnceAndReturningReopens) {
  ASSERT_TRUE(showStage());
  open();
  auto* watcher = root->property("lifecycle")
                      .value<QQuickItem*>()
                      ->property("watcher")
                      .value<MediaCameraLifecycleWatcher*>();
  ASSERT_TRUE(watcher);
  // Drops the lines of the first opening, so the checks below count what the suspension and the
  // reopening add.
  script->log.clear();

  // Leaving passes through two states, yet the camera may be disposed of once only. The watcher is
  // called directly, without changing the real application's state.
  watcher->applicationStateChanged(Qt::ApplicationHidden);
  watcher->applicationStateChanged(Qt::ApplicationSuspended);
  settle();
  EXPECT_EQ(provider->phase(), MediaCameraPhase::suspended);
  EXPECT_THAT(script->log, ElementsAre("dispose back-1"));
  EXPECT_FALSE(item("camera-shutter")->isEnabled());

  // Inactive is not yet the foreground, so the camera stays suspended until the active state
  // arrives.
  watcher->applicationStateChanged(Qt::ApplicationInactive);
  settle();
  EXPECT_EQ(provider->phase(), MediaCameraPhase::suspended);

  watcher->applicationStateChanged(Qt::ApplicationActive);
  settle();
  EXPECT_EQ(provider->phase(), MediaCameraPhase::live);
  EXPECT_TRUE(item("camera-shutter")->isEnabled());
  EXPECT_EQ(std::count(script->log.begin(), script->log.end(), "create back-1"), 1);
}

}  // namespace
}  // namespace trevix
