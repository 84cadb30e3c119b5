/*
 * Checks the arithmetic and small state machines behind the camera views without any QML. Sizes
 * and zooms are plain calculations; the focus ring and the lifecycle depend on answers that come
 * later, so the tests hold those back with completers, pump the event loop and move a manual
 * clock.
 */
#include "media/camera/camera_view_values.h"

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Continuations of completed futures may need several turns of the event loop, so a check made
// straight after complete could come too early.
void pumpCameraViews() {
  for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
}

TEST(CameraViewValues, ThePanelHeightFollowsTheScreenWithinItsLimits) {
  struct Case {
    double screen, panel;
  };
  // The panel is 0.58 of the screen, kept between 420 and 640: 1000 gives 580 and 800 gives 464,
  // while 600 would give 348 and is raised, and 1200 would give 696 and is cut.
  for (const Case c : {Case{1000, 580}, Case{600, 420}, Case{1200, 640}, Case{800, 464}}) {
    EXPECT_DOUBLE_EQ(CameraViewValues::panelHeightFor(c.screen), c.panel) << c.screen;
  }
}

TEST(CameraViewValues, ThePreviewCoversItsBoxAndTapsMapIntoTheCameraImage) {
  // A 1920 x 1080 sensor in portrait: shown 1080 x 1920, covering a 400 x 400 box by width.
  const CameraPreviewCover cover = CameraPreviewCover::of({1920, 1080}, false, {400, 400});
  EXPECT_EQ(cover.displayed, QSizeF(1080, 1920));
  EXPECT_DOUBLE_EQ(cover.scale, 400.0 / 1080);
  struct Case {
    QPointF surface, camera;
  };
  // Shown 400 x 711.1: the box sees the middle 400 of it vertically.
  const double h = 1920 * 400.0 / 1080;
  // Points are fractions of the box and of the image. About 155.6 of the 711.1 is hidden above and
  // below, so the box's top maps to 0.21875 and its bottom to 0.78125, while x passes unchanged.
  for (const Case c : {Case{{0.5, 0.5}, {0.5, 0.5}}, Case{{0, 0}, {0, (h - 400) / 2 / h}},
                       Case{{1, 1}, {1, (400 + (h - 400) / 2) / h}}}) {
    const QPointF mapped = cover.cameraPointFor(c.surface, {400, 400});
    EXPECT_NEAR(mapped.x(), c.camera.x(), 1e-9);
    EXPECT_NEAR(mapped.y(), c.camera.y(), 1e-9);
  }
  // Before the camera's size is known, a 1 x 1 size stands in, so that no division by zero arises.
  const CameraPreviewCover unknown = CameraPreviewCover::of({}, false, {400, 300});
  EXPECT_FALSE(unknown.known);
  EXPECT_EQ(unknown.displayed, QSizeF(1, 1));
  EXPECT_EQ(CameraPreviewCover::of({1920, 1080}, true, {10, 10}).displayed, QSizeF(1920, 1080));
}

TEST(CameraViewValues, OnlyTheNewestTapsAnswerShowsTheRingFor900Ms) {
  ManualClock clock;
  int changes = 0;
  auto ring = std::make_shared<CameraFocusRing>(clock, [&] { ++changes; });
  Completer<bool> first;
  Completer<bool> second;
  ring->focus([&](QPointF) { return first.future(); }, {0.2, 0.2});
  ring->focus([&](QPointF) { return second.future(); }, {0.7, 0.6});
  // The older tap's answer arrives while the newer one is pending; success or not, it must show
  // nothing.
  first.complete(true);
  pumpCameraViews();
  EXPECT_FALSE(ring->shown().has_value());
  second.complete(true);
  pumpCameraViews();
  ASSERT_TRUE(ring->shown().has_value());
  EXPECT_EQ(*ring->shown(), QPointF(0.7, 0.6));
  clock.advance(899ms);
  EXPECT_TRUE(ring->shown().has_value());
  clock.advance(1ms);
  EXPECT_FALSE(ring->shown().has_value());

  Completer<bool> refused;
  ring->focus([&](QPointF) { return refused.future(); }, {0.5, 0.5});
  refused.complete(false);
  pumpCameraViews();
  EXPECT_FALSE(ring->shown().has_value());
}

TEST(CameraViewValues, APinchScalesTheZoomItStartedFrom) {
  CameraPinchZoom pinch;
  EXPECT_FALSE(pinch.update(1, 1.5, 2.0, 1.0, 5.0).has_value());
  // The first two-finger update fixes the base scale, 1.2 at zoom 2, and leaves the zoom alone.
  // Then 2.4 / 1.2 doubles it to 4, and 6.0 / 1.2 would give 10, cut to 5. One finger or a zero
  // scale yields no zoom.
  EXPECT_DOUBLE_EQ(*pinch.update(2, 1.2, 2.0, 1.0, 5.0), 2.0);
  EXPECT_DOUBLE_EQ(*pinch.update(2, 2.4, 2.0, 1.0, 5.0), 4.0);
  EXPECT_DOUBLE_EQ(*pinch.update(2, 6.0, 2.0, 1.0, 5.0), 5.0);
  EXPECT_FALSE(pinch.update(2, 0.0, 2.0, 1.0, 5.0).has_value());
  pinch.reset();
  EXPECT_DOUBLE_EQ(*pinch.update(2, 3.0, 1.5, 1.0, 5.0), 1.5);
}

TEST(CameraViewValues, PausingTwiceSuspendsOnceAndResumingWaitsForTheSuspension) {
  int suspends = 0;
  int resumes = 0;
  Completer<void> suspension;
  auto lifecycle = std::make_shared<MediaCameraLifecycleState>(
      [&] {
        ++suspends;
        return suspension.future();
      },
      [&] {
        ++resumes;
        return Future<void>::ready();
      });
  using State = MediaCameraLifecycleState::AppState;
  lifecycle->changed(State::paused);
  lifecycle->changed(State::hidden);
  lifecycle->changed(State::inactive);
  EXPECT_EQ(suspends, 1);
  // Resuming while the suspension still runs must not open the camera yet; the request is kept
  // until the suspension completes.
  lifecycle->changed(State::resumed);
  pumpCameraViews();
  EXPECT_EQ(resumes, 0);
  suspension.complete();
  pumpCameraViews();
  EXPECT_EQ(resumes, 1);
}

}  // namespace
}  // namespace trevix
