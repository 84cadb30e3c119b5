#pragma once

// The workspace window's frame as plain values: the two side panes, their width limits, the
// scaffold's metrics and the record of one layout pass. A pass always makes a new record, and
// those who follow the layout compare records by identity, so every pass reaches them.

#include <chrono>
#include <memory>
#include <optional>

namespace trevix {

enum class WorkspacePane { left, right };
// The pane QML names by number: 1 is the right pane, any other the left.
inline WorkspacePane workspacePaneAt(int pane) {
  return pane == 1 ? WorkspacePane::right : WorkspacePane::left;
}
enum class WorkspacePanePresentation { persistent, overlay };

struct WorkspacePaneConfiguration {
  double minWidth = 0.0;
  double maxWidth = 0.0;
  double initialWidth = 0.0;

  double collapseThreshold() const;
};

namespace workspace_metrics {
inline constexpr double kBreakpoint = 760.0;
inline constexpr double kMinimumBodyWidth = 360.0;
inline constexpr double kGutter = 8.0;
inline constexpr double kResizerWidth = 8.0;
inline constexpr double kOverlayMargin = 12.0;
inline constexpr double kEdgeZone = 20.0;
inline constexpr double kCollapseFraction = 0.75;
inline constexpr std::chrono::milliseconds kPaneAnimation{180};
inline constexpr double kOverlayWidthCap = 360.0;
inline constexpr double kBothPanesFit = 1032.0;
}  // namespace workspace_metrics

inline constexpr WorkspacePaneConfiguration kLeftPaneConfiguration{264.0, 420.0, 264.0};
inline constexpr WorkspacePaneConfiguration kRightPaneConfiguration{376.0, 520.0, 376.0};

struct WorkspaceInsets {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
  friend bool operator==(const WorkspaceInsets&, const WorkspaceInsets&) = default;
};

struct WorkspaceLayout {
  bool wide = false;
  bool leftDocked = false;
  bool rightDocked = false;
  bool resizingLeft = false;
  bool resizingRight = false;
  bool resizingEnabled = true;
  bool leftOpensAsOverlay = false;
  std::optional<WorkspacePane> activeOverlay;

  bool docked(WorkspacePane pane) const {
    return pane == WorkspacePane::left ? leftDocked : rightDocked;
  }
  WorkspaceInsets bodyPadding() const;
};

using WorkspaceLayoutPtr = std::shared_ptr<const WorkspaceLayout>;

}  // namespace trevix
