#pragma once

// The workspace scaffold's decisions without a view: which panes dock at a width, how wide the
// docked ones are shown, what a resize drag does to the stored widths and the closed flags, and
// whether opening a pane would dock it. It keeps the scaffold's state between layout passes; the
// view runs a pass on every change and lays out what the pass says.

#include "quilm/workspace/workspace_layout.h"

#include <chrono>
#include <optional>

namespace trevix {

struct DockedPanes {
  bool left = false;
  bool right = false;
  bool of(WorkspacePane pane) const { return pane == WorkspacePane::left ? left : right; }
  friend bool operator==(const DockedPanes&, const DockedPanes&) = default;
};

struct ShownWidths {
  double left = 0.0;
  double right = 0.0;
  friend bool operator==(const ShownWidths&, const ShownWidths&) = default;
};

class WorkspaceScaffoldModel {
 public:
  explicit WorkspaceScaffoldModel(WorkspacePaneConfiguration left = kLeftPaneConfiguration,
                                  WorkspacePaneConfiguration right = kRightPaneConfiguration);

  struct Pass {
    WorkspaceLayoutPtr layout;
    DockedPanes docked;
    ShownWidths shown;
    // Zero when the width changed since the previous pass: a window resize snaps.
    std::chrono::milliseconds animation{0};
    // The active overlay's pane docks in this pass: the overlays are to be reset after the frame.
    bool resetNeeded = false;
  };

  // One layout pass at available width `width`; remembers the width and the docked flags.
  Pass layoutPass(double width);

  // The rules, for a width and the closed flags given.
  DockedPanes dockedPanes(double width, bool leftClosed, bool rightClosed) const;
  bool canRestore(WorkspacePane pane, double width) const;
  ShownWidths shownWidths(DockedPanes docked, double width) const;

  const WorkspacePaneConfiguration& configuration(WorkspacePane pane) const;
  bool closed(WorkspacePane pane) const;
  bool resizing(WorkspacePane pane) const;
  double storedWidth(WorkspacePane pane) const;
  std::optional<double> dragWidth(WorkspacePane pane) const;
  bool docked(WorkspacePane pane) const { return m_docked.of(pane); }
  double lastWidth() const { return m_lastWidth; }
  std::optional<WorkspacePane> activeOverlay() const { return m_activeOverlay; }
  bool resetScheduled() const { return m_resetScheduled; }

  // Whether toggling the pane closes it (docked, or the active overlay) rather than opens it.
  bool toggleCloses(WorkspacePane pane) const;
  // Closes or collapses a pane: it stays out of the dock until opened again.
  void markClosed(WorkspacePane pane);
  void clearClosed(WorkspacePane pane);
  // True when it changed.
  bool setActiveOverlay(std::optional<WorkspacePane> pane);
  void setResetScheduled(bool scheduled) { m_resetScheduled = scheduled; }

  void beginResize(WorkspacePane pane);
  // `dx` is the pointer's horizontal movement; `passWidth` the width of the pass that built the
  // resizer.
  void updateResize(WorkspacePane pane, double dx, double passWidth);
  void endResize(WorkspacePane pane);

 private:
  struct Side {
    WorkspacePaneConfiguration configuration;
    bool closed = false;
    bool resizing = false;
    std::optional<double> dragWidth;
    double width = 0.0;
  };
  Side& side(WorkspacePane pane);
  const Side& side(WorkspacePane pane) const;
  bool fitsAlone(WorkspacePane pane, double width) const;

  Side m_left;
  Side m_right;
  std::optional<WorkspacePane> m_activeOverlay;
  bool m_resetScheduled = false;
  double m_lastWidth = 0.0;
  DockedPanes m_docked;
};

}  // namespace trevix
