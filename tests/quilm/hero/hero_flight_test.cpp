/*
 * Checks the arithmetic behind hero flights without building views. heroFlights pairs the tagged
 * places of two pages into plans, heroFlightProgress turns elapsed time into an eased fraction,
 * and heroFlightRect turns a plan and such a fraction into the rectangle to draw. The expected
 * values are worked by hand or taken from the shared easing curve.
 */
#include "quilm/hero/hero_flight.h"

#include "quilm/frame/clock_animation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> tagsOf(const std::vector<HeroFlightPlan>& flights) {
  std::vector<std::string> tags;
  for (const auto& flight : flights) tags.push_back(flight.tag);
  return tags;
}

// A tag missing from one page, repeated on either page or empty yields no plan, because there
// would be no single place to fly from or to. Such a tag is dropped without an error.
TEST(HeroFlight, OnlyTagsThatEachPageHoldsOnceFly) {
  const QRectF a(0, 0, 10, 10), b(50, 50, 20, 20);
  const struct {
    std::vector<HeroPlace> leaving, coming;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"x", a}}, {{"x", b}}, {"x"}},
      {{{"x", a}}, {{"y", b}}, {}},
      {{{"x", a}, {"y", a}}, {{"y", b}, {"x", b}}, {"y", "x"}},  // the coming page's order
      {{{"x", a}, {"x", b}}, {{"x", b}}, {}},                    // twice on the leaving page
      {{{"x", a}}, {{"x", b}, {"x", a}}, {}},                    // twice on the coming page
      {{{"", a}}, {{"", b}}, {}},                                // no tag
      {{}, {{"x", b}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagsOf(heroFlights(c.leaving, c.coming)), c.expected);
  }
  const std::vector<HeroPlace> leaving{{"x", a}};
  const std::vector<HeroPlace> coming{{"x", b}};
  // Compares whole plans, which pins the direction: the leaving page's rectangle is the start and
  // the coming page's the end.
  EXPECT_EQ(heroFlights(leaving, coming), (std::vector<HeroFlightPlan>{{"x", a, b}}));
}

// At t = 0.25 the left edge goes from 10 to 35 and the right edge from 50 to 115, a quarter of the
// way to 310, which makes the width 80.
TEST(HeroFlight, EachEdgeMovesInAStraightLine) {
  const HeroFlightPlan flight{"x", QRectF(10, 20, 40, 40), QRectF(110, 220, 200, 100)};
  const struct {
    double t;
    QRectF expected;
  } cases[] = {
      {0.0, QRectF(10, 20, 40, 40)},
      {1.0, QRectF(110, 220, 200, 100)},
      {0.5, QRectF(60, 120, 120, 70)},
      {0.25, QRectF(35, 70, 80, 55)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heroFlightRect(flight, c.t), c.expected) << c.t;
  }
}

TEST(HeroFlight, ProgressEasesInAndOutOverTheLength) {
  EXPECT_EQ(heroFlightProgress(0ms, kHeroFlightDuration), 0.0);
  // Elapsed time outside the length is clamped, so an early or late frame stays at an end of the
  // path.
  EXPECT_EQ(heroFlightProgress(-5ms, kHeroFlightDuration), 0.0);
  EXPECT_EQ(heroFlightProgress(300ms, kHeroFlightDuration), 1.0);
  EXPECT_EQ(heroFlightProgress(400ms, kHeroFlightDuration), 1.0);
  // A length of zero counts as finished, which also keeps the elapsed time from being divided by
  // zero.
  EXPECT_EQ(heroFlightProgress(0ms, 0ms), 1.0);
  // 150 of 300 ms is the fraction 0.5, and 60 of 300 ms below is 0.2; the curve is applied to that
  // fraction.
  EXPECT_EQ(heroFlightProgress(150ms, kHeroFlightDuration),
            transformCurve(AnimationCurve::easeInOutCubic, 0.5));
  EXPECT_EQ(heroFlightProgress(60ms, kHeroFlightDuration),
            transformCurve(AnimationCurve::easeInOutCubic, 0.2));
  // Slow at the start, fast in the middle.
  EXPECT_LT(heroFlightProgress(30ms, kHeroFlightDuration), 0.1);
  EXPECT_GT(heroFlightProgress(270ms, kHeroFlightDuration), 0.9);
}

}  // namespace
}  // namespace trevix
