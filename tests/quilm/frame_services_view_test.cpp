/*
 * Drives a whole App window written in QML and checks that its pages reach services belonging to
 * the window. Setup builds the window and finds its home page. The tests then change pages or post
 * a notice through the meta-object system, flush events so that the change takes effect, and
 * advance time until the movement is over. Results are read back through properties and object
 * names.
 */
#include "quilm/engine/quilm_services.h"

#include "support/quick_fixture.h"

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// The frame's own hero flights, notices and scroll behaviour, as its pages reach them.
class FrameServicesViewTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    app = qobject_cast<QQuickWindow*>(create(QStringLiteral(R"(
      App {
        width: 360; height: 240; visible: true
        themeMode: ThemeMode.Light
        home: Component {
          AppScaffold {
            objectName: "home"
            readonly property var messenger: NoticeMessengerScope.messenger
            readonly property var scrolling: ScrollConfiguration.behavior
            Hero { tag: "cover"; x: 10; y: 10; Rectangle { width: 40; height: 40; color: "red" } }
          }
        }
        function openDetail() { navigator.push(detail) }
        function back() { navigator.pop() }
        property Component detail: Component {
          AppScaffold {
            objectName: "detail"
            Hero { tag: "cover"; x: 100; y: 60; Rectangle { width: 160; height: 120; color: "red" } }
          }
        }
      })")));
    // A QML error or a root that is not a window leaves this null, and the assertion ends setup
    // before the pointer is used.
    ASSERT_NE(app, nullptr);
    flushEvents();
    home = qobject_cast<QQuickItem*>(test::findNamed(app, QStringLiteral("home")));
    ASSERT_NE(home, nullptr);
  }

  QQuickWindow* app = nullptr;
  QQuickItem* home = nullptr;
};

TEST_F(FrameServicesViewTest, PushingAPageFliesTheHeroTheTwoPagesShare) {
  auto* heroes = app->property("heroes").value<QObject*>();
  QMetaObject::invokeMethod(app, "openDetail");
  flushEvents();
  // Both pages hold one Hero tagged "cover", so one pair is found. The count is read before time
  // advances, while the flight is still under way.
  EXPECT_EQ(heroes->property("flightCount").toInt(), 1);
  advance(400ms);
  EXPECT_EQ(heroes->property("flightCount").toInt(), 0);

  QMetaObject::invokeMethod(app, "back");
  flushEvents();
  // Popping pairs the same two heroes with the roles swapped, so the way back is a flight too.
  EXPECT_EQ(heroes->property("flightCount").toInt(), 1) << "and back";
  advance(400ms);
  EXPECT_EQ(heroes->property("flightCount").toInt(), 0);
}

TEST_F(FrameServicesViewTest, APageReachesTheFramesMessengerAndScrollBehaviour) {
  services->setAnimationsDisabled(true);
  auto* messenger = home->property("messenger").value<QObject*>();
  ASSERT_NE(messenger, nullptr);
  // Compares pointers: the page must get the window's own messenger, or its notices would go to
  // another queue.
  EXPECT_EQ(messenger, app->property("notices").value<QObject*>());
  QMetaObject::invokeMethod(messenger, "show", Q_ARG(QString, QStringLiteral("Saved.")));
  flushEvents();
  auto* bar = qobject_cast<QQuickItem*>(test::findNamed(app, QStringLiteral("quilm-notice-bar")));
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  advance(500ms);
  grab(QStringLiteral("frame-notice-light"), app);
  // Checks that the scope yields a valid value, not which behaviour it is.
  EXPECT_TRUE(home->property("scrolling").isValid());
}

}  // namespace
}  // namespace trevix
