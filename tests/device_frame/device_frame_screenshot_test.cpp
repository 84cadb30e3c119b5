/*
 * Renders two phone frames and a desktop frame in an exposed window and takes a screenshot of each
 * for a person to look at. Each grab also has one pixel near the frame's left edge checked against
 * a fixed body colour. The fixture skips the test unless Qt runs on the xcb platform.
 */
#include "support/quick_fixture.h"

#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

// Links the static QML plugin in, so the engine can resolve the import of TrevixDeviceFrame. It
// stays outside the namespaces because it refers to a symbol with global scope.
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)

namespace trevix {
namespace {

class DeviceFrameScreenshotTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      // Skipping in SetUp also keeps the test body from running. The reason is empty if the
      // application property isn't set.
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }
};

// A stand-in screen: a bar under the status area and a block above the home indicator, so a
// person sees the safe areas at work.
const char* const kFramedContent = R"qml(
      Rectangle { anchors.fill: parent; color: AppTheme.palette.background
        Rectangle { y: DeviceScreen.paddingTop; width: parent.width; height: 44
          color: AppTheme.palette.accent }
        Text { x: 16; y: DeviceScreen.paddingTop + 60; value: "Preview"
          style: Quilm.titleStyle(AppTheme.palette) }
        Rectangle { y: parent.height - DeviceScreen.paddingBottom - 56; x: 16
          width: parent.width - 32; height: 48; radius: 12; color: AppTheme.palette.fill } })qml";

TEST_F(DeviceFrameScreenshotTest, BothPhonesAndTheDesktopFrame) {
  for (const QString& profile : {QStringLiteral("iphone-17"), QStringLiteral("iphone-17-pro-max")}) {
    // The two-argument arg() fills %1 and %2 in one pass, so a percent sign in the framed content
    // would not be taken for a placeholder.
    QQuickItem* root = showExposed(
        QStringLiteral(R"qml(
      import TrevixDeviceFrame
      AppTheme { palette: Quilm.darkPalette
        Rectangle { anchors.fill: parent; color: "#2a2a2e" }
        TrevixDeviceFrame { objectName: "frame"; x: 40; y: 30; profileId: "%1"
          chromeColor: AppTheme.palette.text %2 } })qml")
            .arg(profile, QString::fromLatin1(kFramedContent)),
        560, 1060);
    ASSERT_NE(root, nullptr);
    const QImage image = grab(QStringLiteral("device-frame-%1").arg(profile));
    // The body colour just inside the frame's left edge, the screen's background further in.
    EXPECT_EQ(image.pixelColor(40 + 6, 30 + 450), QColor(0x11, 0x11, 0x13));
  }
  QQuickItem* root = showExposed(QStringLiteral(R"qml(
      import TrevixDeviceFrame
      AppTheme { palette: Quilm.lightPalette
        Rectangle { anchors.fill: parent; color: "#d0d0d4" }
        TrevixDesktopFrame { x: 20; y: 20; width: 760; height: 480
          Rectangle { anchors.fill: parent; color: AppTheme.palette.background
            Text { x: 24; y: 24; value: "Desktop preview"; style: Quilm.titleStyle(AppTheme.palette) } } } })qml"),
                                 800, 520);
  ASSERT_NE(root, nullptr);
  const QImage image = grab(QStringLiteral("desktop-frame"));
  // The point is 5 pixels inside the left edge at x 20 and at half height: 20 + 480 / 2 = 260. The
  // colour is the one expected of the phones, although this scene uses the light palette.
  EXPECT_EQ(image.pixelColor(20 + 5, 260), QColor(0x11, 0x11, 0x13));
}

}  // namespace
}  // namespace trevix
