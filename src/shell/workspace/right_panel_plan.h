#pragma once

// What the workspace's right pane shows, decided from its inputs: the tab shown (a narrow window
// shows the work tab in place of the preview, which it reaches through a button), whether the
// preview stays mounted, hidden and paused, under the work tab, and the pane's chrome for the
// width. The pane remembers the project whose preview it last showed; the shell recreates the pane
// with every project change, and the memory never outlives the project.

#include "shell/navigation/workspace_enums.h"

#include <optional>
#include <set>
#include <string>

namespace trevix {

// The tab shown: `preview` counts as `work` while the layout is mobile (below 760 wide).
RightTab shownRightTab(RightTab current, bool mobile);

struct RightPanelInputs {
  std::optional<std::string> projectId;  // the catalog's selected project
  RightTab currentTab = RightTab::work;
  std::set<RightTab> unseenTabs{};
  bool mobile = false;
  bool active = false;  // the pane is the one the user sees (docked, or the open overlay)
  bool hasPreviewOpener = false;
};

struct RightPanelPlan {
  RightTab shownTab = RightTab::work;
  std::string workKey;          // keys the ticket board per project
  bool previewSelected = false;
  bool keepsPreview = false;    // the preview is mounted (shown, or hidden and paused)
  bool previewVisible = false;  // what the mounted preview is told
  bool showsWork = false;
  bool showsHeaderAbove = false;  // the header stands above the content; else it floats over it
  double workTopInset = 0;        // room under the floating header
  bool showsTabBar = false;
  bool showsPreviewButton = false;
  bool previewButtonEnabled = false;
  bool previewButtonDot = false;
};

class RightPanelState {
 public:
  static constexpr double kFloatingHeaderInset = 56;

  // Remembers the project whenever its preview is the shown tab.
  RightPanelPlan plan(const RightPanelInputs& inputs);

 private:
  std::optional<std::string> m_lastPreviewProject;
};

// A tab's activity dot: unseen work, and not the current tab.
bool rightTabShowsIndicator(RightTab tab, RightTab current, const std::set<RightTab>& unseen);
// What assistive technology reads for a tab: its label, and ", new activity" with the dot.
std::string rightTabAccessibleLabel(const std::string& label, bool indicator);

}  // namespace trevix
