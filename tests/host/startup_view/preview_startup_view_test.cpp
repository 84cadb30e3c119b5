// The startup view's states (loading, failure, revealed content, screenshot feedback) and its
// QML view: the frame drawn from its rules, content placed in its screen, its toolbar's buttons.

#include "host/startup_view/trevix_rivu_preview_startup_view.h"

#include "base/log.h"
#include "support/quick_fixture.h"

#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <memory>
#include <string>

Q_IMPORT_QML_PLUGIN(TrevixStartupViewPlugin)

namespace trevix::test {
namespace preview_startup_view_test {

using namespace std::chrono_literals;

class PreviewStartupViewTest : public QuickFixture {
 protected:
  // The view shares the fixture's clock, so advance() also drives how long the screenshot feedback
  // lasts. The default phase is the one behind the "Checking web files" text expected below.
  std::unique_ptr<TrevixRivuPreviewStartupView> makeView(std::string presentation, bool chrome,
                                                         std::string phase = "preparingRuntime") {
    return std::make_unique<TrevixRivuPreviewStartupView>(
        TrevixRivuPreviewStartupView::Options{.projectName = "Acme Shop",
                                              .surfaceName = "Storefront",
                                              .presentation = std::move(presentation),
                                              .phase = std::move(phase),
                                              .includesWindowChrome = chrome},
        clock, log);
  }

  // The sink has to be declared before the log, because members are initialised in this order and
  // the log's initialiser takes the sink. Tests read the written lines back from it.
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<DebugLog> log = std::make_shared<DebugLog>(clock, sink, Duration(0));
};

// No item is created here: the texts and flags belong to the view object and can be read without
// its QML.
TEST_F(PreviewStartupViewTest, AFailureKeepsItsTextsUntilLoadingReturns) {
  const auto view = makeView("phone", false);
  EXPECT_EQ(view->statusText(), QStringLiteral("Checking web files and dependencies…"));
  EXPECT_EQ(view->titleText(), QStringLiteral("Opening Mobile Portrait"));

  view->showFailure("the runtime stopped");
  EXPECT_TRUE(view->failed());
  EXPECT_FALSE(view->spinnerRunning());
  EXPECT_TRUE(view->overlayVisible());
  EXPECT_EQ(view->statusText(), QStringLiteral("Preview could not open."));
  EXPECT_EQ(
      view->reassuranceText(),
      QStringLiteral("Please try opening Preview again. If it keeps happening, contact support."));
  EXPECT_EQ(view->failureImageLabel(), QStringLiteral("Preview failed"));
  // The reason handed to showFailure goes to the log, while the card shows a general sentence in
  // its place.
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"Preview failed: the runtime stopped"});

  // A phase that arrives after the failure does not replace its text. It takes showLoading to
  // clear the failed state, which also restarts the spinner and brings the loading texts back.
  view->showPhase("ready");
  EXPECT_EQ(view->statusText(), QStringLiteral("Preview could not open."));

  view->showLoading("configuringSurface");
  EXPECT_FALSE(view->failed());
  EXPECT_TRUE(view->spinnerRunning());
  EXPECT_EQ(view->statusText(), QStringLiteral("Applying the mobile viewport…"));
  EXPECT_EQ(view->reassuranceText(),
            QStringLiteral("The first Flutter web build can take a moment. Later opens reuse it."));
  view->revealContent();
  EXPECT_FALSE(view->overlayVisible());
  EXPECT_FALSE(view->spinnerRunning());
}

