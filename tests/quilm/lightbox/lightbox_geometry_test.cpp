/*
 * Checks the lightbox geometry as plain functions of numbers, sizes and transforms, with no window
 * or event loop. The cases follow a gesture in order: a translation is clamped to the viewport, a
 * drag is split between panning and a dismissal offset, that offset and its velocity decide
 * whether the lightbox closes, and a closing image flies on along the drag. Double-tap zoom and
 * pinch come last, with their scale limits and fixed points. The tests share no state but the
 * constant viewport.
 */
#include "quilm/lightbox/lightbox_geometry.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

namespace geometry = LightboxGeometry;

const QSizeF kViewport(400, 800);

// One axis at a time. In the last case the image starts at 100 and is 1000 long, so covering
// 0..400 needs a translation from -700 to -100, and -50 is clamped to -100.
TEST(LightboxGeometry, ConstrainsEachAxisByWhetherTheImageCoversIt) {
  struct Case {
    double extent, origin, translation, viewport, expected;
  };
  const Case cases[] = {
      {200, 100, 37, 400, 0},       // smaller than the viewport: centred whatever the pan
      {400, 0, 55, 400, 0},         // exactly covering: centred
      {800, 0, 50, 400, 0},         // past the left edge: clamped to it
      {800, 0, -500, 400, -400},    // past the right edge
      {800, 0, -120, 400, -120},    // within: kept
      {1000, 100, -50, 400, -100},  // origin shifts the allowed range
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(geometry::constrainedAxis(c.extent, c.origin, c.translation, c.viewport),
                     c.expected)
        << c.extent << " " << c.origin << " " << c.translation;
  }
}

TEST(LightboxGeometry, AZoomedImageSmallerThanTheViewportStaysCentredOnThatAxis) {
  // A wide image 400 x 200 at 2x: 800 wide (covers), 400 high (the viewport is 800): centred.
  const QSizeF image(400, 200);
  const QTransform zoomed(2, 0, 0, 2, -150, 30);
  const QPointF c = geometry::constrainedTranslation(image, zoomed, kViewport);
  EXPECT_DOUBLE_EQ(c.x(), -150);
  // rect top 300, scaled 600; extent 400: (800 - 400) / 2 - 600 = -400.
  EXPECT_DOUBLE_EQ(c.y(), -400);
}

// The constrained value is the new translation after clamping, last the one before this step. With
// last -20, delta 30 and the edge at 0, the pan uses 20 and the remaining 10 becomes dismissal. An
// existing offset is used up first: 25 with delta -10 leaves 15 while the translation stays at
// -20. What a step has left beyond zero is not turned into a pan.
TEST(LightboxGeometry, ADragSplitsIntoPanAndDismissal) {
  struct Case {
    const char* what;
    double constrained, delta, dismiss, last;
    double translation, nextDismiss;
  };
  const Case cases[] = {
      {"an unzoomed image moves only as dismissal", 0, 12, 0, 0, 0, 12},
      {"a pan within the edges", -110, -10, 0, -100, -110, 0},
      {"a pan stopped at the edge: the rest dismisses", 0, 30, 0, -20, 0, 10},
      {"dragging back shrinks the offset first", -20, -10, 25, -20, -20, 15},
      {"and never past zero", -20, -40, 25, -20, -20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(geometry::resolvedTranslation(c.constrained, c.delta, c.dismiss, c.last),
                     c.translation);
    EXPECT_DOUBLE_EQ(geometry::resolvedDismiss(c.constrained, c.delta, c.dismiss, c.last),
                     c.nextDismiss);
  }
}

TEST(LightboxGeometry, DismissesByDistanceOrByVelocityAlongTheDrag) {
  EXPECT_DOUBLE_EQ(geometry::dismissDistanceThreshold(kViewport), 72);
  struct Case {
    QPointF offset, velocity;
    bool dismisses;
    double progress;
  };
  // Either condition is enough: 80 down closes even with the velocity pointing back up, and 30
  // down closes at 500 along the drag. Progress stops at 1.
  const Case cases[] = {
      {{0, 0}, {0, 2000}, false, 0},          {{0, 30}, {0, 100}, false, 30.0 / 72},
      {{0, 36}, {0, 0}, false, 0.5},          {{0, 72}, {0, 0}, true, 1},
      {{0, 80}, {0, -50}, true, 1},           {{0, 30}, {0, 500}, true, 30.0 / 72},
      {{0, 30}, {500, 0}, false, 30.0 / 72},  // across the drag: no flick
      {{0, 30}, {0, -500}, false, 30.0 / 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset.y() * 10000 + c.velocity.x() + c.velocity.y());
    EXPECT_EQ(geometry::shouldDismiss(c.offset, c.velocity, kViewport), c.dismisses);
    EXPECT_DOUBLE_EQ(geometry::dismissProgress(c.offset, kViewport), c.progress);
  }
  // A viewport without width must give exactly 0 for a real offset, not an infinity or NaN.
  EXPECT_EQ(geometry::dismissProgress({0, 10}, QSizeF(0, 800)), 0);
}

TEST(LightboxGeometry, TheFlightContinuesAlongTheDrag) {
  const QPointF target = geometry::dismissFlightTarget({30, 40}, kViewport);
  // Length 50 extended by 72 x 0.6.
  EXPECT_NEAR(target.x(), 30 * (50 + 43.2) / 50, 1e-9);
  EXPECT_NEAR(target.y(), 40 * (50 + 43.2) / 50, 1e-9);
  // A zero offset has no direction to extend, so the target stays at the origin.
  EXPECT_EQ(geometry::dismissFlightTarget({0, 0}, kViewport), QPointF(0, 0));
}

TEST(LightboxGeometry, ZoomKeepsTheTappedPointAndStaysWithinItsLimits) {
  const QPointF tap(120, 300);
  const QTransform zoomed = geometry::zoomedAround(QTransform(), tap);
  EXPECT_DOUBLE_EQ(geometry::largestScale(zoomed), 2.5);
  EXPECT_TRUE(geometry::isZoomed(zoomed));
  // At scale 2.5 this holds only with a translation of (-180, -450): 2.5 * 120 - 180 = 120.
  EXPECT_EQ(zoomed.map(tap), tap);
  EXPECT_FALSE(geometry::isZoomed(QTransform(1.005, 0, 0, 1.005, 0, 0)));

  struct Case {
    double factor, scale;
  };
  // Starting from the identity, the factor is the scale asked for: 0.5 is raised to 1 and 9
  // lowered to 4. The pinch centre must stay put even when the factor is cut.
  for (const Case c : {Case{0.5, 1.0}, Case{3.0, 3.0}, Case{9.0, 4.0}}) {
    const QTransform pinched = geometry::pinched(QTransform(), c.factor, {200, 400});
    EXPECT_DOUBLE_EQ(geometry::largestScale(pinched), c.scale) << c.factor;
    EXPECT_EQ(pinched.map(QPointF(200, 400)), QPointF(200, 400));
  }
}

}  // namespace
}  // namespace trevix
