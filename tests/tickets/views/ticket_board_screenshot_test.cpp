/*
 * Takes pictures of the ticket board and its settings sheet in the light and the dark palette, and
 * skips itself unless Qt runs on xcb. The state to be shown is put into the gateway or the view
 * model first; then the page is shown for one palette, given time to settle, grabbed under a name
 * that ends in the palette, and taken out of the window before the next pass. The checks on the
 * pictures cover little more than their width, since the judging is left to the person who looks
 * at them.
 */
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
  // The skip returns before the base SetUp, so no board is opened and the test body doesn't run.
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "no X server for screenshots: "
                   << qApp->property("xvfbFailure").toString().toStdString();
    }
    // Every card kind: a finished and a failed ticket beside the fixture's planned, queued and
    // working ones.
    RivuReviewItem done =
        board_test::verified(board_test::record("r-c1", "c1", "2026-12-16T10:00:00.000Z"));
    done.summary = "Search shows results as the user types.";
    done.previewUrl = "https://preview.example/c1";
    // The records go in before the base SetUp opens the provider, so the board holds them from its
    // first reading and no publish is needed here.
    stack.gateway->board->putRecord("c1", RivuTicketBoardSection::completed, 1, done);
    RivuReviewItem failed = board_test::record("r-e1", "e1", "2026-12-16T11:00:00.000Z");
    failed.archiveStatus = "error";
    failed.failureCode = "validation_failed";
    stack.gateway->board->putRecord("e1", RivuTicketBoardSection::errors, 1, failed);
    TicketBoardViewTest::SetUp();
  }
  void waitExposed() {
    // The bound keeps a window that is never exposed from hanging the run.
    const QDeadlineTimer bound(std::chrono::seconds(30));
    while (!window()->isExposed() && !bound.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      QThread::msleep(5);
    }
    flushEvents();
  }
};

TEST_F(TicketBoardScreenshotTest, TheBoardWithAnOpenConfirmationInBothPalettes) {
  // Both questions are opened on the view model before a page exists. The state lives there, so
  // the second page shows it again without further clicks.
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
    // Takes the page out of the scene, so that the next palette's page isn't drawn together with
    // this one.
    root->setParentItem(nullptr);
    flushEvents();
  }
}

// A failed queue leaves its notice above the sections.
TEST_F(TicketBoardScreenshotTest, TheBoardWithFinishedAndFailedCardsAndANoticeInBothPalettes) {
  // The failure has to be waiting in the gateway before the action runs, because the queue call is
  // what picks it up.
  stack.gateway->failures["queue"].push_back(board_test::providerBackendFailure("unavailable"));
  view->act(QStringLiteral("trevix-code-ticket-p1"), QStringLiteral("queue"));
  settle();
  for (const bool dark : {false, true}) {
    QQuickItem* root = showBoard(1200, dark);
    ASSERT_NE(root, nullptr);
    waitExposed();
    settle();
    // Errors and completed come from the two records added in SetUp; the other three sections come
    // from the base fixture.
    EXPECT_EQ(sectionNames(),
              (std::vector<std::string>{"active", "queued", "planned", "errors", "completed"}));
    EXPECT_NE(view->notice().value(QStringLiteral("kind")).toString(), QString());
    const QImage shot = grab(QStringLiteral("ticket-board-outcomes-%1")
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
    // A new sheet is made for each palette and put into the context before its page loads, so
    // openSheet finds the sheet of this pass.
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
