/*
 * Grabs four images, the connection sheet and the entry page in the light and then the dark
 * palette, from one fake provider whose connection error is set before the loop. The images need a
 * real X server, so SetUp skips the test on other platforms. Each pass shows a frame, waits for
 * the window to be exposed, then opens the sheet and grabs.
 */
#include "host_views_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include <chrono>

Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)

namespace trevix {
namespace {

// Pictures of the host screens on a real window system, for a person to look at.
class HostScreenshotTest : public test::HostViewsFixture {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }

  // Polls in 5 ms steps, so a window that is never exposed fails the expectation after 30 seconds
  // instead of hanging the run.
  void waitExposed() {
    const QDeadlineTimer bound(std::chrono::seconds(30));
    while (!window()->isExposed() && !bound.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      QThread::msleep(5);
    }
    EXPECT_TRUE(window()->isExposed());
    flushEvents();
  }
};

TEST_F(HostScreenshotTest, TheConnectionSheetAndTheEntryPageInBothPalettes) {
  hosts->connection = std::make_exception_ptr(Error("unavailable", "Not saved."));
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const QString palette = dark ? QStringLiteral("dark") : QStringLiteral("light");
    QQuickItem* frame = showFrame(dark, false, 720, 640);
    ASSERT_NE(frame, nullptr);
    waitExposed();
    ModalSheetRoute* route = openSheet(frame);
    ASSERT_NE(route, nullptr);
    const QImage sheet = grab(QStringLiteral("host-connection-sheet-%1").arg(palette));
    EXPECT_EQ(sheet.width(), 720);
    route->pop();
    // Gives the popped sheet time to leave before the next frame takes the place of the one it was
    // opened over.
    advance(std::chrono::milliseconds(600));

    hosts->choiceNeeded = true;
    frame = showFrame(dark, true, 720, 640);
    waitExposed();
    grab(QStringLiteral("host-entry-page-%1").arg(palette));
    // Reset so that the dark pass opens its sheet from the same provider state as the light pass.
    hosts->choiceNeeded = false;
  }
}

}  // namespace
}  // namespace trevix