// The button is enabled when content and a handler are set, the card is gone and no capture is
// running. The steps below take these conditions away and restore them one at a time.
TEST_F(PreviewStartupViewTest, TheScreenshotButtonWaitsForContentAHandlerAndTheRevealedScreen) {
  const auto view = makeView("desktop", true);
  QQuickItem* root = show(QStringLiteral("Item {}"), 864, 600);
  ASSERT_NE(view->createItem(*engine, root), nullptr);
  // The item lives on the stack and is destroyed before the view, which was declared earlier, so
  // the test detaches it on its last line.
  QQuickItem content;
  int captures = 0;
  EXPECT_FALSE(view->screenshotEnabled());
  view->attachWebContent(&content);
  view->setScreenshotHandler([&captures] { ++captures; });
  EXPECT_FALSE(view->screenshotEnabled());  // the card still covers the screen
  view->revealContent();
  EXPECT_TRUE(view->screenshotEnabled());
  view->showFailure("gone");
  EXPECT_FALSE(view->screenshotEnabled());
  // Content and handler survive the failure: loading and revealing again is enough to enable the
  // button.
  view->showLoading("ready");
  view->revealContent();
  ASSERT_TRUE(view->screenshotEnabled());

  // The handler merely starts a capture. It counts as running until showScreenshotSaved or
  // showScreenshotFailed reports an outcome, which is why the second call does not reach the
  // handler.
  view->saveScreenshot();
  view->saveScreenshot();  // ignored while the first runs
  EXPECT_EQ(captures, 1);
  EXPECT_TRUE(view->screenshotInFlight());
  EXPECT_FALSE(view->screenshotEnabled());

  view->showScreenshotSaved("Preview 1.png", "Downloads", true);
  EXPECT_TRUE(view->screenshotSucceeded());
  EXPECT_EQ(view->screenshotText(),
            QStringLiteral("Saved Preview 1.png to Downloads and copied it"));
  // The button is usable again while the feedback is still showing, so a new capture need not wait
  // for the text to reset.
  EXPECT_TRUE(view->screenshotEnabled());

  // A second outcome within the feedback cancels the first one's reset.
  advance(1s);
  view->saveScreenshot();
  view->showScreenshotFailed("disk full");
  EXPECT_TRUE(view->screenshotFailed());
  EXPECT_FALSE(view->screenshotSucceeded());
  EXPECT_EQ(view->screenshotText(),
            QStringLiteral("Could not save the screenshot. Please try again."));
  // The failure is 1 s old at the first check and 1.6 s old at the second, so its feedback ends
  // between the two. The earlier success is already 2 s old at the first check; had its reset
  // survived, it would have cleared the failure by then.
  advance(1s);
  EXPECT_TRUE(view->screenshotFailed());
  advance(600ms);
  EXPECT_FALSE(view->screenshotFailed());
  EXPECT_EQ(view->screenshotText(), QStringLiteral("Screenshot"));
  // Three calls to saveScreenshot give two captures, as the one made during a running capture was
  // dropped.
  EXPECT_EQ(captures, 2);
  // Both failures leave a line with their reason; the successful save leaves none.
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"Preview failed: gone",
                                                     "Preview capture failed: disk full"}));
  view->attachWebContent(nullptr);
}

