/*
 * Checks the camera provider and its session over a scripted platform, with no views. Each test
 * sets the script's cameras, errors or delays, runs the provider's tasks, and reads back the
 * phase, the flags and the script's log of platform calls. Races are staged by making the script
 * hold a start or a zoom until it is released, so the order of events is fixed by the test and not
 * by timing.
 */
#include "media/camera/media_camera_controls.h"
#include "media/camera/media_camera_list_cache.h"
#include "media/camera/media_camera_provider.h"
#include "media/camera/plugin_media_camera_session.h"
#include "scripted_camera_platform.h"

#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace trevix {
namespace {

using ::testing::ElementsAre;

const MediaCameraDescription kBackCamera{"back-1", "Back", MediaCameraLens::back};
const MediaCameraDescription kFrontCamera{"front-1", "FaceTime", MediaCameraLens::front};

class MediaCameraTest : public ::testing::Test {
 protected:
  MediaCameraTest() {
    script->folder = folder.path();
    script->cameras = {kBackCamera, kFrontCamera};
  }

  // Tests that need other cameras from the start dispose of this provider, change the script and
  // call makeProvider again.
  void SetUp() override { makeProvider(); }

  // Replaces the session and the provider but keeps the script and the list cache, so a list
  // already fetched is used again unless the cache is cleared.
  void makeProvider() {
    session = PluginMediaCameraSession::create(
        std::make_shared<test::ScriptedCameraPlatform>(script), cameras);
    provider = MediaCameraProviderImpl::create(session, [weak = std::weak_ptr(session)] {
      auto s = weak.lock();
      return s ? s->controls() : nullptr;
    });
  }

  // Released starts and zooms resume coroutines, so the loop is pumped here, while the members
  // they use still exist.
  ~MediaCameraTest() override {
    if (provider) provider->disposeProvider();
    script->releaseStart();
    script->releaseZoom();
    pump();
  }

  static void pump() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }

  test::TempDir folder;
  std::shared_ptr<test::ScriptedCameraScript> script =
      std::make_shared<test::ScriptedCameraScript>();
  std::shared_ptr<MediaCameraListCache> cameras = std::make_shared<MediaCameraListCache>();
  std::shared_ptr<PluginMediaCameraSession> session;
  std::shared_ptr<MediaCameraProviderImpl> provider;
};

TEST_F(MediaCameraTest, OpensTheRequestedCameraAndReappliesTheFlash) {
  test::runTask(provider->open());
  EXPECT_EQ(provider->phase(), MediaCameraPhase::live);
  EXPECT_EQ(provider->facing(), MediaCameraFacing::back);
  EXPECT_TRUE(provider->canSwitchCamera());
  EXPECT_FALSE(provider->busy());
  EXPECT_TRUE(provider->canFocus());
  EXPECT_EQ(provider->maxZoom(), 5.0);
  // Opening sets the flash twice, both times to off, the mode a new provider starts with; the
  // exact order is part of the check.
  EXPECT_THAT(script->log, ElementsAre("create back-1", "initialize back-1", "flash off back-1",
                                       "flash off back-1"));
  test::runTask(provider->toggleFlash());
  EXPECT_EQ(provider->flashMode(), MediaCameraFlashMode::on);
  EXPECT_EQ(script->log.back(), "torch back-1");
}

