/*
 * Checks the workspace's layout arithmetic without a window. Given a width and the closed flags, a
 * pass of WorkspaceScaffoldModel says which panes dock, how wide they show and whether the change
 * animates; paneControlLook then turns a layout into the icon of a pane control. Closed flags,
 * stored widths, the running drag and the width of the last pass stay in the model between calls,
 * so the order of calls inside a test matters.
 */
#include "quilm/workspace/workspace_scaffold_model.h"
#include "quilm/workspace/pane_control_look.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace trevix {
namespace {

using namespace std::chrono_literals;

constexpr auto L = WorkspacePane::left;
constexpr auto R = WorkspacePane::right;

// Pins both sides of each docking limit. Nothing docks below 760; from there the right pane goes
// first, and the left one joins it at 1032, which is 264 + 376 + 392. With the right pane closed
// the left one docks from 760.
TEST(WorkspaceScaffoldModelTest, DocksAndShowsPanesByWidthAndClosedFlags) {
  struct Case {
    double width;
    bool leftClosed;
    bool rightClosed;
    DockedPanes docked;
    // Widths are reported for undocked panes too, so rows where nothing docks still expect 264 and
    // 376.
    ShownWidths shown;
    // Answers for the left pane as if it were open: closed at 1100 it gives false, since 1100
    // reaches 1032, and closed at 1000 it gives true.
    bool leftOpensAsOverlay;
  };
  // Stored widths are the initial 264 and 376.
  const Case cases[] = {
      {759, false, false, {}, {264, 376}, true},
      {760, false, false, {false, true}, {264, 376}, true},
      {800, false, false, {false, true}, {264, 376}, true},
      {900, false, false, {false, true}, {264, 376}, true},
      {1031, false, false, {false, true}, {264, 376}, true},
      {1032, false, false, {true, true}, {264, 376}, false},
      {1100, false, false, {true, true}, {264, 376}, false},
      // With the right pane closed the left one fits alone from 648 (and docks from 760).
      {759, false, true, {}, {264, 376}, true},
      {760, false, true, {true, false}, {264, 376}, false},
      {900, false, true, {true, false}, {264, 376}, false},
      {760, true, false, {false, true}, {264, 376}, true},
      // A closed left pane would dock again where it fits.
      {1100, true, false, {false, true}, {264, 376}, false},
      {1000, true, false, {false, true}, {264, 376}, true},
      {1100, true, true, {}, {264, 376}, false},
      {900, true, true, {}, {264, 376}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " closed " << c.leftClosed << c.rightClosed);
    // Each row needs a fresh model, because a closed flag would carry over into the next one.
    WorkspaceScaffoldModel model;
    if (c.leftClosed) model.markClosed(L);
    if (c.rightClosed) model.markClosed(R);
    const auto pass = model.layoutPass(c.width);
    EXPECT_EQ(pass.docked, c.docked);
    EXPECT_EQ(pass.shown, c.shown);
    EXPECT_EQ(pass.layout->wide, c.width >= 760);
    EXPECT_EQ(pass.layout->leftDocked, c.docked.left);
    EXPECT_EQ(pass.layout->rightDocked, c.docked.right);
    EXPECT_EQ(pass.layout->leftOpensAsOverlay, c.leftOpensAsOverlay);
    EXPECT_TRUE(pass.layout->resizingEnabled);
  }
}

TEST(WorkspaceScaffoldModelTest, ShownWidthsGiveWayWhileStoredWidthsStay) {
  WorkspaceScaffoldModel model;
  // Store the widest widths by dragging both gutters far out.
  model.layoutPass(2000);
  // Deltas are pointer movement along x for both gutters, so the right pane widens on a negative
  // one. 264 + 500 and 376 + 500 both overshoot, and the stored widths stop at 420 and 520.
  for (const auto pane : {L, R}) {
    model.beginResize(pane);
    model.updateResize(pane, pane == L ? 500 : -500, 2000);
    model.endResize(pane);
  }
  ASSERT_EQ(model.storedWidth(L), 420);
  ASSERT_EQ(model.storedWidth(R), 520);
  struct Case {
    double width;
    ShownWidths shown;
  };
  // One model runs through the rows in order, and the closing 2000 shows that the squeezed passes
  // left no trace. At 1100 the left pane drops to 264 and the right one takes 708 - 264 = 444; at
  // 900 the right one gets 900 - 384 = 516.
  const Case cases[] = {
      {2000, {420, 520}},
      // Room for both is 1100 - 392 = 708: the left pane gives first, then the right one.
      {1100, {264, 444}},
      {1032, {264, 376}},
      // Only the right pane docks: room 1031 - 384 = 647 holds its 520.
      {1031, {420, 520}},
      {900, {420, 516}},
      {760, {420, 376}},
      {2000, {420, 520}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(model.layoutPass(c.width).shown, c.shown);
    EXPECT_EQ(model.storedWidth(L), 420);
    EXPECT_EQ(model.storedWidth(R), 520);
  }
}

TEST(WorkspaceScaffoldModelTest, AResizeDragCollapsesPastTheThresholdAndRestoresInTheSameGesture) {
  WorkspaceScaffoldModel model;
  // With the right pane open it would take the dock at 760 and leave the left one undocked.
  model.markClosed(R);
  model.layoutPass(760);
  model.beginResize(L);
  // The drag starts at the stored width and then adds up raw deltas without the ceiling: 264 + 200
  // counts as 464 although only 384 is stored. The way back therefore has to undo the overshoot
  // first.
  EXPECT_EQ(model.dragWidth(L), 264);
  // Out to the ceiling: 760 - 16 - 360 = 384 stored, shown at no more than 376.
  model.updateResize(L, 200, 760);
  EXPECT_EQ(model.storedWidth(L), 384);
  EXPECT_EQ(model.layoutPass(760).shown.left, 376);
  // Back in: 464 - 266 = 198 collapses at once, keeping the stored width.
  model.updateResize(L, -266, 760);
  EXPECT_TRUE(model.closed(L));
  EXPECT_EQ(model.storedWidth(L), 384);
  auto pass = model.layoutPass(760);
  EXPECT_FALSE(pass.docked.left);
  // The gesture outlives the dock: the pane is gone but still counts as resizing, which lets the
  // same drag bring it back.
  EXPECT_TRUE(pass.layout->resizingLeft);
  // 199 is past the threshold again: the pane returns at no less than its minimum.
  model.updateResize(L, 1, 760);
  EXPECT_FALSE(model.closed(L));
  EXPECT_EQ(model.storedWidth(L), 264);
  EXPECT_TRUE(model.layoutPass(760).docked.left);
  // Back to 198, and ending the gesture there leaves the pane closed.
  model.updateResize(L, -1, 760);
  model.endResize(L);
  EXPECT_TRUE(model.closed(L));
  EXPECT_EQ(model.dragWidth(L), std::nullopt);
  pass = model.layoutPass(760);
  EXPECT_FALSE(pass.docked.left);
  EXPECT_FALSE(pass.layout->resizingLeft);
  // Closed stays closed at any width.
  EXPECT_FALSE(model.layoutPass(2000).docked.left);
}

TEST(WorkspaceScaffoldModelTest, TheRightGutterWidensTowardsTheBodyAndCollapsesAt282) {
  WorkspaceScaffoldModel model;
  model.layoutPass(1200);
  model.beginResize(R);
  // Ceiling beside the docked left pane: 1200 - (264 + 32) - 360 = 544, within [376, 520].
  model.updateResize(R, -300, 1200);
  EXPECT_EQ(model.storedWidth(R), 520);
  // The sum is 376 + 300 - 394 = 282, which still collapses; one pixel more gives 283 and reopens
  // the pane at its minimum of 376.
  model.updateResize(R, 300 + 94, 1200);
  EXPECT_TRUE(model.closed(R));
  model.updateResize(R, -1, 1200);
  EXPECT_FALSE(model.closed(R));
  EXPECT_EQ(model.storedWidth(R), 376);
  model.endResize(R);
}

TEST(WorkspaceScaffoldModelTest, AnimatesOnlyWhenTheWidthStaysAndResetsAnOverlayThatDocks) {
  WorkspaceScaffoldModel model;
  // The first pass has no earlier width to match, so it snaps; only a repeat of the same width
  // animates.
  EXPECT_EQ(model.layoutPass(900).animation, 0ms);
  EXPECT_EQ(model.layoutPass(900).animation, 180ms);
  EXPECT_EQ(model.layoutPass(901).animation, 0ms);

  model.setActiveOverlay(L);
  EXPECT_FALSE(model.layoutPass(901).resetNeeded);
  auto pass = model.layoutPass(1100);
  // The overlay is still reported as active in the pass that docks its pane. The reset is only
  // requested, and marking it as scheduled stops later passes from requesting it again.
  EXPECT_TRUE(pass.resetNeeded);
  EXPECT_EQ(pass.layout->activeOverlay, L);
  model.setResetScheduled(true);
  EXPECT_FALSE(model.layoutPass(1100).resetNeeded);
}

TEST(WorkspaceScaffoldModelTest, EveryPassMakesANewLayoutAndPaddingFollowsTheDock) {
  WorkspaceScaffoldModel model;
  const auto first = model.layoutPass(900).layout;
  const auto second = model.layoutPass(900).layout;
  EXPECT_NE(first, second);
  // The first and third insets are the left and right sides; each drops to 0 when the pane on that
  // side docks.
  EXPECT_EQ(second->bodyPadding(), (WorkspaceInsets{8, 8, 0, 8}));
  EXPECT_EQ(model.layoutPass(700).layout->bodyPadding(), (WorkspaceInsets{8, 8, 8, 8}));
  EXPECT_EQ(model.layoutPass(1100).layout->bodyPadding(), (WorkspaceInsets{0, 8, 0, 8}));
}

TEST(WorkspaceScaffoldModelTest, CanRestoreSaysWhetherOpeningWouldDock) {
  struct Case {
    WorkspacePane pane;
    double width;
    bool otherClosed;
    bool restores;
  };
  // The right pane's answer ignores the left one, whereas the left pane needs 1032 unless the
  // right one is closed. At 759 neither docks, even alone.
  const Case cases[] = {
      {L, 759, true, false}, {R, 759, true, false},   {L, 760, false, false},
      {R, 760, false, true}, {L, 1031, false, false}, {L, 1032, false, true},
      {L, 760, true, true},  {R, 760, true, true},    {R, 1100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.pane) << " at " << c.width);
    WorkspaceScaffoldModel model;
    if (c.otherClosed) model.markClosed(c.pane == L ? R : L);
    EXPECT_EQ(model.canRestore(c.pane, c.width), c.restores);
  }
}

TEST(PaneControlLookTest, PicksTheGlyphFromTheLayout) {
  // wide, leftDocked, rightDocked, resizingLeft, resizingRight, resizingEnabled, leftOpensAsOverlay
  const WorkspaceLayout wide900{true, false, true, false, false, true, true, std::nullopt};
  const WorkspaceLayout both{true, true, true, false, false, true, false, std::nullopt};
  const WorkspaceLayout narrow{false, false, false, false, false, true, true, std::nullopt};
  // Resizing is disabled here, which is what takes the close control away from the docked left
  // pane in the last row.
  const WorkspaceLayout fixedDock{true, true, false, false, false, false, false, std::nullopt};
  struct Case {
    const char* name;
    WorkspacePane pane;
    bool closeOnly;
    bool allowsToggleIcon;
    // Null stands for a control that has no scaffold around it.
    const WorkspaceLayout* layout;
    PaneControlLook look;
  };
  using I = PaneControlIcon;
  const Case cases[] = {
      {"outside a scaffold, left", L, false, true, nullptr, {I::menu, false}},
      {"outside a scaffold, right", R, false, true, nullptr, {I::task, false}},
      {"900: left would open an overlay", L, false, true, &wide900, {I::menu, false}},
      {"900: right docks", R, false, true, &wide900, {I::toggleGlyph, true}},
      {"900: no toggle icon allowed", R, false, false, &wide900, {I::task, true}},
      {"1100: left header of a docked pane", L, true, true, &both, {I::toggleGlyph, true}},
      {"narrow: header of an overlay", L, true, true, &narrow, {I::close, false}},
      {"narrow: toolbar control", R, false, true, &narrow, {I::task, false}},
      {"a docked pane that cannot close", L, true, true, &fixedDock, {I::none, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paneControlLook(c.pane, c.closeOnly, c.allowsToggleIcon, c.layout), c.look);
  }
}

}  // namespace
}  // namespace trevix
