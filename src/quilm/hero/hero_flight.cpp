/*
 * Pure calculations for hero flights, with no state and no access to the views. heroFlights pairs
 * places by tag, heroFlightProgress turns time into curved progress, and heroFlightRect turns that
 * progress into a rectangle.
 */
#include "quilm/hero/hero_flight.h"

#include "quilm/frame/clock_animation.h"

#include <algorithm>

namespace trevix {

namespace {

std::size_t countOf(std::span<const HeroPlace> places, const std::string& tag) {
  return static_cast<std::size_t>(std::count_if(
      places.begin(), places.end(), [&tag](const HeroPlace& place) { return place.tag == tag; }));
}

double lerp(double a, double b, double t) {
  return a + (b - a) * t;
}

}  // namespace

std::vector<HeroFlightPlan> heroFlights(std::span<const HeroPlace> leaving,
                                        std::span<const HeroPlace> coming) {
  std::vector<HeroFlightPlan> flights;
  for (const HeroPlace& to : coming) {
    // An empty tag marks a Hero that takes no part. Exactly one match on each side also guarantees
    // that the search below finds an entry.
    if (to.tag.empty() || countOf(coming, to.tag) != 1 || countOf(leaving, to.tag) != 1) continue;
    const auto from = std::find_if(leaving.begin(), leaving.end(),
                                   [&to](const HeroPlace& place) { return place.tag == to.tag; });
    flights.push_back(HeroFlightPlan{to.tag, from->rect, to.rect});
  }
  return flights;
}

QRectF heroFlightRect(const HeroFlightPlan& flight, double t) {
  // Edges move separately, so place and size change together: left 0 to 100 and right 50 to 250
  // give 50 and 150 at t = 0.5.
  const double left = lerp(flight.from.left(), flight.to.left(), t);
  const double top = lerp(flight.from.top(), flight.to.top(), t);
  const double right = lerp(flight.from.right(), flight.to.right(), t);
  const double bottom = lerp(flight.from.bottom(), flight.to.bottom(), t);
  return QRectF(QPointF(left, top), QPointF(right, bottom));
}

double heroFlightProgress(Duration elapsed, Duration length) {
  // The zero length is caught before the division below.
  if (length <= Duration::zero() || elapsed >= length) return 1.0;
  if (elapsed <= Duration::zero()) return 0.0;
  const double linear = std::chrono::duration<double>(elapsed).count() /
                        std::chrono::duration<double>(length).count();
  return transformCurve(AnimationCurve::easeInOutCubic, linear);
}

}  // namespace trevix
