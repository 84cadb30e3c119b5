/*
 * Chooses a rectangle by filtering and ranking. Candidates that fail beyondFocusEdge() drop out;
 * each of the others gets a key, built from the gap and cross distance when it is in band and from
 * the centre distance when it is not, and the smallest key wins. The helpers keep no state and
 * take y as growing downwards.
 */
#include "quilm/navigation/directional_focus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace trevix {

namespace {

bool horizontalFocus(FocusDirection direction) {
  return direction == FocusDirection::left || direction == FocusDirection::right;
}

// Tests the centre, so a candidate that passes may still overlap `from`. With from.right() at 100,
// one spanning 60 to 140 counts for right, its centre being exactly on the edge; one spanning 50
// to 140 has its centre at 95 and does not.
bool beyondFocusEdge(const QRectF& from, const QRectF& candidate, FocusDirection direction) {
  const QPointF c = candidate.center();
  switch (direction) {
    case FocusDirection::left:
      return c.x() <= from.left();
    case FocusDirection::right:
      return c.x() >= from.right();
    case FocusDirection::up:
      return c.y() <= from.top();
    case FocusDirection::down:
      return c.y() >= from.bottom();
  }
  return false;
}

// Whether the candidate overlaps `from` across the direction.
bool inFocusBand(const QRectF& from, const QRectF& candidate, FocusDirection direction) {
  if (horizontalFocus(direction)) {
    // The comparisons are strict: a candidate that only touches the band's border is out of band.
    return candidate.top() < from.bottom() && candidate.bottom() > from.top();
  }
  return candidate.left() < from.right() && candidate.right() > from.left();
}

// The gap from `from`'s edge to the candidate's near edge along the direction (0 when they meet
// or overlap).
double focusGap(const QRectF& from, const QRectF& candidate, FocusDirection direction) {
  switch (direction) {
    case FocusDirection::left:
      // Without the clamp, a candidate reaching back over the edge would have a negative gap and
      // rank ahead of one that just meets it.
      return std::max(0.0, from.left() - candidate.right());
    case FocusDirection::right:
      return std::max(0.0, candidate.left() - from.right());
    case FocusDirection::up:
      return std::max(0.0, from.top() - candidate.bottom());
    case FocusDirection::down:
      return std::max(0.0, candidate.top() - from.bottom());
  }
  return 0;
}

// Decides between in-band candidates with equal gaps: the one best aligned with `from` wins.
double crossFocusDistance(const QRectF& from, const QRectF& candidate, FocusDirection direction) {
  return horizontalFocus(direction) ? std::abs(candidate.center().y() - from.center().y())
                                    : std::abs(candidate.center().x() - from.center().x());
}

double centreFocusDistance(const QRectF& from, const QRectF& candidate) {
  const QPointF d = candidate.center() - from.center();
  return std::hypot(d.x(), d.y());
}

}  // namespace

std::optional<std::size_t> directionalFocusTarget(const QRectF& from,
                                                  const std::vector<QRectF>& candidates,
                                                  FocusDirection direction) {
  std::optional<std::size_t> best;
  // (out of band, gap or centre distance, cross distance): smaller is better.
  std::tuple<bool, double, double> bestKey{true, std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const QRectF& candidate = candidates[i];
    if (!beyondFocusEdge(from, candidate, direction)) continue;
    const bool outOfBand = !inFocusBand(from, candidate, direction);
    // false sorts before true, so being in band outweighs any distance. Moving right from a 10 by
    // 10 square at the origin, an equal square at (200, 0) has the key (false, 190, 0) and beats
    // one at (12, 12) with (true, about 17, 0).
    const std::tuple<bool, double, double> key =
        outOfBand ? std::tuple{true, centreFocusDistance(from, candidate), 0.0}
                  : std::tuple{false, focusGap(from, candidate, direction),
                               crossFocusDistance(from, candidate, direction)};
    // The first candidate to pass is taken whatever its key. After that only a strictly smaller
    // key replaces it, so on a full tie the lower index stays.
    if (!best || key < bestKey) {
      best = i;
      bestKey = key;
    }
  }
  return best;
}

}  // namespace trevix
