/*
 * Turns the two fade lengths of a scrolling view into mask stops, after shrinking both by one
 * shared factor if together they are too long.
 */
#include "quilm/layout/edge_fade.h"

#include <algorithm>
#include <cmath>

namespace trevix {

std::optional<EdgeFadeStops> edgeFadeStops(double startExtent, double endExtent, double height) {
  if (startExtent <= 0 && endExtent <= 0) return std::nullopt;
  if (!std::isfinite(height) || height <= 0) return std::nullopt;
  const double sum = startExtent + endExtent;
  const double limit = 0.8 * height;
  // Extents 60 and 40 at height 100 have a limit of 80, so scale is 0.8 and the stops are 0.48 and
  // 0.68.
  const double scale = sum > limit ? limit / sum : 1.0;
  return EdgeFadeStops{std::clamp(startExtent * scale / height, 0.0, 0.5),
                       std::clamp(1 - endExtent * scale / height, 0.5, 1.0)};
}

}  // namespace trevix
