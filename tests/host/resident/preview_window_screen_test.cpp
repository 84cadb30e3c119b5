// A resident preview window on a real window system: what another client of the X server (the
// desktop, a window manager) moves off the screen comes back inside the screen's margin, and a
// phone's grip resizes it proportionally under real mouse input.

#include "resident/resident_preview_geometry.h"
#include "resident/trevix_rivu_preview_window.h"
#include "support/run_task.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMargins>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace trevix::test {
namespace preview_window_screen_test {

// Fixture for tests that need a real X server. SetUp skips a test whose tools are absent, and the
// helpers show a window and drive it from a separate process. What that process causes reaches the
// window later as events, so the tests poll with spinUntil before they judge a geometry.
class PreviewWindowScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server: " << qApp->property("xvfbFailure").toString().toStdString();
    }
    // An empty path means the tool was not found. Without this check each command would fail its
    // assertion instead of skipping the test.
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
      GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    }
  }

  // One xdotool command against the test's own X server, as another client.
  static void xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    // Waiting here does not run the application's event loop, so the window handles the effect in
    // the caller's next spinUntil. A fatal assertion leaves just this helper: the failure is
    // recorded and the calling test runs on.
    ASSERT_TRUE(tool.waitForFinished(10000)) << arguments.join(QLatin1Char(' ')).toStdString();
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  }

  static void show(TrevixRivuPreviewWindow& window) {
    window.show();
    // show() returns before the window is on the screen. Moves and presses need a mapped window,
    // hence the wait for its exposure.
    spinUntil([&] { return window.isExposed(); });
    ASSERT_TRUE(window.isExposed());
  }
};

TEST_F(PreviewWindowScreenTest, AFrameTheDesktopMovesOffTheScreenComesBackInsideItsMargin) {
  TrevixRivuPreviewWindow window("desktop", 800, 600);
  show(window);
  const QRectF area(window.screen()->availableGeometry());
  const QString id = QString::number(window.winId());
  struct Case {
    const char* name;
    QPointF origin;
  };
  // The second origin lies 100 short of the bottom right corner, so an 800 by 600 window sticks
  // out by 700 and 500. The third checks that a window lying inside is left alone.
  const Case cases[] = {
      {"past the top left", QPointF(-300, -200)},
      {"past the bottom right", area.bottomRight() - QPointF(100, 100)},
      {"inside", QPointF(200, 150)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The double dash ends the options, so that a coordinate such as -300 is not read as one.
    xdotool({QStringLiteral("windowmove"), QStringLiteral("--"), id, QString::number(c.origin.x()),
             QString::number(c.origin.y())});
    // The expectation comes from the geometry rule itself: this test checks that the window
    // applies the rule after a foreign move, not the rule's numbers.
    const QRect expected =
        ResidentPreviewGeometry::constrained(QRectF(c.origin, QSizeF(window.size())), area)
            .toRect();
    spinUntil([&] { return window.geometry() == expected; });
    EXPECT_EQ(window.geometry(), expected);
  }
}

TEST_F(PreviewWindowScreenTest, APhonesGripResizesItProportionallyUnderTheMouse) {
  TrevixRivuPreviewWindow window("phone", 433, 904);
  window.installResizeGrip();
  show(window);
  window.setPosition(400, 100);
  // The start geometry and the global press point are read next, and both would be wrong if the
  // move were still pending.
  spinUntil([&] { return window.position() == QPoint(400, 100); });
  const QRect start = window.geometry();
  const QRectF grip = ResidentPreviewGeometry::gripHitArea(QSizeF(window.size()));
  const QPoint pressed = window.mapToGlobal(grip.center().toPoint());
  // Up by 100: 100 points less height, the top edge and the horizontal centre kept.
  xdotool(
      {QStringLiteral("mousemove"), QString::number(pressed.x()), QString::number(pressed.y())});
  xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
  // Waiting for the resize to begin shows that the press landed on the grip before the pointer
  // moves on.
  spinUntil([&] { return window.isResizingPhone(); });
  ASSERT_TRUE(window.isResizingPhone());
  xdotool({QStringLiteral("mousemove"), QString::number(pressed.x()),
           QString::number(pressed.y() - 100)});
  // With the ratio 433 to 904, a height of 804 gives a width of about 385.
  spinUntil([&] { return window.height() == start.height() - 100; });
  xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
  spinUntil([&] { return !window.isResizingPhone(); });
  EXPECT_FALSE(window.isResizingPhone());
  EXPECT_EQ(window.height(), start.height() - 100);
  EXPECT_EQ(window.y(), start.y());
  // Whole-pixel sizes can shift the centre by one.
  EXPECT_NEAR(window.geometry().center().x(), start.center().x(), 1);
  EXPECT_LT(window.width(), start.width());
}

TEST_F(PreviewWindowScreenTest, ADesktopDragsByItsBandAndResizesByItsEdgesUnderTheMouse) {
  // Without a window manager the window follows the mouse itself; with one, the desktop does.
  TrevixRivuPreviewWindow window("desktop", 800, 600);
  show(window);
  struct Case {
    const char* name;
    QPoint pressed;  // in the window
    QPoint movement;
    QMargins change;  // of the frame's left, top, right and bottom edges
  };
  // A drag moves all four edges alike, while a resize moves just the edges pressed. At 800 by 600
  // the point 795, 595 lies 5 from both the right and the bottom edge.
  const Case cases[] = {
      {"drag by the band", {15, 300}, {60, 40}, {60, 40, 60, 40}},
      {"bottom right edges", {795, 595}, {50, 30}, {0, 0, 50, 30}},
      {"left edge", {5, 300}, {-40, 0}, {-40, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the position is reset. The third case starts with the 850 by 630 left by the second,
    // where 5, 300 is still on the left edge.
    window.setPosition(300, 200);
    spinUntil([&] { return window.position() == QPoint(300, 200); });
    const QRect start = window.geometry();
    const QPoint pressed = window.mapToGlobal(c.pressed);
    const QPoint released = pressed + c.movement;
    xdotool(
        {QStringLiteral("mousemove"), QString::number(pressed.x()), QString::number(pressed.y())});
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    xdotool({QStringLiteral("mousemove"), QString::number(released.x()),
             QString::number(released.y())});
    // The margins are added to the edges' coordinates: -40 on the left turns x 300 into 260 and
    // widens the window by 40.
    const QRect expected =
        start.adjusted(c.change.left(), c.change.top(), c.change.right(), c.change.bottom());
    // The geometry is awaited with the button still down, so the release cannot cut the movement
    // short.
    spinUntil([&] { return window.geometry() == expected; });
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    EXPECT_EQ(window.geometry(), expected);
  }
}

}  // namespace preview_window_screen_test
}  // namespace trevix::test
