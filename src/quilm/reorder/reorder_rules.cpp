/*
 * Computes places, shifts and scroll speeds for a list being reordered by dragging, purely from
 * the arguments and with no state between calls. reorderedIndices defines the order after a move,
 * and reorderDropStart sums extents along that order to find where the item settles.
 */
#include "quilm/reorder/reorder_rules.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace trevix {

namespace {

bool validIndex(std::size_t count, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

}  // namespace

int reorderIndexUnderDrag(std::span<const double> extents, int from, double draggedStart) {
  if (!validIndex(extents.size(), from)) return from;
  const double draggedEnd = draggedStart + extents[static_cast<std::size_t>(from)];
  int place = from;
  double start = 0.0;
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const double middle = start + extents[i] / 2.0;
    start += extents[i];
    const int index = static_cast<int>(i);
    // Middles come from the original layout, not from shifted neighbours, so the result does not
    // depend on earlier moves. With three extents of 40, from 0 and draggedStart 25, the end at 65
    // passes the middle at 60 but not 100, giving place 1.
    if (index < from && draggedStart < middle) --place;
    if (index > from && draggedEnd > middle) ++place;
  }
  return place;
}

double reorderDisplacement(int index, int from, int to, double draggedExtent) {
  if (index == from) return 0.0;
  if (from < to && index > from && index <= to) return -draggedExtent;
  if (to < from && index >= to && index < from) return draggedExtent;
  return 0.0;
}

std::vector<int> reorderedIndices(int count, int from, int to) {
  std::vector<int> order(static_cast<std::size_t>(std::max(count, 0)));
  std::iota(order.begin(), order.end(), 0);
  if (!validIndex(order.size(), from) || !validIndex(order.size(), to)) return order;
  order.erase(order.begin() + from);
  // `to` counts in the list without the item: for four items, moving 0 to 2 gives 1, 2, 0, 3.
  order.insert(order.begin() + to, from);
  return order;
}

double reorderDropStart(std::span<const double> extents, int from, int to) {
  const std::vector<int> order = reorderedIndices(static_cast<int>(extents.size()), from, to);
  double start = 0.0;
  for (int index : order) {
    if (index == from) return start;
    start += extents[static_cast<std::size_t>(index)];
  }
  return start;
}

double reorderAutoScrollVelocity(const ReorderAutoScrollInput& input) {
  // A negative itemStart is the reach past the leading edge: -30 is capped to a reach of 20, which
  // at a scalar of 50 gives -1000.
  const double before = std::min(-input.itemStart, kReorderAutoScrollMaxReach);
  const double after = std::min(input.itemEnd - input.viewportExtent, kReorderAutoScrollMaxReach);
  // The leading edge goes first, so an item past both edges scrolls towards the start while the
  // offset is above 0.
  if (before > 0.0 && input.offset > 0.0) return -input.velocityScalar * before;
  if (after > 0.0 && input.offset < input.maxOffset) return input.velocityScalar * after;
  return 0.0;
}

double reorderAutoScrollOffset(double offset, double velocity, double seconds, double maxOffset) {
  return std::clamp(offset + velocity * seconds, 0.0, std::max(maxOffset, 0.0));
}

}  // namespace trevix
