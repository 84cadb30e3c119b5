/*
 * Gives view tests a ticket board that runs on test data, with helpers to show it, click in it and
 * look items up by object name. The provider fixture is held as a member, and the window fixture
 * around it opens it, builds the view model on its board and publishes that to QML as `testBoard`.
 * A test then changes the gateway's board or clicks an item, calls settle(), and reads the items
 * or the view model. Item pointers can go stale once rows are released, so look them up again
 * after scrolling.
 */
#pragma once

// One board of the provider tests (a planned "p1", a queued "q1" with its job, a working "w1")
// under the board's view model, shown in a window on a ManualClock.

#include "../board_provider_fixture.h"
#include "quilm/engine/quilm_services.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"
#include "tickets/presentation/ticket_list_provider_impl.h"
#include "tickets/views/ticket_board_view.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix::test {

using namespace std::chrono_literals;

// A page whose `openSheet()` opens the settings sheet of the context's `testSheet` as the board
// does: a modal sheet on the root navigator.
inline QString settingsSheetHost(bool dark) {
  return QStringLiteral(R"(
      import QtQuick.Controls.Basic as C
      import TrevixTickets
      AppTheme {
        palette: Quilm.%1Palette
        C.StackView {
          anchors.fill: parent
          initialItem: Item {
            id: host
            objectName: "host"
            function openSheet() {
              return ModalSheet.open(host, sheetComponent,
                                     { useRootNavigator: true, barrierColor: "#99000000",
                                       properties: { sheet: testSheet } }, function() {})
            }
            Component { id: sheetComponent; TicketSettingsSheet {} }
          }
        }
      })")
      .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
}

// The board stack of the provider tests, held by a view test.
struct BoardStack : board_test::BoardProviderTest {
  // The empty body makes the provider fixture a concrete type that can be a plain member.
  // GoogleTest doesn't run it as a test, so its owner has to open the provider and call TearDown
  // itself.
  void TestBody() override {}
  using BoardProviderTest::board;
  using BoardProviderTest::edited;
  using BoardProviderTest::gateway;
  using BoardProviderTest::openBoardProvider;
  using BoardProviderTest::opened;
  using BoardProviderTest::provider;
  using BoardProviderTest::select;
  using TicketProviderTest::clock;
  using TicketProviderTest::TearDown;
  using TicketProviderTest::ticketNavigation;
};

class TicketBoardViewTest : public QuickFixture {
 protected:
  TicketBoardViewTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}
  ~TicketBoardViewTest() override {
    // The view goes first because it was built on the stack's board. When SetUp was skipped, view
    // is still null and the delete does nothing.
    delete view;
    stack.TearDown();
  }

  void SetUp() override {
    services->setAnimationsDisabled(true);
    // The provider has to be open before the view is made, since the view takes stack.board, and
    // `testBoard` has to be set before a page that binds to it is shown.
    stack.openBoardProvider();
    view = new TicketBoardView(stack.board, std::make_shared<AppStringResolver>());
    engine->rootContext()->setContextProperty(QStringLiteral("testBoard"), view);
  }

  QQuickItem* showBoard(int height = 900, bool dark = false) {
    QQuickItem* root = show(QStringLiteral(R"(
      import TrevixTickets
      AppTheme {
        palette: Quilm.%1Palette
        Rectangle { anchors.fill: parent; color: AppTheme.palette.background }
        TicketBoard { objectName: "board"; anchors.fill: parent; board: testBoard }
      })")
                                .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")),
                            420, height);
    settle();
    return root;
  }
  // A board 400 high over the planned cards p1 to p16, more than it shows at once.
  QQuickItem* showLongPlannedBoard() {
    QQuickItem* root = showBoard(400);
    // Starts at 2 because p1 is already on the board, which makes 16 planned cards.
    for (int i = 2; i <= 16; ++i) {
      stack.gateway->board->put("p" + std::to_string(i), RivuTicketBoardSection::planned, i);
    }
    stack.gateway->board->publish();
    settle();
    return root;
  }
  void settle() {
    // The first flush runs what is already queued, the 50 ms let timers that are due fire, and the
    // second flush delivers what those timers posted.
    flushEvents();
    advance(50ms);
    flushEvents();
  }
  QQuickItem* item(const QString& name) {
    // Null means that no such item exists now, which is also the case for a card that was released
    // after scrolling away.
    return qobject_cast<QQuickItem*>(findNamed(window()->contentItem(), name));
  }
  bool shows(const QString& name) {
    QQuickItem* found = item(name);
    // False for an absent item as well as for a hidden one; use item() to tell them apart.
    return found && found->isVisible();
  }
  // The item named `name` inside the card named `card`.
  QQuickItem* within(const QString& card, const QString& name) {
    // Searches in two steps because the parts inside cards can share one name across cards.
    QObject* parent = findNamed(window()->contentItem(), card);
    return parent ? qobject_cast<QQuickItem*>(findNamed(parent, name)) : nullptr;
  }
  void clickItem(QQuickItem* target) {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_NE(target, nullptr);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    mouse(QEvent::MouseButtonPress, centre.toPoint());
    mouse(QEvent::MouseButtonRelease, centre.toPoint());
    settle();
  }
  void click(const QString& name) {
    QQuickItem* target = item(name);
    ASSERT_NE(target, nullptr) << name.toStdString();
    // The centre is mapped to the scene because the mouse events are sent in window coordinates.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    mouse(QEvent::MouseButtonPress, centre.toPoint());
    mouse(QEvent::MouseButtonRelease, centre.toPoint());
    settle();
  }
  std::vector<std::string> sectionNames() const {
    std::vector<std::string> names;
    for (const QVariant& place : view->sections()) {
      const QObject* section = place.value<QObject*>();
      // The view also lists sections that aren't on display, and those are left out here.
      if (section->property("presented").toBool()) {
        names.push_back(section->property("name").toString().toStdString());
      }
    }
    return names;
  }

  BoardStack stack;
  // Null until SetUp and deleted by the destructor.
  TicketBoardView* view = nullptr;
};

}  // namespace trevix::test
