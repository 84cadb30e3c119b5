#include "ticket_board_view_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

namespace trevix {
namespace {

// Pictures of the ticket board on a real window system, for a person to look at.
class TicketBoardScreenshotTest : public test::TicketBoardViewTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    TicketBoardViewTest::SetUp();
  }
  void waitExposed() {
    const QDeadlineTimer bound(std::chrono::seconds(30));
    while (!window()->isExposed() && !bound.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      QThread::msleep(5);
    }
    flushEvents();
  }
};

TEST_F(TicketBoardScreenshotTest, TheBoardWithAnOpenConfirmationInBothPalettes) {
  view->requestBulk(QStringLiteral("planned"));
  view->askDelete(QStringLiteral("trevix-code-work-job-job-q1"));
  for (const bool dark : {false, true}) {
    QQuickItem* root = showBoard(900, dark);
    ASSERT_NE(root, nullptr);
    waitExposed();
    settle();
    const QImage shot = grab(QStringLiteral("ticket-board-%1")
                                 .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    EXPECT_EQ(shot.width(), 420);
    root->setParentItem(nullptr);
    flushEvents();
  }
}

}  // namespace
}  // namespace trevix
