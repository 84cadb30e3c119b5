#pragma once

// How scroll views of a subtree behave (the ambient scroll behaviour that the application frame
// installs and that sheets copy with changes): the physics at the ends, whether a view scrolls
// when its content fits, whether reaching an end shows an overscroll, and whether scroll bars
// show. QML views read it through ScrollConfiguration and apply it with the rules below.

namespace trevix {

enum class ScrollPhysicsKind { clamping, bouncing };

// Qt Quick's Flickable bounds behaviours, in their enumeration's values.
enum class ScrollBounds {
  stopAtBounds = 0,
  dragOverBounds = 1,
  overshootBounds = 2,
  dragAndOvershootBounds = 3,
};

struct ScrollBehavior {
  ScrollPhysicsKind physics = ScrollPhysicsKind::clamping;
  // Scrolls (and overscrolls) even when the content fits the view.
  bool alwaysScrollable = false;
  bool overscrollIndicator = true;
  bool scrollbars = true;

  friend bool operator==(const ScrollBehavior&, const ScrollBehavior&) = default;
};

// The frame's behaviour on the desktop: clamping ends that show an overscroll, scroll bars, and
// no scrolling when the content fits.
ScrollBehavior materialScrollBehavior();

// Bouncing physics let the content follow a drag past an end; clamping ones stop a drag at the
// end and, with the overscroll indicator, let a fling or wheel show the end briefly.
ScrollBounds scrollBoundsOf(const ScrollBehavior& behavior);

// Whether the view takes scroll gestures at all: when the content is longer than the view, or
// always when the behaviour says so.
bool scrollInteractive(const ScrollBehavior& behavior, double contentExtent, double viewExtent);

// Whether a scroll bar shows: when the behaviour has them and there is something to scroll.
bool scrollbarShown(const ScrollBehavior& behavior, double contentExtent, double viewExtent);

}  // namespace trevix
