#include "base/async/future.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/image/async_memory_image.h"
#include "quilm/lightbox/lightbox_image_load.h"
#include "quilm/lightbox/lightbox_viewport.h"

#include "support/quick_fixture.h"

#include <QtCore/QBuffer>
#include <QtCore/QThread>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

QByteArray lightboxPng(QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(QColor(0x3a, 0x7b, 0xd5));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A lightbox on a 400 x 800 viewport whose image (200 x 200, square) loads from the engine's
// memory images; the test decides when its bytes arrive.
class LightboxViewTest : public test::QuickFixture {
 protected:
  QQuickItem* showLightbox(const QString& source = QStringLiteral("image://quilm-memory/photo")) {
    for (const char* id : {"photo", "other"}) {
      services->memoryImages()->registerImage(
          AsyncMemoryImage{id,
                           [this]() -> QCoro::Task<QByteArray> {
                             ++loads;
                             Completer<QByteArray> pending;
                             arrivals.push_back(pending);
                             co_return co_await pending.future();
                           },
                           [this]() -> QCoro::Task<void> {
                             ++evictions;
                             co_return;
                           }});
    }
    QQuickItem* root = show(QStringLiteral(R"qml(
      AppTheme { palette: Quilm.darkPalette
        property int closes: 0
        property alias lightbox: lightbox
        ImageLightbox { id: lightbox; anchors.fill: parent; source: "%1"
                        closeAction: function() { closes += 1 } } })qml")
                                .arg(source),
                            400, 800);
    m_root = root;
    viewport = qobject_cast<LightboxViewport*>(
        test::findNamed(root, QStringLiteral("quilm-lightbox-viewport")));
    load = root ? root->findChild<LightboxImageLoad*>() : nullptr;
    return root;
  }

  ~LightboxViewTest() override {
    // Loads still waiting end, so their frames do not outlive the test.
    // The image views let go of their requests, and the toolkit's image reader thread hands the
    // finished responses back through the loop, before the engine goes.
    if (m_root) m_root->setVisible(false);
    for (auto* image :
         m_root ? m_root->findChildren<QQuickItem*>(QStringLiteral("quilm-lightbox-image-view"))
                : QList<QQuickItem*>()) {
      image->setProperty("source", QUrl());
    }
    for (int i = 0; i < 25; ++i) {
      // Also loads that requests still on their way start meanwhile.
      for (std::size_t n = 0; n < arrivals.size(); ++n) {
        if (!delivered.contains(n)) arrivals[n].complete(QByteArray());
        delivered.insert(n);
      }
      flushEvents();
      QThread::msleep(4);
    }
  }

  // Completes the `nth` load (from 1), once it has started.
  void deliver(std::size_t nth = 1, QSize size = QSize(200, 200)) {
    // The request comes through the toolkit's image reader thread (bounded for a stuck one).
    for (int i = 0; i < 400 && arrivals.size() < nth; ++i) {
      flushEvents();
      QThread::msleep(5);
    }
    ASSERT_GE(arrivals.size(), nth);
    arrivals[nth - 1].complete(lightboxPng(size));
    delivered.insert(nth - 1);
    for (int i = 0; i < 20 && load->isTimerRunning(); ++i) {
      flushEvents();
      QThread::msleep(5);
    }
    flushEvents();
  }

  // As the window system delivers a double click: press, release, press, double click, release.
  void doubleTap(QPoint at) {
    doubleClick(at);
    flushEvents();
  }

  QQuickItem* named(QQuickItem* root, const char* name) {
    return qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
  }

  std::vector<Completer<QByteArray>> arrivals;
  std::set<std::size_t> delivered;
  QQuickItem* m_root = nullptr;
  int loads = 0;
  int evictions = 0;
  LightboxViewport* viewport = nullptr;
  LightboxImageLoad* load = nullptr;
};

TEST_F(LightboxViewTest, ASlowShortDragSettlesAndALongOrQuickOneCloses) {
  QQuickItem* root = showLightbox();
  ASSERT_NE(viewport, nullptr);
  deliver();
  EXPECT_DOUBLE_EQ(viewport->backdropOpacity(), 0.94);

  // 30 down over 100 ms (300 px/s): back to rest within 190 ms of the release.
  mouse(QEvent::MouseButtonPress, {200, 100});
  for (int i = 1; i <= 10; ++i) {
    advance(10ms);
    mouse(QEvent::MouseMove, {200, 100 + 3 * i});
  }
  EXPECT_EQ(viewport->dismissOffset(), QPointF(0, 30));
  mouse(QEvent::MouseButtonRelease, {200, 130});
  advance(100ms);
  EXPECT_GT(viewport->dismissY(), 0);
  advance(100ms);
  EXPECT_EQ(viewport->dismissOffset(), QPointF(0, 0));
  EXPECT_EQ(root->property("closes").toInt(), 0);

  // 36 down: the backdrop at half its opacity.
  mouse(QEvent::MouseButtonPress, {200, 100});
  advance(10ms);
  mouse(QEvent::MouseMove, {200, 136});
  EXPECT_NEAR(viewport->backdropOpacity(), 0.47, 1e-9);
  advance(200ms);
  mouse(QEvent::MouseButtonRelease, {200, 136});
  advance(300ms);

  // A 30-pixel flick at 500 px/s closes.
  mouse(QEvent::MouseButtonPress, {200, 100});
  for (int i = 1; i <= 6; ++i) {
    advance(10ms);
    mouse(QEvent::MouseMove, {200, 100 + 5 * i});
  }
  mouse(QEvent::MouseButtonRelease, {200, 130});
  advance(200ms);
  EXPECT_EQ(root->property("closes").toInt(), 1);
  EXPECT_TRUE(viewport->closing());
  EXPECT_GT(viewport->dismissY(), 30);
}

TEST_F(LightboxViewTest, ADragPastTheThresholdClosesOnce) {
  QQuickItem* root = showLightbox();
  deliver();
  drag({200, 100}, {200, 180});
  EXPECT_EQ(root->property("closes").toInt(), 1);
  // Closing is one-way: nothing more reaches the owner.
  QQuickItem* close = named(root, "quilm-lightbox-close");
  ASSERT_NE(close, nullptr);
  viewport->closeLightbox();
  drag({200, 100}, {200, 300});
  EXPECT_EQ(root->property("closes").toInt(), 1);
}

TEST_F(LightboxViewTest, DoubleTapZoomsAroundThePointAndBack) {
  QQuickItem* root = showLightbox();
  deliver();
  QQuickItem* box = named(root, "quilm-lightbox-image");
  ASSERT_EQ(box->size(), QSizeF(400, 400));  // fitted: 200 x 200 scaled to the width
  doubleTap({250, 450});
  EXPECT_DOUBLE_EQ(viewport->contentScale(), 2.5);
  EXPECT_EQ(viewport->transform().map(QPointF(250, 450)), QPointF(250, 450));
  // Taps while zoomed close nothing.
  mouse(QEvent::MouseButtonPress, {200, 20});
  mouse(QEvent::MouseButtonRelease, {200, 20});
  EXPECT_EQ(root->property("closes").toInt(), 0);
  doubleTap({250, 450});
  EXPECT_DOUBLE_EQ(viewport->contentScale(), 1.0);
  EXPECT_EQ(viewport->transform(), QTransform());
}

TEST_F(LightboxViewTest, ATapBesideTheImageClosesAndOnItOrMovedItDoesNot) {
  QQuickItem* root = showLightbox();
  deliver();
  struct Tap {
    QPoint down, up;
    int closes;
  };
  // The image box spans y 200..600.
  for (const Tap& tap : {Tap{{200, 400}, {200, 400}, 0}, Tap{{200, 100}, {209, 100}, 0},
                         Tap{{200, 100}, {204, 104}, 1}}) {
    mouse(QEvent::MouseButtonPress, tap.down);
    mouse(QEvent::MouseMove, tap.up);
    mouse(QEvent::MouseButtonRelease, tap.up);
    advance(300ms);
    EXPECT_EQ(root->property("closes").toInt(), tap.closes) << tap.up.x() << "," << tap.up.y();
  }
}

TEST_F(LightboxViewTest, APinchBringsTheOffsetBackAndScaleStaysWithinItsLimits) {
  showLightbox();
  deliver();
  mouse(QEvent::MouseButtonPress, {200, 100});
  advance(10ms);
  mouse(QEvent::MouseMove, {200, 140});
  ASSERT_EQ(viewport->dismissOffset(), QPointF(0, 40));
  viewport->pinch(10.0, {200, 400});
  advance(200ms);
  EXPECT_EQ(viewport->dismissOffset(), QPointF(0, 0));
  EXPECT_DOUBLE_EQ(viewport->contentScale(), 4.0);
  viewport->pinch(0.01, {200, 400});
  EXPECT_DOUBLE_EQ(viewport->contentScale(), 1.0);
  mouse(QEvent::MouseButtonRelease, {200, 140});
}

TEST_F(LightboxViewTest, AZoomedImageAtItsEdgeMovesAsAWholeAndComesBackBeforePanning) {
  showLightbox();
  deliver();
  viewport->pinch(2.0, {0, 400});  // the left edge stays put: the image is at its left edge
  ASSERT_DOUBLE_EQ(viewport->contentX(), 0);
  mouse(QEvent::MouseButtonPress, {200, 400});
  advance(10ms);
  mouse(QEvent::MouseMove, {230, 400});
  EXPECT_EQ(viewport->dismissOffset(), QPointF(30, 0));
  EXPECT_LT(viewport->backdropOpacity(), 0.94);
  advance(10ms);
  mouse(QEvent::MouseMove, {190, 400});
  // Back: first the offset to 0, no pan.
  EXPECT_EQ(viewport->dismissOffset(), QPointF(0, 0));
  EXPECT_DOUBLE_EQ(viewport->contentX(), 0);
  advance(10ms);
  mouse(QEvent::MouseMove, {170, 400});
  EXPECT_DOUBLE_EQ(viewport->contentX(), -20);
  mouse(QEvent::MouseButtonRelease, {170, 400});
}

TEST_F(LightboxViewTest, WithoutAFirstFrameIn30SecondsTheFailureOffersARetry) {
  QQuickItem* root = showLightbox();
  ASSERT_NE(load, nullptr);
  EXPECT_TRUE(load->isTimerRunning());
  advance(29s);
  EXPECT_FALSE(load->showsFailure());
  advance(1s);
  EXPECT_TRUE(load->timedOut());
  QQuickItem* retry = named(root, "quilm-lightbox-retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isVisible());

  // Two retries at once start one reload: a new view and a fresh limit.
  load->retry();
  load->retry();
  flushEvents();
  EXPECT_EQ(load->retryCount(), 1);
  EXPECT_FALSE(load->timedOut());
  EXPECT_TRUE(load->isTimerRunning());
  EXPECT_EQ(evictions, 1);
  // An image that arrives before the limit shows and stops the timer.
  advance(29s);
  // The new view's request, or the first one when the toolkit still had it on its way and
  // joined the new view to it: either way, the bytes that arrive now show.
  for (int i = 0; i < 60 && arrivals.size() < 2; ++i) {
    flushEvents();
    QThread::msleep(5);
  }
  deliver(arrivals.size());
  EXPECT_FALSE(load->isTimerRunning());
  advance(2s);
  EXPECT_FALSE(load->showsFailure());
}

TEST_F(LightboxViewTest, TheSameSourceKeepsItsTimerAndAnotherRestartsIt) {
  QQuickItem* root = showLightbox();
  advance(20s);
  QObject* lightbox = root->property("lightbox").value<QObject*>();
  lightbox->setProperty("source", QStringLiteral("image://quilm-memory/photo"));
  advance(10s);
  EXPECT_TRUE(load->timedOut());
  lightbox->setProperty("source", QStringLiteral("image://quilm-memory/other"));
  flushEvents();
  EXPECT_FALSE(load->timedOut());
  EXPECT_TRUE(load->isTimerRunning());
}

TEST_F(LightboxViewTest, WithoutASourceTheFailureSaysSoAndOffersNoRetry) {
  QQuickItem* root = showLightbox(QString());
  ASSERT_NE(load, nullptr);
  EXPECT_TRUE(load->showsFailure());
  EXPECT_FALSE(load->isTimerRunning());
  QQuickItem* message = named(root, "quilm-lightbox-failure-message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(
      message->property("text").toString(),
      QStringLiteral("This image has no accessible source. Attach the original image again."));
  EXPECT_FALSE(named(root, "quilm-lightbox-retry")->isVisible());
  grab(QStringLiteral("lightbox-no-source"));
}

}  // namespace
}  // namespace trevix
