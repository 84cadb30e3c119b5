#pragma once

// Directional focus traversal: which focusable rectangle an arrow key moves to. Only candidates
// whose centre lies beyond the current rectangle's edge in that direction count; those that
// overlap it across the direction (in its band) come first, nearest along the direction, then
// the others by the distance between centres. With no candidate beyond, traversal stops at the
// edge: nothing wraps around.

#include <QtCore/QRectF>

#include <cstddef>
#include <optional>
#include <vector>

namespace trevix {

enum class FocusDirection { left, right, up, down };

// The index in `candidates` of where focus moves from `from`, or none at an edge.
std::optional<std::size_t> directionalFocusTarget(const QRectF& from,
                                                  const std::vector<QRectF>& candidates,
                                                  FocusDirection direction);

}  // namespace trevix
