/*
 * Pins down small layout rules of the workspace with tables of inputs and expected results: which
 * right panel tab shows, how far the scroll fades reach, whether icons are light, and which insets
 * hold while a sheet covers the workspace. Several rules are plain functions whose rows are
 * independent of each other. RightPanelState and WorkspaceKeyboardViewportState remember earlier
 * calls, so tests that reuse one object depend on the order of their calls.
 */
#include "shell/workspace/panel_fade_extents.h"
#include "shell/workspace/right_panel_plan.h"
#include "shell/workspace/workspace_keyboard_viewport.h"
#include "shell/workspace/workspace_overlay_style.h"

#include "base/enum_names.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <optional>
#include <set>
#include <string>

namespace trevix {
namespace {

TEST(RightPanelRules, TheShownTabAtEachSideOfTheMobileWidth) {
  const struct {
    RightTab current;
    bool mobile;
    RightTab shown;
  } cases[] = {
      {RightTab::preview, false, RightTab::preview},  // 760 and wider
      {RightTab::preview, true, RightTab::work},      // 759 and narrower
      {RightTab::work, false, RightTab::work},
      {RightTab::work, true, RightTab::work},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shownRightTab(c.current, c.mobile), c.shown)
        << enumName(c.current) << (c.mobile ? " mobile" : " wide");
  }
}

TEST(RightPanelRules, ThePreviewStaysMountedUnderTheWorkTabUntilTheProjectOrWidthChanges) {
  // One state serves the whole test because plan() remembers that the preview was shown. With a
  // fresh state for each call, nothing would be kept under the work tab.
  RightPanelState state;
  RightPanelInputs inputs{.projectId = "p1", .currentTab = RightTab::work, .active = true};
  // The preview has not been selected yet, so there is nothing to keep mounted.
  EXPECT_FALSE(state.plan(inputs).keepsPreview);

  inputs.currentTab = RightTab::preview;
  RightPanelPlan plan = state.plan(inputs);
  EXPECT_TRUE(plan.previewSelected);
  EXPECT_TRUE(plan.previewVisible);
  EXPECT_FALSE(plan.showsWork);

  // Back to work: the preview stays, hidden and paused.
  inputs.currentTab = RightTab::work;
  plan = state.plan(inputs);
  EXPECT_TRUE(plan.keepsPreview);
  EXPECT_FALSE(plan.previewVisible);
  EXPECT_TRUE(plan.showsWork);
  // The key ends in the project's id, so it differs between projects; without a project it takes
  // the fixed ending checked last.
  EXPECT_EQ(plan.workKey, "trevix-code-work-pipeline-project-p1");

  // A mobile layout drops it and floats the header over the list.
  inputs.mobile = true;
  plan = state.plan(inputs);
  EXPECT_FALSE(plan.keepsPreview);
  EXPECT_FALSE(plan.showsTabBar);
  EXPECT_FALSE(plan.showsHeaderAbove);
  EXPECT_EQ(plan.workTopInset, RightPanelState::kFloatingHeaderInset);
  EXPECT_TRUE(plan.showsPreviewButton);

  // Another project drops it too.
  inputs.mobile = false;
  inputs.projectId = "p2";
  EXPECT_FALSE(state.plan(inputs).keepsPreview);
  inputs.projectId.reset();
  EXPECT_EQ(state.plan(inputs).workKey, "trevix-code-work-pipeline-no-project");
}

TEST(RightPanelRules, APreviewChosenOnAWideWindowShowsAgainAfterANarrowOne) {
  RightPanelState state;
  RightPanelInputs inputs{.projectId = "p1", .currentTab = RightTab::preview, .mobile = true};
  // The narrow layout changes only the shown tab. The inputs still say preview, so clearing
  // `mobile` is enough to bring it back.
  EXPECT_EQ(state.plan(inputs).shownTab, RightTab::work);
  inputs.mobile = false;
  EXPECT_EQ(state.plan(inputs).shownTab, RightTab::preview);
}

TEST(RightPanelRules, ThePreviewButtonOnANarrowWindow) {
  const struct {
    const char* name;
    std::optional<std::string> projectId;
    bool opener;
    std::set<RightTab> unseen;
    bool enabled;
    bool dot;
  } cases[] = {
      {"project and opener", "p1", true, {}, true, false},
      {"no opener", "p1", false, {}, false, false},
      {"no project", std::nullopt, true, {}, false, false},
      {"unseen preview", "p1", true, {RightTab::preview}, true, true},
      {"unseen work only", "p1", true, {RightTab::work}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each row, so that no row inherits what an earlier one showed.
    RightPanelState state;
    const RightPanelPlan plan = state.plan({.projectId = c.projectId,
                                            .unseenTabs = c.unseen,
                                            .mobile = true,
                                            .hasPreviewOpener = c.opener});
    // Enabling takes both a project and an opener. The dot looks for the preview among the unseen
    // tabs, so unseen work alone leaves it off.
    EXPECT_EQ(plan.previewButtonEnabled, c.enabled);
    EXPECT_EQ(plan.previewButtonDot, c.dot);
  }
}

TEST(RightPanelRules, ASelectedTabNeverShowsItsDot) {
  const std::set<RightTab> both{RightTab::work, RightTab::preview};
  // Both tabs are unseen here, so being the selected one is the only thing that can hide the dot.
  EXPECT_FALSE(rightTabShowsIndicator(RightTab::work, RightTab::work, both));
  EXPECT_TRUE(rightTabShowsIndicator(RightTab::preview, RightTab::work, both));
  EXPECT_FALSE(rightTabShowsIndicator(RightTab::preview, RightTab::work, {}));
  EXPECT_EQ(rightTabAccessibleLabel("Work", true), "Work, new activity");
  EXPECT_EQ(rightTabAccessibleLabel("Work", false), "Work");
}

TEST(PanelFadeRules, ExtentsFromScrollMetrics) {
  const struct {
    const char* name;
    PanelScrollMetrics metrics;
    // The top fade is 0 at 8 pixels and reaches its full 24 at 32; the bottom one is the distance
    // left, up to 88, so 500 - 470 gives 30. Neither exceeds half the viewport: 100 pixels allow
    // 50, and 40 allow 20. With no scroll extent both are 0, even at 20 pixels, and overscroll
    // above the top counts as no top fade.
    PanelFadeExtents expected;
  } cases[] = {
      {"shorter than its viewport", {.pixels = 20, .maxExtent = 0, .viewport = 400}, {0, 0}},
      {"at the top", {.pixels = 0, .maxExtent = 500, .viewport = 400}, {0, 88}},
      {"8 pixels down", {.pixels = 8, .maxExtent = 500, .viewport = 400}, {0, 88}},
      {"full top at 32", {.pixels = 32, .maxExtent = 500, .viewport = 400}, {24, 88}},
      {"near the end", {.pixels = 470, .maxExtent = 500, .viewport = 400}, {24, 30}},
      {"a 100-pixel viewport", {.pixels = 0, .maxExtent = 500, .viewport = 100}, {0, 50}},
      {"a 40-pixel viewport", {.pixels = 100, .maxExtent = 500, .viewport = 40}, {20, 20}},
      {"overscrolled above", {.pixels = -30, .maxExtent = 500, .viewport = 400}, {0, 88}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PanelFadeExtents extents = panelFadeExtents(c.metrics);
    EXPECT_EQ(extents.top, c.expected.top);
    EXPECT_EQ(extents.bottom, c.expected.bottom);
  }
  // The opacity is the share of the full 24-pixel top fade: 12 / 24 = 0.5.
  EXPECT_DOUBLE_EQ(PanelFadeExtents{.top = 12}.topOpacity(), 0.5);
}

TEST(WorkspaceOverlayRules, IconsReadOnThePalettesBackground) {
  const struct {
    // The alpha byte is full in every row. The greys 0x80 and 0x8C stand on either side of the
    // switch, so the limit lies between luminance 0.216 and 0.262.
    std::uint32_t background;
    bool lightIcons;
  } cases[] = {
      {0xFF000000, true},
      {0xFF121212, true},
      {0xFF808080, true},   // luminance 0.216
      {0xFF8C8C8C, false},  // luminance 0.262
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trevixRivuWorkspaceOverlayStyle(c.background).lightIcons, c.lightIcons)
        << std::hex << c.background;
  }
}

TEST(WorkspaceKeyboardRules, ASheetsKeyboardLeavesTheWorkspaceInsetsAsTheyWereBeforeTheSheet) {
  const struct {
    const char* name;
    double inset;
    double padding;
    bool covered;
    WorkspaceKeyboardGeometry expected;
  } steps[] = {
      {"covered before any record: no inset, the raw padding", 300, 20, true, {0, 20, false}},
      {"current: records", 0, 20, false, {0, 20, false}},
      {"a sheet raises its keyboard", 300, 0, true, {0, 20, false}},
      {"the sheet goes, the workspace's own keyboard", 280, 0, false, {280, 0, false}},
      {"another sheet keeps that", 0, 34, true, {280, 0, false}},
  };
  // The object is shared by all rows, which must run in this order: an uncovered row records its
  // inset and padding, and a covered one returns the last record. Row three is given 300 and 0 but
  // answers 0 and 20 from row two; row five is given 0 and 34 but answers 280 and 0 from row four.
  WorkspaceKeyboardViewportState viewport;
  for (const auto& step : steps) {
    EXPECT_EQ(viewport.update(step.inset, step.padding, step.covered), step.expected) << step.name;
  }
}

TEST(WorkspaceChromeRules, EdgesComeFromTheNearestInsetsAndAreZeroWithoutAny) {
  EXPECT_EQ(workspaceChromeEdgesOf(std::nullopt), WorkspaceChromeEdges{});
  EXPECT_EQ(workspaceChromeEdgesOf(WorkspaceChromeInsetsValue{.top = 56, .bottom = 120}),
            (WorkspaceChromeEdges{.left = 0, .top = 56, .right = 0, .bottom = 120}));
}

}  // namespace
}  // namespace trevix
