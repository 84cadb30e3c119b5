/*
 * Checks the composer's layout and gesture rules, mostly as tables of inputs and expected results.
 * One group covers pure calculations: visible lines, edge fades, button gap, submit mode, work
 * indicator and camera height. The other feeds pointer events to two small state machines, one
 * deciding whether a downward swipe collapses the keyboard and one whether a tap focuses the
 * field. Each is told of a pointer down, then its moves, then an up that returns the verdict.
 */
#include "chat/composer/composer_view_values.h"

#include "chat/composer/composer_keyboard_swipe.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace trevix {
namespace {

using Values = ComposerViewValues;
using Metrics = ComposerViewValues::ScrollMetrics;
using Swipe = ComposerKeyboardSwipe;

TEST(ComposerViewValuesTest, TheFieldGrowsFromOneToEightLinesThenScrolls) {
  const std::vector<std::pair<int, int>> cases = {{0, 1}, {1, 1}, {5, 5}, {8, 8}, {9, 8}, {40, 8}};
  for (const auto& [lines, shown] : cases) EXPECT_EQ(Values::visibleLines(lines), shown) << lines;
}

TEST(ComposerViewValuesTest, EdgesFadeByTheDistanceScrolledPastThemUpTo26) {
  struct Case {
    const char* name;
    std::optional<Metrics> metrics;
    Values::FadeExtents expected;
  };
  // Metrics are position, minimum and maximum. The top fade is position minus minimum and the
  // bottom fade is maximum minus position, each capped at 26: at 90 of 100 that is 26 and 10. A
  // distance of 1 or less gives no fade, and neither does a missing position.
  const std::vector<Case> cases = {
      {"no position", std::nullopt, {0, 0}},
      {"at the top of long text", Metrics{0, 0, 100}, {0, 26}},
      {"in the middle", Metrics{50, 0, 100}, {26, 26}},
      {"near the bottom", Metrics{90, 0, 100}, {26, 10}},
      {"a pixel from each edge counts as none", Metrics{1, 0, 2}, {0, 0}},
      {"just past a pixel", Metrics{1.5, 0, 30}, {1.5, 26}},
      {"a minimum above zero", Metrics{20, 10, 20}, {10, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Values::fadeExtents(c.metrics), c.expected) << c.name;
}

TEST(ComposerViewValuesTest, FadeStopsAreClampedToTheirHalvesAndFlatWithoutHeight) {
  struct Case {
    const char* name;
    Values::FadeExtents extents;
    double height;
    std::array<double, 4> expected;
  };
  // The stops are fractions of the height: 26 of 104 gives 0.25 from the top and 0.75 for the
  // bottom. In a height of 20 the 26 would reach 1.3, so both stops meet at 0.5 and do not cross.
  // A height of zero can't be divided by and gives the unfaded stops.
  const std::vector<Case> cases = {
      {"no fade", {0, 0}, 100, {0, 0, 1, 1}},
      {"both edges", {26, 26}, 104, {0, 0.25, 0.75, 1}},
      {"only the bottom", {0, 26}, 52, {0, 0, 0.5, 1}},
      {"a short box keeps the halves apart", {26, 26}, 20, {0, 0.5, 0.5, 1}},
      {"no height", {26, 26}, 0, {0, 0, 1, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Values::fadeStops(c.extents, c.height), c.expected) << c.name;
  // A shift of 0.9 at both edges is ignored, while a shift of 1 at a single edge counts.
  EXPECT_FALSE(Values::fadeChanged({10, 10}, {10.9, 9.1}));
  EXPECT_TRUE(Values::fadeChanged({10, 10}, {10, 11}));
}

TEST(ComposerViewValuesTest, ActionGapAndSubmitMode) {
  // Between 200 and 232 the gap is a quarter of the width above 200, so 231 gives 31 / 4 = 7.75;
  // outside that range it stays at 0 or 8.
  const std::vector<std::pair<double, double>> gaps = {{150, 0},    {200, 0}, {204, 1}, {216, 4},
                                                       {231, 7.75}, {232, 8}, {600, 8}};
  for (const auto& [width, gap] : gaps) EXPECT_EQ(Values::actionGapFor(width), gap) << width;

  struct Case {
    const char* name;
    bool canCancel, hasContent, textBlank, canAttach;
    ComposerSubmitMode expected;
  };
  // Stop wins when a run can be cancelled and there is nothing to send. Otherwise a blank text
  // with an attachable sketch gives attach, even with pictures present, and the rest is send,
  // including the empty idle composer.
  const std::vector<Case> cases = {
      {"empty and idle", false, false, true, false, ComposerSubmitMode::send},
      {"running and empty", true, false, true, false, ComposerSubmitMode::stop},
      {"running with text", true, true, false, false, ComposerSubmitMode::send},
      {"running with only a picture", true, true, true, false, ComposerSubmitMode::send},
      {"running beats an attachable sketch", true, false, true, true, ComposerSubmitMode::stop},
      {"sketch open, empty", false, false, true, true, ComposerSubmitMode::attach},
      {"sketch open with pictures", false, true, true, true, ComposerSubmitMode::attach},
      {"sketch open with text", false, true, false, true, ComposerSubmitMode::send},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Values::submitMode(c.canCancel, c.hasContent, c.textBlank, c.canAttach), c.expected)
        << c.name;
  }
}

TEST(ComposerViewValuesTest, WorkIndicatorReadsTheTicketAndChoicesAndGlowsForWork) {
  using W = Values::WorkIndicator;
  EXPECT_EQ(Values::workIndicator(false, false, false),
            (W{AppString::noActiveTicket, false, false, false}));
  EXPECT_EQ(Values::workIndicator(false, false, true),
            (W{AppString::noActiveTicket, false, false, true}));
  EXPECT_EQ(Values::workIndicator(false, true, false),
            (W{AppString::inspectTicketWork, true, false, false}));
  // The last field is on here through the first argument; the second argument alone, one case up,
  // leaves it off.
  EXPECT_EQ(Values::workIndicator(true, true, false),
            (W{AppString::returnToProjectChat, true, true, true}));
}

TEST(ComposerViewValuesTest, TheCameraKeeps72AndTheReservedRoomFree) {
  struct Case {
    const char* name;
    double screen, keyboard, safeArea;
    bool desktop;
    double bottomInset, expected;
  };
  // The phone loses the keyboard, the safe area, the bottom inset plus 40, and 72; the desktop
  // loses 24 and 72. For the small height 150 - 20 - 74 - 72 = -16, which is raised to 0.
  const std::vector<Case> cases = {
      {"desktop", 900, 0, 0, true, 0, 900 - 24 - 72},
      {"phone", 800, 0, 60, false, 34, 800 - 60 - 74 - 72},
      {"phone with the keyboard up", 800, 300, 60, false, 0, 800 - 300 - 60 - 40 - 72},
      {"a very small height", 150, 0, 20, false, 34, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Values::cameraMaxHeight(c.screen, c.keyboard, c.safeArea, c.desktop, c.bottomInset),
              c.expected)
        << c.name;
  }
  // The second argument is an optional upper limit. A limit of 700 leaves 640 as it is, while 300
  // or 0 wins even though a height of 500 alone is given 420.
  EXPECT_EQ(Values::cameraPanelHeight(500, std::nullopt), 420);
  EXPECT_EQ(Values::cameraPanelHeight(1000, std::nullopt), 580);
  EXPECT_EQ(Values::cameraPanelHeight(2000, 700), 640);
  EXPECT_EQ(Values::cameraPanelHeight(1000, 300), 300);
  EXPECT_EQ(Values::cameraPanelHeight(1000, 0), 0);
}

// A swipe on a focused, unselected field scrolled to its top, in the phone layout.
const Swipe::Conditions kCanCollapse{.enabled = true, .fieldFocused = true};

// Moves are absolute positions, not steps, and the pointer goes down at 0, 0, so they also read as
// distance travelled.
struct SwipeCase {
  const char* name;
  Swipe::Conditions conditions;
  bool touch;
  std::vector<Swipe::Point> moves;
  Swipe::Point release;
  bool collapses;
};

TEST(ComposerKeyboardSwipeTest, ADownwardTouchSwipeCollapsesOnlyWhenEverythingAllows) {
  auto with = [](auto change) {
    Swipe::Conditions c = kCanCollapse;
    change(c);
    return c;
  };
  // A swipe needs at least 8 down at release. Coming back up is measured from the lowest point: 40
  // to 28 is 12 and allowed, 40 to 27 is 13 and not. Going 9 sideways first rules the swipe out
  // even if 60 down follows.
  const std::vector<SwipeCase> cases = {
      {"down 40", kCanCollapse, true, {{0, 10}, {2, 40}}, {2, 40}, true},
      {"down exactly 8", kCanCollapse, true, {{0, 8}}, {0, 8}, true},
      {"only 7 down", kCanCollapse, true, {{0, 7}}, {0, 7}, false},
      {"came back up more than 12", kCanCollapse, true, {{0, 40}, {0, 27}}, {0, 27}, false},
      {"came back up 12", kCanCollapse, true, {{0, 40}, {0, 28}}, {0, 28}, true},
      {"sideways first", kCanCollapse, true, {{9, 0}, {9, 60}}, {9, 60}, false},
      {"a slight sideways wobble", kCanCollapse, true, {{3, 1}, {3, 30}}, {3, 30}, true},
      {"a mouse", kCanCollapse, false, {{0, 40}}, {0, 40}, false},
      {"desktop or camera open",
       with([](auto& c) { c.enabled = false; }),
       true,
       {{0, 40}},
       {0, 40},
       false},
      {"the field without focus",
       with([](auto& c) { c.fieldFocused = false; }),
       true,
       {{0, 40}},
       {0, 40},
       false},
      {"text selected",
       with([](auto& c) { c.textSelected = true; }),
       true,
       {{0, 40}},
       {0, 40},
       false},
      {"text scrolled down",
       with([](auto& c) { c.scrolledToTop = false; }),
       true,
       {{0, 40}},
       {0, 40},
       false},
      {"the hold flag", with([](auto& c) { c.holdFlag = true; }), true, {{0, 40}}, {0, 40}, false},
  };
  for (const auto& c : cases) {
    Swipe swipe;
    swipe.pointerDown(1, c.touch, {0, 0}, c.conditions);
    for (const auto& move : c.moves) swipe.pointerMove(1, move, c.conditions.textSelected);
    EXPECT_EQ(swipe.pointerUp(1, c.release, c.conditions), c.collapses) << c.name;
    EXPECT_FALSE(swipe.tracking()) << c.name;
  }
}

TEST(ComposerKeyboardSwipeTest, SelectionMidSwipeCancelAndOtherPointersEndIt) {
  Swipe selecting;
  selecting.pointerDown(1, true, {0, 0}, kCanCollapse);
  selecting.pointerMove(1, {0, 20}, true);
  // The conditions at release allow a collapse, but the selection seen during the move has already
  // ended the swipe.
  EXPECT_FALSE(selecting.pointerUp(1, {0, 40}, kCanCollapse));

  Swipe cancelled;
  cancelled.pointerDown(1, true, {0, 0}, kCanCollapse);
  cancelled.pointerMove(1, {0, 40}, false);
  cancelled.pointerMove(2, {90, 0}, false);  // another finger changes nothing
  cancelled.pointerCancel(1);
  EXPECT_FALSE(cancelled.pointerUp(1, {0, 40}, kCanCollapse));

  // A hold seen during a build lasts until the next pointer goes down.
  Swipe held;
  held.observeHold(true);
  held.pointerDown(1, true, {0, 0}, kCanCollapse);
  held.pointerMove(1, {0, 40}, false);
  EXPECT_TRUE(held.pointerUp(1, {0, 40}, kCanCollapse));
}

TEST(ComposerFieldTapTest, ATapWithinTheSlopFocusesAnUnfocusedField) {
  struct Case {
    const char* name;
    Swipe::Point move;
    bool focused;
    bool cancelled;
    bool focuses;
  };
  // Distance is measured in a straight line: 13 across and 13 down is about 18.4, past the slop
  // although neither axis is.
  const std::vector<Case> cases = {
      {"still", {0, 0}, false, false, true},
      {"within 18", {18, 0}, false, false, true},
      {"a drag past 18", {13, 13}, false, false, false},
      {"already focused", {0, 0}, true, false, false},
      {"cancelled", {0, 0}, false, true, false},
  };
  for (const auto& c : cases) {
    ComposerFieldTap tap;
    tap.pointerDown(4, {100, 100});
    tap.pointerMove(4, {100 + c.move.x, 100 + c.move.y});
    if (c.cancelled) tap.pointerCancel(4);
    EXPECT_EQ(tap.pointerUp(4, c.focused), c.focuses) << c.name;
  }
}

}  // namespace
}  // namespace trevix
