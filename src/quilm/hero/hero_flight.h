#pragma once

// The rules of hero flights: when the navigator changes pages, a view tagged on both the page
// that leaves and the page that comes flies from where it was to where it will be, over the
// page transition, so the eye follows it from one page to the next.

#include "base/time.h"

#include <QtCore/QRectF>

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace trevix {

inline constexpr Duration kHeroFlightDuration = std::chrono::milliseconds(300);

struct HeroPlace {
  std::string tag;
  QRectF rect;
};

struct HeroFlightPlan {
  std::string tag;
  QRectF from;
  QRectF to;

  friend bool operator==(const HeroFlightPlan&, const HeroFlightPlan&) = default;
};

// One flight for each tag found on both pages, in the order of the coming page. A tag that one
// page holds more than once flies nowhere: which view is meant cannot be told.
std::vector<HeroFlightPlan> heroFlights(std::span<const HeroPlace> leaving,
                                        std::span<const HeroPlace> coming);

// Where a flight is at `t` (0 start, 1 end; the curve already applied): each edge moves in a
// straight line.
QRectF heroFlightRect(const HeroFlightPlan& flight, double t);

// The curved progress of a flight `elapsed` into `length` (an ease in and out); 1 once done or
// when the length is zero.
double heroFlightProgress(Duration elapsed, Duration length);

}  // namespace trevix
