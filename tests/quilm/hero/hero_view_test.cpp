/*
 * Runs hero flights between two live QML pages and checks what is on screen during and after them.
 * The fixture shows both pages side by side with a controller and an overlay, and fly() asks the
 * controller to change from the first to the second. Tests then advance time and compare the
 * flying item with the plan arithmetic, or start another change before the first has ended.
 */
#include "quilm/engine/quilm_services.h"
#include "quilm/hero/hero_flight.h"

#include "support/quick_fixture.h"

#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <chrono>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Two pages with an "avatar" Hero each; the coming page is still off to the side, as while it
// slides in, and comes to rest at `rest`.
constexpr auto kPages = R"(
  Item {
    property alias heroes: heroes
    property alias first: first
    property alias second: second
    property alias rest: rest
    HeroController { id: heroes; overlay: overlay }
    Item {
      id: first; width: 400; height: 300
      Hero { objectName: "from"; tag: "avatar"; x: 10; y: 20
             Rectangle { width: 40; height: 40; color: "red" } }
      Hero { tag: "only-here"; Rectangle { width: 5; height: 5 } }
    }
    Item {
      id: second; x: 400; width: 400; height: 300
      Hero { objectName: "to"; tag: "avatar"; x: 110; y: 220
             Rectangle { width: 200; height: 100; color: "blue" } }
    }
    Item { id: rest }
    HeroOverlay { id: overlay; anchors.fill: parent; controller: heroes }
  })";

class HeroViewTest : public test::QuickFixture {
 protected:
  void SetUp() override {
    // The window is 800 wide because each page takes 400 and the second starts at x = 400.
    root = show(QString::fromLatin1(kPages), 800, 300);
    ASSERT_NE(root, nullptr);
    heroes = root->property("heroes").value<QObject*>();
  }
  // Hands the controller the leaving page, the coming page and the item that marks where the
  // coming page will settle. Events are flushed before returning, so callers can read the flight
  // count at once.
  void fly() {
    QMetaObject::invokeMethod(heroes, "fly",
                              Q_ARG(QQuickItem*, root->property("first").value<QQuickItem*>()),
                              Q_ARG(QQuickItem*, root->property("second").value<QQuickItem*>()),
                              Q_ARG(QQuickItem*, root->property("rest").value<QQuickItem*>()));
    flushEvents();
  }
  QQuickItem* named(const char* name) const {
    // Yields null if no item has that name.
    return qobject_cast<QQuickItem*>(test::findNamed(root, QString::fromLatin1(name)));
  }

  QQuickItem* root = nullptr;
  QObject* heroes = nullptr;
};

TEST_F(HeroViewTest, ATaggedViewFliesFromItsPlaceToWhereItsTwinWillRest) {
  fly();
  // The "only-here" hero has no twin on the second page, so it adds no flight.
  EXPECT_EQ(heroes->property("flightCount").toInt(), 1);
  EXPECT_EQ(named("from")->opacity(), 0.0) << "hidden in place while it flies";
  EXPECT_TRUE(named("to")->property("flying").toBool());

  advance(144ms);
  auto* flight = named("quilm-hero-flight-avatar");
  ASSERT_NE(flight, nullptr);
  // The target x is 110, not 510: it is measured as if the second page already lay at `rest`,
  // although it still stands at x = 400.
  const HeroFlightPlan plan{"avatar", QRectF(10, 20, 40, 40), QRectF(110, 220, 200, 100)};
  // The expected rectangle comes from the same functions that hero_flight_test checks, so this
  // test covers the placing of the item and not the curve.
  const QRectF expected = heroFlightRect(plan, heroFlightProgress(144ms, kHeroFlightDuration));
  EXPECT_NEAR(flight->x(), expected.x(), 1e-6);
  EXPECT_NEAR(flight->y(), expected.y(), 1e-6);
  EXPECT_NEAR(flight->width(), expected.width(), 1e-6);
  EXPECT_NEAR(flight->height(), expected.height(), 1e-6);
  grab(QStringLiteral("hero-flight-midway"));

  // 344 ms have now passed, more than the 300 ms length. Landing must remove the flight and give
  // both heroes back their normal state.
  advance(200ms);
  EXPECT_EQ(heroes->property("flightCount").toInt(), 0);
  EXPECT_EQ(named("from")->opacity(), 1.0);
  EXPECT_FALSE(named("to")->property("flying").toBool());
}

TEST_F(HeroViewTest, ANewChangeOfPagesLandsTheFlightsAndReducedMotionFliesNothing) {
  fly();
  advance(50ms);
  fly();  // the pages change again mid-flight: the first flight lands, a new one starts
  EXPECT_EQ(heroes->property("flightCount").toInt(), 1);
  // Progress starts over at zero; the 50 ms of the earlier flight do not carry over.
  EXPECT_EQ(heroes->property("progress").toDouble(), 0.0);

  services->setAnimationsDisabled(true);
  fly();
  EXPECT_EQ(heroes->property("flightCount").toInt(), 0);
  // The flight started above was still hiding this hero. Its opacity must return even though no
  // new flight replaces the old one.
  EXPECT_EQ(named("from")->opacity(), 1.0);
}

}  // namespace
}  // namespace trevix
