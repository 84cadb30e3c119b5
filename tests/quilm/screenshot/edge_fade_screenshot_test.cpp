// The edge fade on a renderer that masks (the desktop's): the faded content stays shown to the
// items inside it, which lists measure their rows by and which input reaches; without extents
// it shows the content unmasked.

#include "support/quick_fixture.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class EdgeFadeScreenshotTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }
};

TEST_F(EdgeFadeScreenshotTest, TheFadedContentStaysShownAndTakesPresses) {
  showExposed(QStringLiteral(R"qml(
    Rectangle {
      color: "white"
      EdgeFade {
        objectName: "fade"
        anchors.fill: parent
        startExtent: 60
        endExtent: 60
        Rectangle {
          objectName: "content"
          anchors.fill: parent
          color: "#3a7bd5"
          MouseArea {
            objectName: "area"
            property int presses: 0
            anchors.fill: parent
            onPressed: presses++
          }
        }
      }
    })qml"),
              200, 400);
  advance(50ms);
  QQuickItem* content = namedItem(QStringLiteral("content"));
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->isVisible());

  const QImage shown = grab(QStringLiteral("edge-fade"));
  const QColor blue(0x3a, 0x7b, 0xd5);
  EXPECT_EQ(shown.pixelColor(100, 200), blue);
  // Towards the edges the content fades into what lies behind it.
  EXPECT_GT(shown.pixelColor(100, 2).lightness(), shown.pixelColor(100, 200).lightness() + 60);
  EXPECT_GT(shown.pixelColor(100, 397).lightness(), shown.pixelColor(100, 200).lightness() + 60);

  clickNamed(QStringLiteral("area"));
  EXPECT_EQ(namedItem(QStringLiteral("area"))->property("presses").toInt(), 1);

  // Without extents (the chat's wide form) nothing fades: the content shows to its edges.
  QQuickItem* fade = namedItem(QStringLiteral("fade"));
  fade->setProperty("startExtent", 0);
  fade->setProperty("endExtent", 0);
  advance(50ms);
  const QImage plain = grab(QStringLiteral("edge-fade-none"));
  EXPECT_EQ(plain.pixelColor(100, 2), blue);
  EXPECT_EQ(plain.pixelColor(100, 200), blue);
  EXPECT_EQ(plain.pixelColor(100, 397), blue);
}

}  // namespace
}  // namespace trevix
