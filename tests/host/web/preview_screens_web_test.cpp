// The preview screens in the real browser engine on an Xvfb server, against a loopback page: the
// Preview tab's phone reaching its page, the fullscreen preview over it with its hint and its exit
// sheet, and the chat's design resource stage in both themes. Screenshots are kept for a person
// to look at.

#include "preview/launch/preview_resource_provider_impl.h"
#include "preview/screens/design_preview_resource.h"
#include "preview/screens/preview_drag_geometry.h"
#include "preview/views/preview_resource_content.h"
#include "preview/views/right_panel_preview.h"
#include "quick_fixture.h"
#include "shell/texts/app_string_resolver.h"
#include "test_upstream.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

Q_IMPORT_QML_PLUGIN(TrevixPreviewPlugin)
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)

namespace trevix::test {
namespace preview_screens_web_test {

using namespace std::chrono_literals;

// One page that paints itself in the theme its address asks for.
constexpr const char* kPage =
    "<!doctype html><html><head><meta name='viewport' content='width=device-width'></head>"
    "<body style='margin:0;font:32px sans-serif'><h1 id='t'>Shop</h1><script>"
    "var dark=location.search.indexOf('trevixTheme=dark')>=0;"
    "document.body.style.background=dark?'#1b1b1f':'#e9f3ee';"
    "document.body.style.color=dark?'#e9f3ee':'#1b1b1f';"
    "</script></body></html>";

QCoro::Task<std::string> answerWith(std::string address) {
  co_return address;
}

class PreviewScreensWebTest : public QuickFixture {
 protected:
  PreviewScreensWebTest() : QuickFixture(std::make_shared<AppStringResolver>()) {
    page.respond(TestUpstream::answer(200, {{"content-type", "text/html"}}, kPage));
  }
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
      GTEST_SKIP() << qApp->property("xvfbFailure").toString().toStdString();
    }
  }

  // The engine works in real time and the screens on the manual clock: both move until `done`,
  // within a real bound for an engine that never loads.
  template <typename Predicate>
  bool waitForPage(Predicate done) {
    QElapsedTimer real;
    real.start();
    while (!done() && real.elapsed() < 30000) {
      QEventLoop loop;
      QTimer::singleShot(15, &loop, &QEventLoop::quit);
      loop.exec();
      advance(10ms);
    }
    return done();
  }
  // The engine paints its frames on its own: a moment of real time before a picture.
  void settle() {
    QElapsedTimer real;
    real.start();
    while (real.elapsed() < 600) {
      QEventLoop loop;
      QTimer::singleShot(20, &loop, &QEventLoop::quit);
      loop.exec();
      advance(10ms);
    }
  }

  // The pages go while the QML engine is there for the answers of their last scripts, which the
  // browser engine delivers to the view's QML engine even after the view went.
  void closePages(const std::function<void()>& close) {
    close();
    settle();
  }

  TestUpstream page{clock};
};

