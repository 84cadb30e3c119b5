/*
 * Checks the default scroll behavior and the three functions that turn a behavior plus content and
 * view lengths into bounds, interactivity and scroll bar visibility. No view is created: lengths
 * are plain numbers in table rows, and a row sets just the fields under test.
 */
#include "quilm/scroll/scroll_behavior.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

TEST(ScrollBehavior, TheFramesBehaviourClampsShowsOverscrollAndScrollBars) {
  const ScrollBehavior behavior = materialScrollBehavior();
  EXPECT_EQ(behavior.physics, ScrollPhysicsKind::clamping);
  EXPECT_FALSE(behavior.alwaysScrollable);
  EXPECT_TRUE(behavior.overscrollIndicator);
  EXPECT_TRUE(behavior.scrollbars);
}

// The indicator matters under clamping physics, where it chooses between overshooting and
// stopping. Under bouncing both rows expect the same bounds.
TEST(ScrollBehavior, TheEndsFollowThePhysicsAndTheOverscrollIndicator) {
  const struct {
    ScrollPhysicsKind physics;
    bool overscrollIndicator;
    ScrollBounds expected;
  } cases[] = {
      {ScrollPhysicsKind::clamping, true, ScrollBounds::overshootBounds},
      {ScrollPhysicsKind::clamping, false, ScrollBounds::stopAtBounds},
      {ScrollPhysicsKind::bouncing, true, ScrollBounds::dragAndOvershootBounds},
      {ScrollPhysicsKind::bouncing, false, ScrollBounds::dragAndOvershootBounds},
  };
  for (const auto& c : cases) {
    // Fields left out keep their defaults, so the result must follow from these two alone.
    const ScrollBehavior behavior{.physics = c.physics,
                                  .overscrollIndicator = c.overscrollIndicator};
    EXPECT_EQ(scrollBoundsOf(behavior), c.expected);
  }
}

// Content of 500 in a view of 300 leaves 200 to scroll, while 300.4 exceeds it by too little to
// count.
TEST(ScrollBehavior, AViewScrollsAndShowsItsBarOnlyWhenThereIsSomethingToScroll) {
  const struct {
    bool alwaysScrollable, scrollbars;
    double content, view;
    bool interactive, bar;
  } cases[] = {
      {false, true, 500, 300, true, true},
      {false, true, 300, 300, false, false},
      {false, true, 300.4, 300, false, false},  // within rounding: it fits
      {false, true, 100, 300, false, false},
      {true, true, 100, 300, true, false},  // always scrollable: a drag, no bar
      {false, false, 500, 300, true, false},
      {true, false, 500, 300, true, false},
  };
  for (const auto& c : cases) {
    const ScrollBehavior behavior{.alwaysScrollable = c.alwaysScrollable,
                                  .scrollbars = c.scrollbars};
    EXPECT_EQ(scrollInteractive(behavior, c.content, c.view), c.interactive)
        << c.content << " in " << c.view;
    // A bar needs both the flag and real overflow: 500 in 300 without the flag still drags but
    // shows none.
    EXPECT_EQ(scrollbarShown(behavior, c.content, c.view), c.bar) << c.content << " in " << c.view;
  }
}

}  // namespace
}  // namespace trevix
