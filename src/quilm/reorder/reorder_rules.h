#pragma once

// The rules of a list whose items the user drags into a new order: which place a dragged item
// would take, how the other items make room, the order after the drop, and how fast the
// enclosing scroll view scrolls while the item is held near one of its edges. Positions run along
// the list's axis, in the list's own coordinates unless said otherwise.

#include <span>
#include <vector>

namespace trevix {

// The place (index in the order after the move) that the item `from` takes when its leading
// edge is at `draggedStart`. A neighbour gives way once the dragged item's edge facing it passes
// the neighbour's middle: the bottom edge for items below the original place, the top edge for
// items above it. Items have the extents given, laid out one after another from 0.
int reorderIndexUnderDrag(std::span<const double> extents, int from, double draggedStart);

// How far the item at `index` (not the dragged one) is moved while the item `from` is shown at
// place `to`: the items between make room by the dragged item's extent.
double reorderDisplacement(int index, int from, int to, double draggedExtent);

// The order after the drop, as the original indices: `from` taken out and put at `to` of the
// shortened list. Indices outside [0, count) leave the order as it is.
std::vector<int> reorderedIndices(int count, int from, int to);

// Where the dragged item's leading edge settles at place `to`.
double reorderDropStart(std::span<const double> extents, int from, int to);

// How far past an edge of the viewport the dragged item must reach to scroll at full speed.
inline constexpr double kReorderAutoScrollMaxReach = 20.0;
// The speed factor of the auto-scroll: pixels per second for each pixel of reach.
inline constexpr double kReorderAutoScrollVelocityScalar = 50.0;

struct ReorderAutoScrollInput {
  // The dragged item's edges in the viewport's coordinates (0 is the viewport's leading edge).
  double itemStart = 0.0;
  double itemEnd = 0.0;
  double viewportExtent = 0.0;
  // The scroll view's offset and its largest offset.
  double offset = 0.0;
  double maxOffset = 0.0;
  double velocityScalar = kReorderAutoScrollVelocityScalar;
};

// The scroll speed in pixels per second (negative: towards the start) while the item reaches
// past an edge: the scalar times the reach, capped at kReorderAutoScrollMaxReach; 0 when the
// view cannot scroll further that way or the item lies inside.
double reorderAutoScrollVelocity(const ReorderAutoScrollInput& input);

// The offset after `seconds` at `velocity`, kept within [0, maxOffset].
double reorderAutoScrollOffset(double offset, double velocity, double seconds, double maxOffset);

}  // namespace trevix
