#include "workspace_view_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

// Pictures of the workspace shell on a real window system, for a person to look at.
class WorkspaceScreenshotTest : public test::WorkspaceViewFixture {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
  }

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

TEST_F(WorkspaceScreenshotTest, TheWorkspaceAtThreeWidthsInBothPalettes) {
  // Unseen work on the preview tab shows its dot.
  workspace->setRightPaneVisible(true);
  previewSignature = "p2";
  activityChanged();
  for (const bool dark : {false, true}) {
    for (const int width : {700, 900, 1200}) {
      SCOPED_TRACE(width);
      QQuickItem* root = showShell(width, dark);
      ASSERT_NE(root, nullptr);
      waitExposed();
      const QImage shot = grab(QStringLiteral("workspace-%1-%2")
                                   .arg(width)
                                   .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
      EXPECT_EQ(shot.width(), width);
      root->setParentItem(nullptr);
      flushEvents();
    }
  }
}

}  // namespace
}  // namespace trevix
