// The startup view's frames on a real window system, for a person to look at: a phone and a
// desktop, each with its loading and its failure card and the toolbar beside it.

#include "host/startup_view/trevix_rivu_preview_startup_view.h"

#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"

#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Brings the statically linked plugin into this test program; without it the engine would not find
// the view's QML types.
Q_IMPORT_QML_PLUGIN(TrevixStartupViewPlugin)

namespace trevix::test {
namespace preview_startup_screenshot_test {

class PreviewStartupScreenshotTest : public QuickFixture {
 protected:
  PreviewStartupScreenshotTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  // A skip in SetUp keeps the test's body from running, so on a platform other than xcb the test
  // is reported as skipped, not failed. The xvfbFailure property reads as an empty text when
  // nothing has set it.
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }
};

TEST_F(PreviewStartupScreenshotTest, PhoneAndDesktopFramesWithTheirLoadingAndFailureCards) {
  struct Case {
    const char* presentation;
    int width;
    int height;
  };
  for (const Case& c : {Case{"phone", 497, 904}, Case{"desktop", 1024, 700}}) {
    SCOPED_TRACE(c.presentation);
    // Both rounds make their own view, so the desktop starts with its loading card and not with
    // the failure the phone ended on.
    TrevixRivuPreviewStartupView view({.projectName = "Acme Shop",
                                       .surfaceName = "Storefront",
                                       .presentation = c.presentation,
                                       .phase = "startingRuntime",
                                       .includesWindowChrome = true},
                                      clock, nullptr);
    QQuickItem* root = showExposed(QStringLiteral("Item {}"), c.width, c.height);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(view.createItem(*engine, root), nullptr);
    advance(std::chrono::milliseconds(100));
    const std::string name = std::string("preview-startup-") + c.presentation;
    // The check asks for a picture, not for certain pixels: a changed look does not fail here and
    // has to be noticed by the person looking at the saved frames.
    EXPECT_FALSE(grab(QString::fromStdString(name + "-loading")).isNull());
    view.showFailure("the web build stopped");
    advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(grab(QString::fromStdString(name + "-failed")).isNull());
  }
}

}  // namespace preview_startup_screenshot_test
}  // namespace trevix::test
