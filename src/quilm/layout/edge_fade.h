#pragma once

// Where the edge fade of a scrolling view turns from transparent to opaque (s1) and back (s2), as
// fractions of the height; none when the child is shown without a mask.

#include <optional>

namespace trevix {

struct EdgeFadeStops {
  double start = 0;  // s1, in [0, 0.5]
  double end = 1;    // s2, in [0.5, 1]
  friend bool operator==(const EdgeFadeStops&, const EdgeFadeStops&) = default;
};

// No fade when both extents are 0 or less, or the height is not a positive finite number; the
// extents shrink together when they would take more than 0.8 of the height.
std::optional<EdgeFadeStops> edgeFadeStops(double startExtent, double endExtent, double height);

}  // namespace trevix
