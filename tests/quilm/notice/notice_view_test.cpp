/*
 * Shows the notice bar in a real QML scene and works it with mouse events and the test clock. The
 * tests call the scene's notify function, which finds the messenger through its scope and shows a
 * notice there; the bar displays whatever is current. Closing reasons and action presses are added
 * to the root's log property, which the tests read back. Events are flushed after input so that
 * the bindings catch up before anything is checked.
 */
#include "quilm/engine/quilm_services.h"
#include "quilm/notice/notice_messenger.h"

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

// A page below a messenger scope that shows notices through the messenger it finds.
constexpr auto kFrame = R"(
  NoticeMessengerScope {
    id: scope
    property var log: []
    function notify(text, action) {
      page.messenger.show(text, action, 0,
                          function() { scope.log = scope.log.concat(["pressed"]) },
                          function(reason) { scope.log = scope.log.concat([reason]) })
    }
    AppTheme {
      anchors.fill: parent
      palette: Quilm.lightPalette
      Rectangle {
        id: page
        readonly property var messenger: NoticeMessengerScope.messenger
        anchors.fill: parent
        color: AppTheme.palette.background
      }
      NoticeBar {}
    }
  })";

class NoticeViewTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    // Set before the scene is built, so notices appear and leave at once and last just their
    // duration.
    services->setAnimationsDisabled(true);
    root = show(QString::fromLatin1(kFrame), 400, 300);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use root without
    // a check.
    ASSERT_NE(root, nullptr);
  }
  // Functions declared in QML with untyped parameters take QVariant arguments, hence the wrapping.
  // The frame passes 0 as duration, which means the default.
  void notify(const char* text, const char* action = "") {
    QMetaObject::invokeMethod(root, "notify", Q_ARG(QVariant, QString::fromLatin1(text)),
                              Q_ARG(QVariant, QString::fromLatin1(action)));
    flushEvents();
  }
  QQuickItem* named(const char* name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
  }
  // Holds reasons as numbers and the word "pressed" as a string, in the order they happened.
  QVariantList log() const { return root->property("log").toList(); }
  // On release the set of held buttons is empty, as it describes the state after the event.
  // Nothing is flushed here; callers do so once the gesture is over.
  void mouse(QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, window()->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &event);
  }
  void click(QQuickItem* item) {
    // Window events need scene coordinates, so the item's centre is mapped from its own.
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent event(type, at, window()->mapToGlobal(at), Qt::LeftButton,
                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                        Qt::NoModifier);
      QCoreApplication::sendEvent(window(), &event);
    }
    flushEvents();
  }

  QQuickItem* root = nullptr;
};

TEST_F(NoticeViewTest, ANoticeShowsAtTheBottomForItsTimeThenTheNextOne) {
  notify("Ticket archived.");
  notify("Second notice.");
  auto* bar = named("quilm-notice-bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(named("quilm-notice-text")->property("text").toString(),
            QStringLiteral("Ticket archived."));
  // An empty action label hides the button.
  EXPECT_FALSE(named("quilm-notice-action")->isVisible());
  EXPECT_GT(bar->mapToScene(QPointF(0, 0)).y(), 200) << "at the bottom";

  // With animations off this is 4 s, with nothing added for entry or exit.
  advance(noticeLifetime(kNoticeDuration, true));
  EXPECT_EQ(log(), QVariantList{static_cast<int>(NoticeClosedReason::timeout)});
  EXPECT_EQ(named("quilm-notice-text")->property("text").toString(),
            QStringLiteral("Second notice."));
  advance(noticeLifetime(kNoticeDuration, true));
  // The bar hides but is not destroyed when the queue runs out, so the pointer taken at the start
  // is still good.
  EXPECT_FALSE(bar->isVisible());
}

TEST_F(NoticeViewTest, TheActionRunsAndEndsTheNotice) {
  notify("Ticket deleted.", "Undo");
  auto* action = named("quilm-notice-action");
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(action->isVisible());
  grab(QStringLiteral("notice-bar-light"));
  click(action);
  advance(200ms);  // the button's minimum pressed time
  // The reason is logged before the press, the same order the messenger gives its callbacks.
  EXPECT_EQ(log(), (QVariantList{static_cast<int>(NoticeClosedReason::action),
                                 QStringLiteral("pressed")}));
  EXPECT_FALSE(named("quilm-notice-bar")->isVisible());
}

TEST_F(NoticeViewTest, ASidewaysSwipeOfAThirdDismissesItAndAShortOneSnapsBack) {
  notify("Saved.");
  auto* bar = named("quilm-notice-bar");
  const QPointF start = bar->mapToScene(QPointF(40, bar->height() / 2));
  const double restingX = bar->x();
  mouse(QEvent::MouseButtonPress, start);
  // Ten moves of 5 pixels, 50 in all, make a gradual drag that ends short of dismissal. Nothing
  // may be logged.
  for (int step = 1; step <= 10; ++step) mouse(QEvent::MouseMove, start + QPointF(5 * step, 0));
  mouse(QEvent::MouseButtonRelease, start + QPointF(50, 0));
  flushEvents();
  EXPECT_TRUE(log().isEmpty());
  // An exact match without advancing the clock: the bar is back in place as soon as the events are
  // handled.
  EXPECT_EQ(bar->x(), restingX);

  // The start point is reused, which works only because the bar has returned to its resting place.
  // This time the moves add up to 200 pixels, half the width of the window.
  mouse(QEvent::MouseButtonPress, start);
  for (int step = 1; step <= 10; ++step) mouse(QEvent::MouseMove, start + QPointF(20 * step, 0));
  mouse(QEvent::MouseButtonRelease, start + QPointF(200, 0));
  flushEvents();
  EXPECT_EQ(log(), QVariantList{static_cast<int>(NoticeClosedReason::swipe)});
  EXPECT_FALSE(bar->isVisible());
}

}  // namespace
}  // namespace trevix
