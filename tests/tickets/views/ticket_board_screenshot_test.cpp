#include "ticket_board_view_fixture.h"

#include "tickets/views/ticket_settings_sheet_view.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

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

TEST_F(TicketBoardScreenshotTest, TheSettingsSheetInBothPalettes) {
  RivuTicket ticket = board_test::ticket("t1", RivuTicketStatus::planned);
  ticket.title = "Checkout keeps the basket";
  ticket.description = "After signing in, the basket holds what was chosen before.";
  for (const bool dark : {false, true}) {
    auto* sheet = new TicketSettingsSheetView(
        ticket,
        {.ticketById = [](const std::string&) { return std::optional<RivuTicket>(); },
         .applyTicketEdits = [](RivuTicket) {},
         .ticketLabel = "RIVU-1"},
        std::make_shared<AppStringResolver>(), engine.get());
    engine->rootContext()->setContextProperty(QStringLiteral("testSheet"), sheet);
    QQuickItem* root = show(test::settingsSheetHost(dark), 420, 800);
    ASSERT_NE(root, nullptr);
    waitExposed();
    QMetaObject::invokeMethod(test::findNamed(root, QStringLiteral("host")), "openSheet");
    advance(500ms);
    settle();
    const QImage shot = grab(QStringLiteral("ticket-settings-sheet-%1")
                                 .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    EXPECT_EQ(shot.width(), 420);
    root->setParentItem(nullptr);
    flushEvents();
  }
}

}  // namespace
}  // namespace trevix