TEST_F(PreviewStartupViewTest, ThePhoneFrameIsDrawnFromItsRulesWithContentBelowTheCard) {
  const auto view = makeView("phone", true);
  QQuickItem* root = show(QStringLiteral("Item {}"), 497, 904);
  ASSERT_NE(view->createItem(*engine, root), nullptr);
  flushEvents();
  // Checked after the events are flushed, so that warnings from bindings evaluated late are caught
  // as well.
  EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join(QLatin1Char('\n')).toStdString();

  QQuickItem* device = namedItem(QStringLiteral("previewStartupDevice"));
  QQuickItem* screen = namedItem(QStringLiteral("previewStartupScreen"));
  QQuickItem* toolbar = namedItem(QStringLiteral("previewStartupToolbar"));
  ASSERT_TRUE(device && screen && toolbar);
  EXPECT_EQ(QRectF(device->position(), device->size()), QRectF(0, 0, 433, 904));
  EXPECT_EQ(QRectF(screen->position(), screen->size()), QRectF(12, 12, 409, 880));
  // The toolbar a quarter up from the bottom, in the item's top-down coordinates.
  EXPECT_EQ(QRectF(toolbar->position(), toolbar->size()), QRectF(441, 904 - 124.5 - 203, 56, 203));
  EXPECT_TRUE(showsNamed(QStringLiteral("previewStartupCard")));
  grab(QStringLiteral("preview-startup-phone-loading"));

  QQuickItem content;
  view->setWebContentInsets(QMarginsF(0, 20, 0, 10));
  view->attachWebContent(&content);
  EXPECT_EQ(content.parentItem(), screen);
  // The top inset of 20 is the y here, since items count from the top, and 880 - 20 - 10 = 850 is
  // left for the height.
  EXPECT_EQ(QRectF(content.position(), content.size()), QRectF(0, 20, 409, 850));
  // The content has to stay below the overlay, or it would cover the loading card as soon as it is
  // attached.
  EXPECT_LT(content.z(), namedItem(QStringLiteral("previewStartupOverlay"))->z());
  // A capture of the content lands in its frame on the screen's black.
  QImage capture(409, 850, QImage::Format_RGBA8888);
  // The capture has exactly the content's size at scale 1, and its white stands out from the
  // screen's black: y = 5 falls in the top inset of 20, y = 400 in the content.
  capture.fill(Qt::white);
  const std::optional<QByteArray> composed = view->composeScreenshotPNG(capture, 1);
  ASSERT_TRUE(composed.has_value());
  const QImage shot = QImage::fromData(*composed, "PNG");
  EXPECT_EQ(shot.size(), QSize(409, 880));
  EXPECT_EQ(shot.pixelColor(200, 5), QColor(Qt::black));
  EXPECT_EQ(shot.pixelColor(200, 400), QColor(Qt::white));

  // Bezel and corners in the item's coordinates.
  EXPECT_TRUE(view->isOnDeviceBezel(QPointF(5, 400)));
  EXPECT_FALSE(view->isOnDeviceBezel(QPointF(200, 400)));
  // The item's top left is the upper corner only after the flip to the layout's coordinates: y = 2
  // becomes 904 - 2 = 902. Unflipped, it would be reported as the bottom corner.
  EXPECT_EQ(view->deviceResizeCorner(QPointF(2, 2)),
            (PreviewResizeCorner{.left = true, .top = true}));

  int closes = 0;
  QObject::connect(view.get(), &TrevixRivuPreviewStartupView::closeRequested,
                   [&closes] { ++closes; });
  clickNamed(QStringLiteral("previewStartupClose"));
  EXPECT_EQ(closes, 1);

  view->showFailure("the runtime stopped");
  flushEvents();
  EXPECT_TRUE(showsNamed(QStringLiteral("previewStartupFailureImage")));
  grab(QStringLiteral("preview-startup-phone-failed"));
  // Revealing also takes a failure card away, without a showLoading in between.
  view->revealContent();
  flushEvents();
  EXPECT_FALSE(showsNamed(QStringLiteral("previewStartupCard")));
  view->attachWebContent(nullptr);
}

TEST_F(PreviewStartupViewTest, TheDesktopFrameWithoutChromeIsTheDeviceAlone) {
  const auto view = makeView("desktop", false, "waitingForApp");
  QQuickItem* root = show(QStringLiteral("Item {}"), 800, 600);
  ASSERT_NE(view->createItem(*engine, root), nullptr);
  flushEvents();
  EXPECT_FALSE(showsNamed(QStringLiteral("previewStartupToolbar")));
  QQuickItem* screen = namedItem(QStringLiteral("previewStartupScreen"));
  ASSERT_NE(screen, nullptr);
  // With no toolbar, gap or bezel to take off, the screen is the whole view.
  EXPECT_EQ(QRectF(screen->position(), screen->size()), QRectF(0, 0, 800, 600));
  EXPECT_EQ(view->titleText(), QStringLiteral("Opening Desktop"));
  resize(root, 640, 480);
  flushEvents();
  // A resize of the parent has to reach the view's layout; a layout computed once at creation
  // would leave the screen at 800 by 600.
  EXPECT_EQ(screen->size(), QSizeF(640, 480));
  grab(QStringLiteral("preview-startup-desktop-loading"));
}

}  // namespace preview_startup_view_test
}  // namespace trevix::test
