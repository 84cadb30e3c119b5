#include "workspace_view_fixture.h"

#include "quilm/sheet/modal_sheet_route.h"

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

TEST_F(WorkspaceScreenshotTest, TheSettingsSheetAndTheUpdateBannerInBothPalettes) {
  graph.projects->catalog = {RivuProject{.id = "p1", .name = "One"},
                             RivuProject{.id = "p2", .name = "Two"}};
  graph.notifications->current.state = RivuNotificationRegistrationState::denied;
  activityChanged();
  for (const bool dark : {false, true}) {
    const QString palette = dark ? QStringLiteral("dark") : QStringLiteral("light");
    QQuickItem* root = showShell(900, dark);
    ASSERT_NE(root, nullptr);
    waitExposed();
    QQuickItem* panel =
        qobject_cast<QQuickItem*>(test::findNamed(root, QStringLiteral("trevix-code-left-panel")));
    ASSERT_NE(panel, nullptr);
    QVariant route;
    QMetaObject::invokeMethod(panel, "openGlobalSettings", Q_RETURN_ARG(QVariant, route));
    advance(std::chrono::milliseconds(600));
    grab(QStringLiteral("global-settings-sheet-%1").arg(palette));
    if (auto* opened = route.value<ModalSheetRoute*>()) opened->pop();
    advance(std::chrono::milliseconds(600));
    root->setParentItem(nullptr);
    flushEvents();

    for (const char* kind : {"ready", "installing"}) {
      QQuickItem* banner = show(QStringLiteral(R"(
        import QtQuick
        import TrevixShell
        AppTheme {
          palette: Quilm.%1Palette
          Component.onCompleted: Quilm.animationsDisabled = true
          Rectangle { anchors.fill: parent; color: Quilm.%1Palette.background }
          FoundationUpdateBanner {
            width: parent.width
            banner: QtObject {
              property string kind: "%2"
              property string text: "%2" === "ready" ? "A signed Trevix Rivu update is ready."
                                                     : "A required Trevix Rivu update is being installed."
              property string updateLabel: "Update"
            }
          }
        })").arg(palette, QLatin1String(kind)),
                                 900, 120);
      ASSERT_NE(banner, nullptr);
      waitExposed();
      advance(std::chrono::milliseconds(100));
      grab(QStringLiteral("update-banner-%1-%2").arg(QLatin1String(kind), palette));
      banner->setParentItem(nullptr);
      flushEvents();
    }
  }
}

}  // namespace
}  // namespace trevix