TEST_F(MediaCameraTest, EachErrorCodeEndsInItsPhase) {
  struct Case {
    const char* code;
    bool fromList;
    MediaCameraPhase phase;
  };
  const Case cases[] = {
      {"CameraAccessDenied", false, MediaCameraPhase::permissionDenied},
      {"permissionRestricted", false, MediaCameraPhase::permissionDenied},
      {"NotAllowedError", true, MediaCameraPhase::permissionDenied},
      {"noCameraAvailable", false, MediaCameraPhase::unavailable},
      {"NotFoundError", true, MediaCameraPhase::unavailable},
      {"formatUnsupported", false, MediaCameraPhase::unavailable},
      {"somethingElse", false, MediaCameraPhase::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case starts afresh. Without clearing the cache, the list kept by an earlier case would
    // be used and a scripted list error would never be met; without clearing the errors, one
    // case's failure would leak into the next.
    provider->disposeProvider();
    cameras->clear();
    script->listError.reset();
    script->initError.clear();
    if (c.fromList) {
      script->listError = c.code;
    } else {
      // Errors are keyed by camera, and the back camera is the one a new provider opens.
      script->initError[kBackCamera.id] = c.code;
    }
    makeProvider();
    test::runTask(provider->open());
    EXPECT_EQ(provider->phase(), c.phase);
    EXPECT_FALSE(provider->busy());
    // A failed list is not kept: the next session asks again.
    EXPECT_EQ(cameras->hasRequest(), !c.fromList);
  }
}

TEST_F(MediaCameraTest, AMachineWithoutCamerasIsUnavailableAndCannotSwitch) {
  script->cameras = {};
  test::runTask(provider->open());
  EXPECT_EQ(provider->phase(), MediaCameraPhase::unavailable);
  // With no other camera to turn to, switching returns without touching the platform, so the log
  // stays empty.
  test::runTask(provider->switchCamera());
  EXPECT_TRUE(script->log.empty());
}

TEST_F(MediaCameraTest, ASuspendDuringAStartWinsAndTheStartReleasesItsCamera) {
  script->slowStart = true;
  QCoro::Task<void> opening = provider->open();
  // Waits until the start has really reached the platform, but for a limited number of rounds, so
  // that a start that never comes fails the check below and does not hang the test.
  for (int i = 0; i < 20 && script->pendingStarts.empty(); ++i) pump();
  ASSERT_EQ(script->pendingStarts.size(), 1U);
  QCoro::Task<void> suspending = provider->suspend();
  // The phase changes at once, before the held start has finished and before the suspension is
  // awaited.
  EXPECT_EQ(provider->phase(), MediaCameraPhase::suspended);
  script->releaseStart();
  test::runTask(std::move(opening));
  test::runTask(std::move(suspending));
  EXPECT_EQ(provider->phase(), MediaCameraPhase::suspended);
  EXPECT_FALSE(provider->busy());
  EXPECT_EQ(session->controller(), nullptr);
  // Opening counted 1 and suspending 2, so the start that still carries 1 can tell it is out of
  // date. It then disposes of the camera it had just initialised, and no flash line is logged.
  EXPECT_EQ(session->startCounter(), 2U);
  EXPECT_THAT(script->log, ElementsAre("create back-1", "initialize back-1", "dispose back-1"));

  // Reopened: the stale start changed nothing, the new one goes live.
  script->slowStart = false;
  test::runTask(provider->open());
  EXPECT_EQ(provider->phase(), MediaCameraPhase::live);
  EXPECT_EQ(session->startCounter(), 3U);
}

TEST_F(MediaCameraTest, ZoomRequestsWhileOneRunsCoalesceToTheNewest) {
  test::runTask(provider->open());
  // Switched on after opening, so that the zoom set during initialisation is not held.
  script->slowZoom = true;
  QCoro::Task<void> first = provider->setZoom(2.0);
  for (int i = 0; i < 20 && script->pendingZooms.empty(); ++i) pump();
  ASSERT_EQ(script->pendingZooms.size(), 1U);
  EXPECT_TRUE(provider->busy());
  // Finishes although the first zoom is still held: it just replaces the value waiting to be sent.
  // The 3 is in turn replaced by the next call and never reaches the platform.
  test::runTask(provider->setZoom(3.0));
  test::runTask(provider->setZoom(9.0));  // clamped to the camera's 5
  // Must come before the release, or the follow-up zoom would be held as well and the first task,
  // which sends it, would not end.
  script->slowZoom = false;
  script->releaseZoom();
  test::runTask(std::move(first));
  // The first zoom of the controls' initialisation (1.0), then 2, then straight to the newest.
  EXPECT_THAT(script->zooms, ElementsAre(1.0, 2.0, 5.0));
  EXPECT_EQ(provider->zoom(), 5.0);
  EXPECT_FALSE(provider->busy());
}

TEST_F(MediaCameraTest, ACameraWithoutAZoomRangeIgnoresPinches) {
  script->maxZoom = 1.0;
  test::runTask(provider->open());
  test::runTask(provider->setZoom(2.0));
  // Not even the initial zoom of 1.0 is sent when the camera has no range.
  EXPECT_TRUE(script->zooms.empty());
  EXPECT_FALSE(provider->busy());
}

TEST_F(MediaCameraTest, ACaptureSuspendsAndMirrorsAFrontPhotoAndAFailureGivesNoImage) {
  // The provider made by SetUp has not opened yet, so no list is cached and the new one sees the
  // front camera alone.
  provider->disposeProvider();
  script->cameras = {kFrontCamera};
  makeProvider();
  test::runTask(provider->open());
  ASSERT_EQ(provider->facing(), MediaCameraFacing::front);
  EXPECT_FALSE(provider->canSwitchCamera());
  const std::optional<MediaImage> photo = test::runTask(provider->capture());
  ASSERT_TRUE(photo.has_value());
  EXPECT_EQ(photo->name, "capture-0.png");
  EXPECT_EQ(photo->mimeType, "image/png");
  QImage mirrored;
  ASSERT_TRUE(mirrored.loadFromData(photo->bytes));
  // The corner pixel shows which way round the picture is, as mirroring swaps left and right.
  EXPECT_EQ(mirrored.pixelColor(0, 0), QColor(Qt::blue));
  // The photo is handed over as bytes, so the platform's file is removed once it has been read.
  EXPECT_FALSE(std::filesystem::exists(script->capturedFiles.at(0)));
  EXPECT_EQ(provider->phase(), MediaCameraPhase::suspended);
  EXPECT_EQ(session->controller(), nullptr);

  test::runTask(provider->open());
  // The successful capture left the camera suspended, hence the reopening before this one. A
  // failed capture ends in the failed phase and gives no image.
  script->captureFails = true;
  EXPECT_FALSE(test::runTask(provider->capture()).has_value());
  EXPECT_EQ(provider->phase(), MediaCameraPhase::failed);
}

TEST_F(MediaCameraTest, AFrontCameraAcceptsTheFlashWithoutATorchAndKeepsItOnReopening) {
  provider->disposeProvider();
  script->cameras = {kFrontCamera};
  makeProvider();
  test::runTask(provider->open());
  test::runTask(provider->toggleFlash());
  EXPECT_EQ(provider->flashMode(), MediaCameraFlashMode::on);
  test::runTask(provider->suspend());
  test::runTask(provider->open());
  // The flash mode belongs to the provider and outlives the suspended camera. For a front camera
  // it is just remembered: no torch is asked for, either on toggling or on reopening.
  EXPECT_EQ(provider->flashMode(), MediaCameraFlashMode::on);
  for (const std::string& line : script->log) EXPECT_NE(line, "torch front-1");
}

TEST_F(MediaCameraTest, SwitchingKeepsAStillAndOpensTheOtherCamera) {
  test::runTask(provider->open());
  test::runTask(provider->switchCamera());
  EXPECT_EQ(provider->facing(), MediaCameraFacing::front);
  EXPECT_EQ(provider->phase(), MediaCameraPhase::live);
  // The still gives the view something to show while one camera closes and the other starts.
  EXPECT_TRUE(session->retainedPreview().has_value());
  EXPECT_EQ(session->controller()->description().id, "front-1");
}

TEST_F(MediaCameraTest, SessionsOfOneEngineShareOneCameraList) {
  test::runTask(provider->open());
  auto second = PluginMediaCameraSession::create(
      std::make_shared<test::ScriptedCameraPlatform>(script), cameras);
  EXPECT_EQ(test::runTask(second->start(MediaCameraFacing::front)).availability,
            MediaCameraAvailability::ready);
  // The second session finds the list in the shared cache, so the platform is asked once for both.
  EXPECT_EQ(script->listRequests, 1);
  // The fixture's destructor disposes of its own provider alone, so this session has to be stopped
  // here.
  test::runTask(second->stop());
}

TEST_F(MediaCameraTest, AnAdjustmentAnswersFalseOnceTheCameraHasGone) {
  test::runTask(provider->open());
  EXPECT_TRUE(test::runTask(provider->focusAt({0.5, 0.5})));
  test::runTask(provider->suspend());
  // With no camera left, an adjustment answers false and does not throw, both through the provider
  // and on the session itself.
  EXPECT_FALSE(test::runTask(provider->focusAt({0.5, 0.5})));
  EXPECT_FALSE(test::runTask(session->focusAt({0.5, 0.5})));
}

}  // namespace
}  // namespace trevix
