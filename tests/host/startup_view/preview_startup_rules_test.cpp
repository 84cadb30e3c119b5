// The startup view's rules: its status texts, its toolbar and device geometry, its corner and
// bezel hits, its colours, its project identity texts and its PNG rendering.

#include "host/startup_view/preview_startup_colors.h"
#include "host/startup_view/preview_startup_layout.h"
#include "host/startup_view/preview_startup_png.h"
#include "host/startup_view/preview_startup_texts.h"

#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevix::test {
namespace preview_startup_rules_test {

// Builds a layout straight from a presentation name, without a view or a QML engine. Results are
// in bottom-up coordinates: y is 0 at the lower edge and grows upwards, so a rectangle's top edge
// lies at y plus height. toItemRect and toItemPoint turn them into Qt Quick's top-down ones.
PreviewStartupLayout layoutOf(const char* presentation, bool chrome, QSizeF size,
                              QMarginsF insets = {}) {
  return PreviewStartupLayout::of(PreviewStartupLook::of(presentation, chrome), size, insets);
}

TEST(PreviewStartupRules, EveryPhaseHasItsStatusAndAnUnknownOneOpensPreview) {
  struct Case {
    const char* phase;
    bool phone;
    const char* text;
  };
  // Phase names are matched exactly: "Ready" with a capital and the empty string both fall back to
  // "Opening Preview…". configuringSurface is listed for both looks because its text names the
  // viewport.
  const Case cases[] = {
      {"preparingWorkspace", true, "Preparing the latest project source…"},
      {"preparingRuntime", false, "Checking web files and dependencies…"},
      {"startingRuntime", true, "Compiling and starting the web app…"},
      {"waitingForApp", false, "Waiting for the first page…"},
      {"configuringSurface", true, "Applying the mobile viewport…"},
      {"configuringSurface", false, "Applying the desktop viewport…"},
      {"ready", true, "Loading the live Preview…"},
      {"Ready", true, "Opening Preview…"},
      {"", false, "Opening Preview…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreviewStartupTexts::statusText(c.phase, c.phone), c.text) << c.phase;
  }
  EXPECT_EQ(PreviewStartupTexts::title(true), "Opening Mobile Portrait");
  EXPECT_EQ(PreviewStartupTexts::title(false), "Opening Desktop");
  EXPECT_EQ(PreviewStartupTexts::screenshotSaved("a.png", "Desktop", false),
            "Saved a.png to Desktop");
  EXPECT_EQ(PreviewStartupTexts::screenshotSaved("a.png", "Desktop", true),
            "Saved a.png to Desktop and copied it");
}

TEST(PreviewStartupRules, OnlyAPhoneLookComesFromPhone) {
  EXPECT_TRUE(PreviewStartupLook::of("phone", true).phone);
  EXPECT_FALSE(PreviewStartupLook::of("Phone", true).phone);
  EXPECT_FALSE(PreviewStartupLook::of("mobile", true).phone);
  EXPECT_EQ(PreviewStartupLook::of("phone", true).bezelInset(), 12);
  EXPECT_EQ(PreviewStartupLook::of("desktop", true).bezelInset(), 10);
  EXPECT_EQ(PreviewStartupLook::of("phone", false).bezelInset(), 0);
}

TEST(PreviewStartupRules, ThePhonesToolbarSitsAQuarterUpAndTheDesktopsAtTheBottom) {
  struct Case {
    const char* presentation;
    double height;
    double lowerEdge;
  };
  // The phone's toolbar is centred on a quarter of the view's height and held at 0 or above. With
  // its own height of 203, a view of 800 gives 800 / 4 - 101.5 = 98.5; 406 gives exactly 0, and
  // 300 would give -26.5. At 150 the toolbar is taller than the view and still starts at 0.
  const Case cases[] = {{"phone", 800, 98.5},   {"phone", 406, 0}, {"phone", 300, 0},
                        {"phone", 2000, 398.5}, {"phone", 150, 0}, {"desktop", 800, 0}};
  for (const Case& c : cases) {
    const PreviewStartupLayout layout = layoutOf(c.presentation, true, QSizeF(497, c.height));
    EXPECT_EQ(layout.toolbar, QRectF(441, c.lowerEdge, 56, 203)) << c.presentation << c.height;
  }
}

TEST(PreviewStartupRules, TheToolbarStacksItsControlsFromTheBottom) {
  const PreviewStartupLayout layout = layoutOf("desktop", true, QSizeF(800, 600));
  EXPECT_EQ(layout.grabber, QRectF(0, 0, 56, 40));
  EXPECT_EQ(layout.grip, QRectF(17, 14, 22, 12));
  EXPECT_EQ(layout.controls, QRectF(0, 40, 56, 163));
  // These four are measured from the corner of the controls, not of the toolbar. Upwards they take
  // 8 of margin, 40 for the button, 8, 1 for the divider, 8, 40, 8, 42 for the icon and 8, which
  // adds up to the 163 of the controls; a changed size moves what is above it.
  EXPECT_EQ(layout.closeButton, QRectF(8, 8, 40, 40));
  EXPECT_EQ(layout.divider, QRectF(12, 56, 32, 1));
  EXPECT_EQ(layout.screenshotButton, QRectF(8, 65, 40, 40));
  EXPECT_EQ(layout.projectIcon, QRectF(7, 113, 42, 42));
  // The corners are in the view's coordinates instead: 800 - 56 = 744 on the left, 800 - 16 = 784
  // on the right, and 203 - 16 = 187 for the upper ones.
  EXPECT_EQ(layout.toolbarCorners[0], QRectF(744, 0, 16, 16));
  EXPECT_EQ(layout.toolbarCorners[3], QRectF(784, 187, 16, 16));
  const auto dots = previewGripDots();
  EXPECT_EQ(dots[0], QRectF(2.5, 1.5, 3, 3));
  EXPECT_EQ(dots[5], QRectF(16.5, 7.5, 3, 3));
}

TEST(PreviewStartupRules, TheDeviceTakesTheRestAndItsScreenSitsInsideTheBezel) {
  const PreviewStartupLayout phone = layoutOf("phone", true, QSizeF(497, 904));
  // The toolbar's 56 and a gap of 8 come off the width first: 497 - 64 = 433. The bezel then takes
  // 12 on both sides, leaving 433 - 24 = 409 by 904 - 24 = 880.
  EXPECT_EQ(phone.device, QRectF(0, 0, 433, 904));
  EXPECT_EQ(phone.screen, QRectF(12, 12, 409, 880));
  EXPECT_EQ(phone.deviceCornerSize, 58);
  EXPECT_EQ(phone.deviceCorners[1], QRectF(375, 0, 58, 58));
  // From here the origin is the screen's corner. The island is centred, (409 - 112) / 2 = 148.5,
  // and stays 12 below the screen's top: 837 + 31 + 12 = 880.
  EXPECT_EQ(phone.dynamicIsland, QRectF(148.5, 837, 112, 31));
  EXPECT_EQ(phone.timeLabel, QRectF(18, 840, 58, 22));
  EXPECT_EQ(phone.statusLabelRight, QRectF(309, 840, 82, 22));
  EXPECT_EQ(phone.homeIndicator, QRectF(145.5, 8, 118, 5));

  // Without chrome the device is the whole view and the screen the whole device.
  const PreviewStartupLayout bare = layoutOf("phone", false, QSizeF(433, 904));
  EXPECT_EQ(bare.device, QRectF(0, 0, 433, 904));
  EXPECT_EQ(bare.screen, QRectF(0, 0, 433, 904));
  EXPECT_TRUE(bare.toolbar.isNull());

  // Narrower than the toolbar and its gap: no negative sizes, and tiny corners.
  const PreviewStartupLayout narrow = layoutOf("desktop", true, QSizeF(60, 30));
  // 60 - 64 would be -4, so the width is held at 0, while the toolbar keeps its full 56 and starts
  // at 60 - 56 = 4.
  EXPECT_EQ(narrow.device.width(), 0);
  EXPECT_EQ(narrow.screen, QRectF(10, 10, 0, 10));
  EXPECT_EQ(narrow.toolbar.x(), 4);
  EXPECT_EQ(narrow.deviceCornerSize, 0);

  // Small phone screens keep their status bar's origins at 0; the desktop has none.
  const PreviewStartupLayout tiny = layoutOf("phone", false, QSizeF(80, 30));
  // Without the limit the island would start at (80 - 112) / 2 = -16 and 30 - 12 - 31 = -13.
  EXPECT_EQ(tiny.dynamicIsland.topLeft(), QPointF(0, 0));
  EXPECT_EQ(tiny.statusLabelRight.topLeft(), QPointF(0, 0));
  EXPECT_TRUE(layoutOf("desktop", true, QSizeF(800, 600)).dynamicIsland.isNull());
}

TEST(PreviewStartupRules, WebContentKeepsItsInsetsInsideTheScreen) {
  const PreviewStartupLayout layout =
      layoutOf("desktop", true, QSizeF(864, 600), QMarginsF(4, 30, 6, 10));
  EXPECT_EQ(layout.screen, QRectF(10, 10, 780, 580));
  // The margins are left, top, right, bottom, and the rectangle is relative to the screen. Its y
  // of 10 is the bottom inset, as y grows upwards; 780 - 4 - 6 = 770 and 580 - 30 - 10 = 540
  // remain.
  EXPECT_EQ(layout.webContent, QRectF(4, 10, 770, 540));
  const PreviewStartupLayout crushed =
      layoutOf("desktop", false, QSizeF(20, 20), QMarginsF(15, 15, 15, 15));
  EXPECT_EQ(crushed.webContent.size(), QSizeF(0, 0));
}

TEST(PreviewStartupRules, CornerHitsNameTheCornerBandsOnly) {
  const QRectF rect(10, 20, 100, 200);
  struct Case {
    QPointF point;
    std::optional<PreviewResizeCorner> corner;
  };
  // A hit needs a horizontal and a vertical band of 16 at once, counted inwards from the edges.
  // The left and bottom edges belong to the rectangle, the right and top ones do not: x = 109.5
  // hits while 110 misses.
  const Case cases[] = {
      {{10, 20}, PreviewResizeCorner{.left = true, .bottom = true}},
      {{109.5, 20}, PreviewResizeCorner{.right = true, .bottom = true}},
      {{12, 219}, PreviewResizeCorner{.left = true, .top = true}},
      {{100, 210}, PreviewResizeCorner{.right = true, .top = true}},
      {{110, 25}, std::nullopt},  // on the right edge
      {{15, 220}, std::nullopt},  // on the top edge
      {{9.9, 25}, std::nullopt},  // outside
      {{15, 100}, std::nullopt},  // the left band, away from the corners
      {{60, 25}, std::nullopt},   // the bottom band
      {{60, 100}, std::nullopt},  // the middle
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cornerHit(c.point, rect, 16), c.corner) << c.point.x() << "," << c.point.y();
  }
  // A corner band wider than half the rectangle names both sides.
  EXPECT_EQ(cornerHit({50, 30}, QRectF(0, 0, 100, 100), 60),
            (PreviewResizeCorner{.left = true, .right = true, .bottom = true}));
}

TEST(PreviewStartupRules, TheBezelIsTheDeviceOutsideItsScreen) {
  const PreviewStartupLayout layout = layoutOf("phone", true, QSizeF(497, 904));
  EXPECT_TRUE(layout.isOnDeviceBezel({5, 400}));
  EXPECT_TRUE(layout.isOnDeviceBezel({200, 895}));
  EXPECT_FALSE(layout.isOnDeviceBezel({200, 400}));
  EXPECT_FALSE(layout.isOnDeviceBezel({470, 400}));  // the toolbar's column
  EXPECT_EQ(layout.deviceResizeCorner({430, 900}),
            (PreviewResizeCorner{.right = true, .top = true}));
  // The corners are those of the device, which ends at x = 433, so 470 hits nothing although it is
  // inside the view.
  EXPECT_EQ(layout.deviceResizeCorner({470, 900}), std::nullopt);
  // The second argument is the height to flip in. A rectangle's own height comes off too, because
  // its origin moves from the lower to the upper edge: 100 - 20 - 40 = 40. A point gives 100 - 10
  // = 90.
  EXPECT_EQ(toItemRect(QRectF(10, 20, 30, 40), 100), QRectF(10, 40, 30, 40));
  EXPECT_EQ(toItemPoint(QPointF(3, 10), 100), QPointF(3, 90));
}

TEST(PreviewStartupRules, ColoursFollowTheLookTheStateAndTheAppearance) {
  const auto phone = PreviewStartupLook::of("phone", true);
  const auto desktop = PreviewStartupLook::of("desktop", true);
  const PreviewStartupColors idle = PreviewStartupColors::of(phone, {});
  // The tolerance absorbs QColor's rounding and is still far below the 0.02 between the phone's
  // and the desktop's fill.
  EXPECT_NEAR(idle.deviceFill.redF(), 0.045, 0.002);
  EXPECT_NEAR(PreviewStartupColors::of(desktop, {}).deviceFill.redF(), 0.065, 0.002);
  EXPECT_EQ(idle.screenFill, QColor(Qt::black));
  EXPECT_LT(idle.cornerSurfaceFill.alphaF(), 0.02);
  EXPECT_GT(idle.cornerSurfaceFill.alphaF(), 0);
  EXPECT_EQ(idle.status, idle.title);
  const PreviewStartupColors failed = PreviewStartupColors::of(phone, {.failed = true});
  EXPECT_EQ(failed.status, failed.failureImage);
  const PreviewStartupColors saved = PreviewStartupColors::of(phone, {.screenshotSucceeded = true});
  const PreviewStartupColors refused = PreviewStartupColors::of(phone, {.screenshotFailed = true});
  EXPECT_NE(saved.screenshotTint, idle.screenshotTint);
  EXPECT_EQ(refused.screenshotTint, failed.status);
  EXPECT_GT(saved.screenshotTint.greenF(), saved.screenshotTint.redF());
  const PreviewStartupColors dark = PreviewStartupColors::of(phone, {.dark = true});
  EXPECT_GT(dark.title.lightnessF(), idle.title.lightnessF());
  EXPECT_LT(dark.overlayFill.lightnessF(), idle.overlayFill.lightnessF());
}

TEST(PreviewStartupRules, TheProjectIconIsNamedByTheTrimmedProjectOrProject) {
  using Identity = PreviewStartupTexts::ProjectIdentity;
  EXPECT_EQ(PreviewStartupTexts::projectIdentity("  Acme Shop \n"),
            (Identity{.accessibilityLabel = "Acme Shop", .tooltip = "Acme Shop"}));
  // A name that is blank after trimming counts as no name: the label falls back and the tooltip
  // keeps its default.
  EXPECT_EQ(PreviewStartupTexts::projectIdentity(" \n\t"),
            (Identity{.accessibilityLabel = "Project"}));
  EXPECT_EQ(PreviewStartupTexts::projectIdentity(""), (Identity{.accessibilityLabel = "Project"}));
}

TEST(PreviewStartupRules, PNGsAreDrawnAtTheirScaleOrNotAtAll) {
  QImage image(10, 5, QImage::Format_RGBA8888);
  image.fill(Qt::red);
  const std::optional<QByteArray> png = renderPNG(image, QSizeF(10, 5), 2);
  ASSERT_TRUE(png.has_value());
  const QImage decoded = QImage::fromData(*png, "PNG");
  EXPECT_EQ(decoded.size(), QSize(20, 10));
  EXPECT_EQ(decoded.pixelColor(10, 5), QColor(Qt::red));
  const std::optional<QByteArray> rounded = renderPNG(image, QSizeF(10.2, 5.26), 1.5);
  ASSERT_TRUE(rounded.has_value());
  // The scaled size is rounded to the nearest pixel: 10.2 * 1.5 = 15.3 becomes 15 and 5.26 * 1.5 =
  // 7.89 becomes 8.
  EXPECT_EQ(QImage::fromData(*rounded, "PNG").size(), QSize(15, 8));
  // The scales are written as doubles because the pairs in the list have to share one type. An
  // empty or negative side, a scale of 0 and a width far too large give no value instead of an
  // empty picture.
  for (const auto& [size, scale] :
       {std::pair{QSizeF(0, 5), 2.0}, std::pair{QSizeF(10, 0), 2.0}, std::pair{QSizeF(10, 5), 0.0},
        std::pair{QSizeF(-1, 5), 1.0}, std::pair{QSizeF(1e9, 5), 1.0}}) {
    EXPECT_FALSE(renderPNG(image, size, scale).has_value()) << size.width() << " " << scale;
  }

  // A screenshot of inset content: the screen's background around the content.
  const std::optional<QByteArray> composed =
      composeScreenshotPNG(image, QSizeF(20, 20), QRectF(5, 5, 10, 5), std::nullopt, 1);
  ASSERT_TRUE(composed.has_value());
  const QImage shot = QImage::fromData(*composed, "PNG");
  EXPECT_EQ(shot.size(), QSize(20, 20));
  EXPECT_EQ(shot.pixelColor(0, 0), QColor(Qt::black));
  // The content rectangle is top-down here, unlike the layout's: it covers y from 5 to 10, which
  // includes this pixel. Read from the bottom it would cover 10 to 15 and the pixel would be
  // black.
  EXPECT_EQ(shot.pixelColor(7, 7), QColor(Qt::red));
}

}  // namespace preview_startup_rules_test
}  // namespace trevix::test
