/*
 * Answers what a view binds to, namely its bounds mode, whether it takes gestures and whether it
 * shows a bar, from a behaviour and two extents, keeping no state between calls.
 */
#include "quilm/scroll/scroll_behavior.h"

namespace trevix {

namespace {

// The difference must exceed 0.5: 600.5 in a view of 600 still fits, 601 overflows.
bool overflows(double contentExtent, double viewExtent) {
  // On purpose: a content that only fits to within rounding does not scroll.
  return contentExtent - viewExtent > 0.5;
}

}  // namespace

ScrollBehavior materialScrollBehavior() {
  return ScrollBehavior{};
}

ScrollBounds scrollBoundsOf(const ScrollBehavior& behavior) {
  if (behavior.physics == ScrollPhysicsKind::bouncing) return ScrollBounds::dragAndOvershootBounds;
  return behavior.overscrollIndicator ? ScrollBounds::overshootBounds : ScrollBounds::stopAtBounds;
}

bool scrollInteractive(const ScrollBehavior& behavior, double contentExtent, double viewExtent) {
  return behavior.alwaysScrollable || overflows(contentExtent, viewExtent);
}

bool scrollbarShown(const ScrollBehavior& behavior, double contentExtent, double viewExtent) {
  return behavior.scrollbars && overflows(contentExtent, viewExtent);
}

}  // namespace trevix
