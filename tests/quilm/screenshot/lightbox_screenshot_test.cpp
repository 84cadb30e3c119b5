#include "base/async/future.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/image/async_memory_image.h"

#include "support/quick_fixture.h"
#include "support/run_task.h"

#include <QtCore/QBuffer>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

QByteArray lightboxShotPng() {
  QImage picture(300, 200, QImage::Format_ARGB32);
  picture.fill(QColor(0x3a, 0x7b, 0xd5));
  QPainter painter(&picture);
  painter.fillRect(QRect(0, 100, 300, 100), QColor(0xf2, 0xa3, 0x3a));
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return bytes;
}

class LightboxScreenshotTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }
};

TEST_F(LightboxScreenshotTest, TheImageOverItsBackdropAndTheFailureView) {
  services->memoryImages()->registerImage(
      AsyncMemoryImage{"shot", []() -> QCoro::Task<QByteArray> { co_return lightboxShotPng(); },
                       []() -> QCoro::Task<void> { co_return; }});
  Completer<QByteArray> never;
  services->memoryImages()->registerImage(AsyncMemoryImage{
      "never", [never]() -> QCoro::Task<QByteArray> { co_return co_await never.future(); },
      []() -> QCoro::Task<void> { co_return; }});
  const char* const lightbox = R"qml(
    AppTheme { palette: Quilm.darkPalette
      Rectangle { anchors.fill: parent; color: "#e8e8ec" }
      ImageLightbox { anchors.fill: parent; source: "image://quilm-memory/%1" } })qml";

  showExposed(QString::fromLatin1(lightbox).arg(QStringLiteral("shot")), 400, 800);
  // The image decodes off the GUI thread, in real time: frames go on until it is drawn (bounded;
  // small steps keep the virtual time far from the lightbox's 30 s limit).
  const QColor blue(0x3a, 0x7b, 0xd5);
  test::spinUntil([&] {
    advance(5ms);
    return window()->grabWindow().pixelColor(200, 330) == blue;
  });
  const QImage shown = grab(QStringLiteral("lightbox-image"));
  // The image fitted to the width and centred (its blue half above the middle), the backdrop
  // nearly black beside it.
  EXPECT_EQ(shown.pixelColor(200, 330), blue);
  EXPECT_LT(shown.pixelColor(200, 60).lightness(), 40);

  showExposed(QString::fromLatin1(lightbox).arg(QStringLiteral("never")), 400, 800);
  advance(30s);
  grab(QStringLiteral("lightbox-failure"));
  never.complete(QByteArray());
  flushEvents();
}

}  // namespace
}  // namespace trevix
