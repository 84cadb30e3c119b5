/*
 * Checks the measurements derived for two phone profiles against a table of expected values, and
 * the lookup of a profile by its id. The table is walked case by case, with tolerances for values
 * computed from physical sizes and exact comparison for those in whole logical units.
 */
#include "device_frame/trevix_device_profile.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

struct ProfileCase {
  const TrevixDeviceProfile* profile;
  QSizeF display;  // millimetres
  QSizeF body;
  QPointF screenAt;
  double bodyRadius;
  QRectF island;
  QRectF homeIndicator;
};

void expectNear(QSizeF actual, QSizeF expected, double within) {
  EXPECT_NEAR(actual.width(), expected.width(), within);
  EXPECT_NEAR(actual.height(), expected.height(), within);
}

TEST(TrevixDeviceProfile, DerivesTheFrameGeometryOfEachPhone) {
  // The island and home indicator are written as two corner points, top left and bottom right, not
  // as a position and a size.
  const ProfileCase cases[] = {
      {&TrevixDeviceProfile::iphone17(), {66.55, 144.69}, {431.9, 903.7}, {14.95, 14.84}, 69.95,
       QRectF(QPointF(138, 11), QPointF(264, 48)), QRectF(QPointF(134, 861), QPointF(268, 866))},
      {&TrevixDeviceProfile::iphone17ProMax(), {72.85, 158.28}, {471.1, 986.9}, {15.55, 15.45},
       74.55, QRectF(QPointF(157, 11), QPointF(283, 48)),
       QRectF(QPointF(153, 943), QPointF(287, 948))},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.profile->id);
    expectNear(c.profile->displaySizeMillimeters(), c.display, 0.01);
    expectNear(c.profile->bodyLogicalSize(), c.body, 0.05);
    const QRectF screen = c.profile->screenRect();
    // The screen sits centred in the body: (431.9 − 402) / 2 = 14.95 from the left edge.
    EXPECT_NEAR(screen.left(), c.screenAt.x(), 0.01);
    EXPECT_NEAR(screen.top(), c.screenAt.y(), 0.01);
    EXPECT_EQ(screen.size(), c.profile->logicalSize);
    EXPECT_NEAR(c.profile->bodyCornerRadius(), c.bodyRadius, 0.05);
    // These rectangles are in screen coordinates, without the body's border, and are centred: 138
    // + 264 = 402, the width of the smaller phone's screen.
    EXPECT_EQ(c.profile->dynamicIslandRect(), c.island);
    EXPECT_EQ(c.profile->homeIndicatorRect(), c.homeIndicator);
    EXPECT_EQ(c.profile->pixelRatio, 3);
    EXPECT_EQ(c.profile->safeArea, QMarginsF(0, 62, 0, 34));
  }
}

TEST(TrevixDeviceProfile, IsFoundByItsIdOnly) {
  // Comparing addresses shows that find() hands back the shared profile itself and not a copy.
  EXPECT_EQ(TrevixDeviceProfile::find("iphone-17"), &TrevixDeviceProfile::iphone17());
  EXPECT_EQ(TrevixDeviceProfile::find("iphone-17-pro-max"), &TrevixDeviceProfile::iphone17ProMax());
  EXPECT_EQ(TrevixDeviceProfile::find("iPhone 17"), nullptr);
  EXPECT_EQ(TrevixDeviceProfile::all().size(), 2U);
}

}  // namespace
}  // namespace trevix