TEST_F(PreviewScreensWebTest, ThePreviewTabReachesItsPageAndTheFullscreenPreviewAsksBeforeLeaving) {
  const std::string address = page.address() + "/";
  RightPanelPreview preview({.clock = &clock,
                             .resolver = std::make_shared<AppStringResolver>(),
                             .prepareLink = [address](std::string) { return answerWith(address); }});
  engine->rootContext()->setContextProperty(QStringLiteral("testPanel"), &preview);
  QQuickItem* root = show(QStringLiteral(R"(
      import TrevixPreview
      AppTheme {
        id: shell
        palette: Quilm.lightPalette
        RightPanelPreview { anchors.fill: parent; scope: testPanel; shown: true; interactive: true }
        Loader {
          id: overlay
          anchors.fill: parent
          active: testPanel.fullscreen !== null
          sourceComponent: FullscreenProjectPreview {
            preview: testPanel.fullscreen; metrics: testPanel.metrics; cover: overlay
          }
        }
      })"),
                          420, 860);
  ASSERT_NE(root, nullptr);
  preview.setProjectId(QStringLiteral("p1"));
  ASSERT_TRUE(waitForPage([&] { return preview.stage() == QStringLiteral("ready"); }))
      << preview.stage().toStdString();
  QObject* browser = preview.browser();
  ASSERT_NE(browser, nullptr);
  // The page's report reaches the landing after the next frame.
  ASSERT_TRUE(waitForPage([&] {
    return !browser->property("showsLoading").toBool() && !preview.landingShown();
  }));
  EXPECT_FALSE(browser->property("failureShown").toBool());
  EXPECT_NE(namedItem(QStringLiteral("trevix-code-preview-web-view")), nullptr);
  settle();
  grab(QStringLiteral("preview-tab-page-ready"));

  preview.openFullscreen();
  QObject* fullscreen = preview.fullscreen();
  ASSERT_NE(fullscreen, nullptr);
  ASSERT_TRUE(waitForPage([&] { return !fullscreen->property("loadingShown").toBool(); }));
  ASSERT_TRUE(showsNamed(QStringLiteral("trevix-code-fullscreen-preview")));
  settle();
  grab(QStringLiteral("preview-fullscreen-page"));
  // The first ready page of a showing explains the way out; closed, the taps are the page's.
  ASSERT_TRUE(
      waitForPage([&] { return showsNamed(QStringLiteral("trevix-code-preview-dismiss-hint")); }));
  settle();
  grab(QStringLiteral("preview-fullscreen-dismiss-hint"));
  clickNamed(QStringLiteral("trevix-code-preview-dismiss-hint-close"));
  ASSERT_TRUE(
      waitForPage([&] { return !showsNamed(QStringLiteral("trevix-code-preview-dismiss-hint")); }));
  for (int tap = 0; tap < 3; ++tap) {
    mouse(QEvent::MouseButtonPress, QPoint(200, 400));
    mouse(QEvent::MouseButtonRelease, QPoint(200, 400));
    advance(100ms);
  }
  ASSERT_TRUE(waitForPage([&] { return showsNamed(QStringLiteral("trevix-code-preview-exit")); }));
  settle();
  grab(QStringLiteral("preview-fullscreen-exit-sheet"));
  clickNamed(QStringLiteral("trevix-code-preview-exit-confirm"));
  ASSERT_TRUE(waitForPage([&] { return !fullscreen->property("shown").toBool(); }));
  EXPECT_EQ(preview.fullscreen(), fullscreen) << "kept, with its page, while hidden";
  closePages([&] { preview.setProjectId(QString()); });
  engine->rootContext()->setContextProperty(QStringLiteral("testPanel"), nullptr);
}

TEST_F(PreviewScreensWebTest, TheDesignResourceStageShowsItsPageInEitherTheme) {
  const auto resources = std::make_shared<PreviewResourceProviderImpl>();
  PreviewResourceContent content({.clock = &clock,
                                  .resolver = std::make_shared<AppStringResolver>(),
                                  .positions = std::make_shared<PreviewPositionRegistry>(),
                                  .resources = resources});
  resources->select(std::make_shared<DesignPreviewResource>(page.address() + "/design/"));
  engine->rootContext()->setContextProperty(QStringLiteral("testResource"), &content);
  QQuickItem* root = show(QStringLiteral(R"(
      import TrevixPreview
      AppTheme {
        property bool dark: false
        palette: dark ? Quilm.darkPalette : Quilm.lightPalette
        PreviewResourceContent {
          anchors.fill: parent; scope: testResource; wide: true; interactive: true
        }
      })"),
                          900, 760);
  ASSERT_NE(root, nullptr);
  // The theme switched while the light page shows: the dark address gets a page of its own.
  for (const bool dark : {false, true}) {
    root->setProperty("dark", dark);
    advance(50ms);
    ASSERT_EQ(content.dark(), dark);
    const QString theme = dark ? QStringLiteral("trevixTheme=dark") : QStringLiteral("trevixTheme=light");
    EXPECT_TRUE(content.address().contains(theme));
    // Until the new address is asked for, the browser may still show the last page as loaded;
    // the page's own requests (its icon) may follow it.
    const auto asked = [&] {
      return std::any_of(page.seen().begin(), page.seen().end(), [&](const auto& seen) {
        return seen.request.target.find(theme.toStdString()) != std::string::npos;
      });
    };
    ASSERT_TRUE(waitForPage([&] {
      return content.browser() && !content.browser()->property("showsLoading").toBool() &&
             asked();
    })) << theme.toStdString();
    EXPECT_FALSE(content.browser()->property("failureShown").toBool());
    EXPECT_TRUE(showsNamed(QStringLiteral("trevix-code-preview-stage-canvas")));
    settle();
    grab(dark ? QStringLiteral("preview-resource-stage-dark")
              : QStringLiteral("preview-resource-stage-light"));
  }
  closePages([&] { resources->select(nullptr); });
  engine->rootContext()->setContextProperty(QStringLiteral("testResource"), nullptr);
}

}  // namespace preview_screens_web_test
}  // namespace trevix::test
