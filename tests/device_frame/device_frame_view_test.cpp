/*
 * Loads small QML scenes that import TrevixDeviceFrame and checks what the items inside them see
 * and do. Each test calls show() with a scene and a window size, finds items by object name, and
 * then reads or sets properties through Qt's meta-object system. The phone frame gives its content
 * the phone's own screen figures, while items beside the frame see the window. Simulated mouse
 * events drive the island, and a repaint counter watches a status glyph. Property changes that
 * need bindings or scene updates to settle are followed by flushEvents() before the checks.
 */
#include "device_frame/device_status_glyph.h"

#include "support/quick_fixture.h"

#include <QtCore/QUrl>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

// A statically linked QML plugin has to be imported by name in the executable, otherwise the
// linker may drop it and the scenes' import of TrevixDeviceFrame would fail to load.
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)

namespace trevix {
namespace {

class DeviceFrameViewTest : public test::QuickFixture {};

TEST_F(DeviceFrameViewTest, ContentReadsThePhonesScreenWhateverTheWindow) {
  QQuickItem* root = show(QStringLiteral(R"qml(
    import TrevixDeviceFrame
    Item {
      TrevixDeviceFrame {
        objectName: "frame"
        Item { objectName: "content"; anchors.fill: parent
          property size screen: DeviceScreen.screenSize
          property real ratio: DeviceScreen.pixelRatio
          property real padTop: DeviceScreen.paddingTop
          property real viewTop: DeviceScreen.viewPaddingTop
          property real padBottom: DeviceScreen.paddingBottom
          property real keyboard: DeviceScreen.keyboardInsetBottom
          property real gestures: DeviceScreen.systemGestureInsetBottom }
      }
      Item { objectName: "outside"; property size screen: DeviceScreen.screenSize
             property bool framed: DeviceScreen.framed }
    })qml"),
                           1200, 900);
  ASSERT_NE(root, nullptr);
  auto* frame = qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("frame")));
  auto* content = qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("content")));
  ASSERT_NE(content, nullptr);
  // The frame is the 402 by 874 screen plus the phone's border on both sides: 402 + 2 × 14.95 =
  // 431.9 wide and 874 + 2 × 14.84 = 903.68 high, hence the tolerance.
  EXPECT_NEAR(frame->width(), 431.9, 0.05);
  EXPECT_NEAR(frame->height(), 903.7, 0.05);
  EXPECT_EQ(content->size(), QSizeF(402, 874));
  EXPECT_EQ(content->property("screen").toSizeF(), QSizeF(402, 874));
  EXPECT_EQ(content->property("ratio").toDouble(), 3);
  EXPECT_EQ(content->property("padTop").toDouble(), 62);
  EXPECT_EQ(content->property("viewTop").toDouble(), 62);
  EXPECT_EQ(content->property("padBottom").toDouble(), 34);
  EXPECT_EQ(content->property("keyboard").toDouble(), 0);
  EXPECT_EQ(content->property("gestures").toDouble(), 16);

  // Another phone: the content follows; outside any frame, the window itself.
  frame->setProperty("profileId", QStringLiteral("iphone-17-pro-max"));
  // The new profile reaches the content's size and bindings through the event loop, so the checks
  // wait for it to drain.
  flushEvents();
  EXPECT_EQ(content->property("screen").toSizeF(), QSizeF(440, 956));
  EXPECT_EQ(content->size(), QSizeF(440, 956));
  QObject* outside = test::findNamed(root, QStringLiteral("outside"));
  EXPECT_FALSE(outside->property("framed").toBool());
  // Without a frame around it, an item reads the window size passed to show(), and the profile
  // change above leaves that figure alone.
  EXPECT_EQ(outside->property("screen").toSizeF(), QSizeF(1200, 900));
}

TEST_F(DeviceFrameViewTest, TheIslandIsAButtonOnlyWithACallback) {
  QQuickItem* root = show(QStringLiteral(R"qml(
    import TrevixDeviceFrame
    Item {
      property int switches: 0
      property alias frame: frame
      TrevixDeviceFrame { id: frame }
      function enable() { frame.islandAction = function() { switches += 1 } }
    })qml"),
                           500, 950);
  ASSERT_NE(root, nullptr);
  auto* island =
      qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("trevix-device-dynamic-island")));
  ASSERT_NE(island, nullptr);
  // The island measures 126 by 37 in the profile, so (63, 18) is about its middle. The point is
  // mapped to the scene because the mouse events take scene positions.
  const QPoint centre = island->mapToScene(QPointF(63, 18)).toPoint();
  // With no islandAction set, the island shows a plain cursor and a full click leaves the counter
  // at 0.
  EXPECT_EQ(island->cursor().shape(), Qt::ArrowCursor);
  mouse(QEvent::MouseButtonPress, centre);
  mouse(QEvent::MouseButtonRelease, centre);
  EXPECT_EQ(root->property("switches").toInt(), 0);

  // The callback is assigned after loading, which proves that the island follows the property and
  // does not settle its behaviour when the scene is created.
  QMetaObject::invokeMethod(root, "enable");
  flushEvents();
  EXPECT_EQ(island->cursor().shape(), Qt::PointingHandCursor);
  mouse(QEvent::MouseButtonPress, centre);
  mouse(QEvent::MouseButtonRelease, centre);
  EXPECT_EQ(root->property("switches").toInt(), 1);
}

TEST_F(DeviceFrameViewTest, StatusGlyphsRepaintOnlyWhenTheirColourChanges) {
  QQuickItem* root = show(QStringLiteral(R"qml(
    import TrevixDeviceFrame
    Item {
      property alias frame: frame
      TrevixDeviceFrame { id: frame; chromeColor: "white" }
    })qml"),
                           500, 950);
  ASSERT_NE(root, nullptr);
  auto* wifi = qobject_cast<DeviceStatusGlyph*>(
      test::findNamed(root, QStringLiteral("trevix-device-status-wifi")));
  ASSERT_NE(wifi, nullptr);
  // The glyph has already painted while loading, so the test compares against this baseline and
  // not against zero.
  const int before = wifi->repaints();
  QObject* frame = root->property("frame").value<QObject*>();
  // Setting white over white is no change, and a new profile alters the phone but not the glyph's
  // colour, so neither may add a repaint.
  frame->setProperty("chromeColor", QColor(Qt::white));
  frame->setProperty("profileId", QStringLiteral("iphone-17-pro-max"));
  EXPECT_EQ(wifi->repaints(), before);
  frame->setProperty("chromeColor", QColor(Qt::black));
  // The counter is read with no event flush in between, so it must rise during the property change
  // itself.
  EXPECT_EQ(wifi->repaints(), before + 1);
}

TEST_F(DeviceFrameViewTest, TheDesktopFrameHoldsItsContentInsideItsPadding) {
  QQuickItem* root = show(QStringLiteral(R"qml(
    import TrevixDeviceFrame
    TrevixDesktopFrame { Item { objectName: "content"; anchors.fill: parent } })qml"),
                           640, 400);
  ASSERT_NE(root, nullptr);
  auto* content = qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("content")));
  ASSERT_NE(content, nullptr);
  // A padding of 10 on each side leaves 640 − 20 = 620 by 400 − 20 = 380, and puts the content's
  // origin at (10, 10).
  EXPECT_EQ(content->size(), QSizeF(620, 380));
  EXPECT_EQ(content->mapToScene(QPointF(0, 0)), QPointF(10, 10));
}

}  // namespace
}  // namespace trevix
