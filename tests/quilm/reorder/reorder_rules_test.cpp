#include "quilm/reorder/reorder_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace trevix {
namespace {

TEST(ReorderRules, TheDraggedItemTakesAPlaceOnceItsFacingEdgePassesANeighboursMiddle) {
  const std::vector<double> even{50, 50, 50, 50, 50};
  const std::vector<double> mixed{20, 100, 40, 60};
  const struct {
    const std::vector<double>* extents;
    int from;
    double start;
    int expected;
  } cases[] = {
      {&even, 0, 0, 0},
      {&even, 0, 25, 0},    // bottom edge exactly on item 1's middle: not past it
      {&even, 0, 25.5, 1},  // past it
      {&even, 0, 75.5, 2},
      {&even, 0, 200, 4},  // at the end
      {&even, 0, 900, 4},  // beyond the end stays at the last place
      {&even, 2, 100, 2},  // where it lies
      {&even, 2, 75, 2},   // top edge exactly on item 1's middle
      {&even, 2, 74.5, 1},
      {&even, 2, 24.5, 0},
      {&even, 2, -300, 0},
      {&even, 4, 0, 0},
      // Extents differ: item 1 of 100 gives way only when the dragged bottom passes 70.
      {&mixed, 0, 49, 0},
      {&mixed, 0, 50.5, 1},
      {&mixed, 0, 121, 2},    // bottom 141 past item 2's middle (140)
      {&mixed, 3, 139.5, 2},  // top edge above item 2's middle (140)
      {&mixed, 3, 69.5, 1},   // above item 1's middle (70)
      {&mixed, 3, 9.5, 0},
      // An index outside the list leaves it where it is.
      {&even, 7, 0, 7},
      {&even, -1, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reorderIndexUnderDrag(*c.extents, c.from, c.start), c.expected)
        << "from " << c.from << " at " << c.start;
  }
}

TEST(ReorderRules, TheItemsBetweenMakeRoomByTheDraggedExtent) {
  const struct {
    int index, from, to;
    double expected;
  } cases[] = {
      {1, 0, 2, -30}, {2, 0, 2, -30}, {3, 0, 2, 0},  {0, 0, 2, 0},  // down: items move up
      {0, 3, 1, 0},   {1, 3, 1, 30},  {2, 3, 1, 30}, {4, 3, 1, 0},  // up: items move down
      {1, 1, 1, 0},   {2, 1, 1, 0},                                 // not moved
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reorderDisplacement(c.index, c.from, c.to, 30), c.expected)
        << c.index << " while " << c.from << " is at " << c.to;
  }
}

TEST(ReorderRules, TheOrderAfterTheDropTakesTheItemOutAndPutsItAtItsPlace) {
  const struct {
    int count, from, to;
    std::vector<int> expected;
  } cases[] = {
      {4, 0, 2, {1, 2, 0, 3}}, {4, 3, 0, {3, 0, 1, 2}},
      {4, 1, 3, {0, 2, 3, 1}}, {4, 2, 2, {0, 1, 2, 3}},
      {1, 0, 0, {0}},          {3, 0, 3, {0, 1, 2}},  // no such place: unchanged
      {3, -1, 1, {0, 1, 2}},                          // no such item: unchanged
      {0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reorderedIndices(c.count, c.from, c.to), c.expected) << c.from << " to " << c.to;
  }
}

TEST(ReorderRules, TheDroppedItemSettlesAfterTheItemsBeforeItsPlace) {
  const std::vector<double> mixed{20, 100, 40, 60};
  EXPECT_EQ(reorderDropStart(mixed, 0, 2), 140);
  EXPECT_EQ(reorderDropStart(mixed, 3, 0), 0);
  EXPECT_EQ(reorderDropStart(mixed, 3, 1), 20);
  EXPECT_EQ(reorderDropStart(mixed, 1, 1), 20);
}

TEST(ReorderRules, AutoScrollGrowsWithTheReachPastAnEdgeUpToACap) {
  const struct {
    double itemStart, itemEnd, offset, expected;
  } cases[] = {
      {10, 60, 100, 0},       // inside
      {-4, 46, 100, -200},    // 4 px past the top: 50 × 4 towards the start
      {-20, 30, 100, -1000},  // at the cap
      {-45, 5, 100, -1000},   // beyond the cap
      {-10, 40, 0, 0},        // already at the start
      {160, 210, 100, 500},   // 10 px past the bottom of 200
      {170, 240, 100, 1000},  // capped
      {160, 210, 300, 0},     // already at the end
      {-5, 205, 100, -250},   // longer than the view: towards the start first
  };
  for (const auto& c : cases) {
    const ReorderAutoScrollInput input{.itemStart = c.itemStart,
                                       .itemEnd = c.itemEnd,
                                       .viewportExtent = 200,
                                       .offset = c.offset,
                                       .maxOffset = 300};
    EXPECT_EQ(reorderAutoScrollVelocity(input), c.expected) << c.itemStart << ".." << c.itemEnd;
  }
  EXPECT_EQ(reorderAutoScrollOffset(100, 500, 0.016, 300), 108);
  EXPECT_EQ(reorderAutoScrollOffset(5, -1000, 0.016, 300), 0);
  EXPECT_EQ(reorderAutoScrollOffset(295, 1000, 0.016, 300), 300);
  EXPECT_EQ(reorderAutoScrollOffset(0, 1000, 0.016, -10), 0);  // content shorter than the view
}

}  // namespace
}  // namespace trevix
