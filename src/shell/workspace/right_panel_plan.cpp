/*
 * Works out the whole pane in one pass from the inputs and one remembered project id; the shown
 * tab is settled first because the preview and work fields follow from it, while the chrome
 * follows from the width flag.
 */
#include "shell/workspace/right_panel_plan.h"

namespace trevix {

RightTab shownRightTab(RightTab current, bool mobile) {
  return mobile && current == RightTab::preview ? RightTab::work : current;
}

RightPanelPlan RightPanelState::plan(const RightPanelInputs& inputs) {
  RightPanelPlan plan;
  plan.shownTab = shownRightTab(inputs.currentTab, inputs.mobile);
  plan.workKey = inputs.projectId ? "trevix-code-work-pipeline-project-" + *inputs.projectId
                                  : std::string("trevix-code-work-pipeline-no-project");
  plan.previewSelected = plan.shownTab == RightTab::preview;
  // The work tab leaves the memory as it is, so A's preview is still kept after a switch to A's
  // work tab, but not for B. Showing the preview with no project clears the memory.
  if (plan.previewSelected) m_lastPreviewProject = inputs.projectId;
  // Once shown for a project, the preview stays mounted under the work tab until another project
  // is selected or the layout turns mobile.
  plan.keepsPreview = plan.previewSelected ||
                      (!inputs.mobile && inputs.projectId.has_value() &&
                       m_lastPreviewProject == inputs.projectId);
  // A preview kept under the work tab, or selected in an inactive pane, is mounted but not
  // visible.
  plan.previewVisible = plan.previewSelected && inputs.active;
  plan.showsWork = plan.shownTab == RightTab::work;
  plan.showsHeaderAbove = !inputs.mobile;
  plan.workTopInset = inputs.mobile ? kFloatingHeaderInset : 0;
  plan.showsTabBar = !inputs.mobile;
  plan.showsPreviewButton = inputs.mobile;
  plan.previewButtonEnabled = inputs.projectId.has_value() && inputs.hasPreviewOpener;
  plan.previewButtonDot = inputs.unseenTabs.contains(RightTab::preview);
  return plan;
}

bool rightTabShowsIndicator(RightTab tab, RightTab current, const std::set<RightTab>& unseen) {
  return tab != current && unseen.contains(tab);
}

std::string rightTabAccessibleLabel(const std::string& label, bool indicator) {
  return indicator ? label + ", new activity" : label;
}

}  // namespace trevix
