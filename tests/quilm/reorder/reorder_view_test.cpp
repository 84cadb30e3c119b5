/*
 * Drags rows of a reorderable list with synthetic mouse events and checks what the list reports.
 * Each gesture follows the same path: press, let the test clock run, move in steps or not at all,
 * release, then flush events before reading results. The QML scene collects reorders and clicks in
 * the log and taps properties of its root, which the tests read back along with the list's own
 * drag state.
 */
#include "quilm/engine/quilm_services.h"

#include "support/quick_fixture.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QMouseEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Six rows of 50 in a scroll view of 200: the list scrolls by up to 100.
constexpr auto kReorderList = R"(
  Flickable {
    id: view
    property var log: []
    property var taps: []
    property alias list: list
    contentHeight: list.height
    SliverReorderableListView {
      id: list
      width: view.width
      itemCount: 6
      onReorder: (oldIndex, newIndex) => view.log = view.log.concat([[oldIndex, newIndex]])
      itemBuilder: Component {
        ReorderableDragHandle {
          id: handle
          objectName: "row-" + index
          Rectangle {
            width: 400; height: 50
            color: Qt.hsla(handle.index / 6, 0.5, 0.7, 1)
            border.color: "white"
            Text { x: 16; anchors.verticalCenter: parent.verticalCenter; text: "Row " + handle.index }
            MouseArea {
              anchors.fill: parent
              onClicked: view.taps = view.taps.concat([handle.index])
            }
          }
        }
      }
    }
  })";

class ReorderViewTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    // The tests read offsets and the order right after a move or a drop, so no animation may still
    // be running then.
    services->setAnimationsDisabled(true);
    root = show(QString::fromLatin1(kReorderList), 400, 200);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use root without
    // checking it.
    ASSERT_NE(root, nullptr);
    list = root->property("list").value<QQuickItem*>();
  }

  // Mouse events as the window system delivers them, the button held between press and release.
  void mouse(QEvent::Type type, QPointF at) {
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, window()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    // sendEvent delivers at once, so the window has handled the event when this returns.
    QCoreApplication::sendEvent(window(), &event);
  }
  // Moves in small steps, as a hand does.
  void moveTo(QPointF from, QPointF to) {
    for (int step = 1; step <= 10; ++step) {
      // Dividing by 10.0 keeps the fraction; an integer division would stay at the start until the
      // last step. A move of 80 goes in steps of 8.
      mouse(QEvent::MouseMove, from + (to - from) * (step / 10.0));
    }
    flushEvents();
  }
  QVariantList log() const { return root->property("log").toList(); }
  // Has the shape of the [oldIndex, newIndex] pair that the scene's onReorder handler appends.
  static QVariantList move(int from, int to) { return {from, to}; }

  QQuickItem* root = nullptr;
  QQuickItem* list = nullptr;
};

TEST_F(ReorderViewTest, ALongPressLiftsARowAndADropReportsItsOldAndNewPlace) {
  const QPointF grabbed(200, 25);
  mouse(QEvent::MouseButtonPress, grabbed);
  advance(300ms);
  EXPECT_FALSE(list->property("dragging").toBool()) << "not before the long press";
  advance(1000ms);
  ASSERT_TRUE(list->property("dragging").toBool());
  EXPECT_EQ(list->property("dragIndex").toInt(), 0);

  // 80 down: the row's bottom (130) is past the middle of row 2 (125).
  moveTo(grabbed, grabbed + QPointF(0, 80));
  EXPECT_EQ(list->property("targetIndex").toInt(), 2);
  double offsets[3] = {};
  for (int i = 0; i < 3; ++i) {
    QMetaObject::invokeMethod(list, "offsetOf", Q_RETURN_ARG(double, offsets[i]), Q_ARG(int, i));
  }
  // The lifted row follows the pointer by 80, while rows 1 and 2 move up by its height of 50 to
  // fill the place it left.
  EXPECT_EQ(offsets[0], 80);
  EXPECT_EQ(offsets[1], -50);
  EXPECT_EQ(offsets[2], -50);
  grab(QStringLiteral("reorderable-list-dragging"));

  mouse(QEvent::MouseButtonRelease, grabbed + QPointF(0, 80));
  flushEvents();
  // The QVariant keeps the pair as a single element; a bare list inside the braces could be taken
  // as a copy of the whole list instead.
  EXPECT_EQ(log(), QVariantList{QVariant(move(0, 2))});
  EXPECT_FALSE(list->property("dragging").toBool());
  EXPECT_TRUE(root->property("taps").toList().isEmpty()) << "the long press took the tap";
}

TEST_F(ReorderViewTest, HeldPastTheBottomEdgeTheViewScrollsAndTheRowReachesTheEnd) {
  const QPointF grabbed(200, 25);
  mouse(QEvent::MouseButtonPress, grabbed);
  advance(1000ms);
  // The row reaches 20 past the bottom of the view: full speed, 1000 per second.
  moveTo(grabbed, QPointF(200, 195));
  advance(48ms);
  // At 1000 per second, 48 ms scroll by 48.
  EXPECT_NEAR(root->property("contentY").toDouble(), 48, 0.5);
  advance(500ms);
  // The content is 6 × 50 = 300 high in a view of 200, so 100 is as far as it goes.
  EXPECT_NEAR(root->property("contentY").toDouble(), 100, 1e-9) << "stops at the end";
  // Scrolling is what gets the row here. Its bottom lies at 220 in the view, which at first is
  // short of row 4's middle (225); scrolled by 100 it is at 320, past row 5's middle (275).
  EXPECT_EQ(list->property("targetIndex").toInt(), 5);
  mouse(QEvent::MouseButtonRelease, QPointF(200, 195));
  flushEvents();
  EXPECT_EQ(log(), QVariantList{QVariant(move(0, 5))});
  EXPECT_TRUE(root->property("interactive").toBool()) << "the view scrolls by hand again";
}

TEST_F(ReorderViewTest, ATapOrAnEarlyMoveIsNoDragAndADropInPlaceIsNoReorder) {
  mouse(QEvent::MouseButtonPress, QPointF(200, 75));
  advance(100ms);
  mouse(QEvent::MouseButtonRelease, QPointF(200, 75));
  flushEvents();
  EXPECT_EQ(root->property("taps").toList(), QVariantList{1});

  mouse(QEvent::MouseButtonPress, QPointF(200, 75));
  // Moves 35 before the long press is due, so the wait that follows must not lift the row even
  // though the button is still held.
  moveTo(QPointF(200, 75), QPointF(200, 110));
  advance(1000ms);
  EXPECT_FALSE(list->property("dragging").toBool()) << "moving first is no drag";
  mouse(QEvent::MouseButtonRelease, QPointF(200, 110));
  flushEvents();

  mouse(QEvent::MouseButtonPress, QPointF(200, 125));
  advance(1000ms);
  ASSERT_TRUE(list->property("dragging").toBool());
  moveTo(QPointF(200, 125), QPointF(200, 140));  // 15 down: not past row 3's middle
  mouse(QEvent::MouseButtonRelease, QPointF(200, 140));
  flushEvents();
  // Covers the three gestures together: the tap, the early move and the drop of row 2 on its own
  // place, whose bottom came to 165 and not past 175.
  EXPECT_TRUE(log().isEmpty());
}

}  // namespace
}  // namespace trevix
