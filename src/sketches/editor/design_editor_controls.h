#pragma once

// The design editor's floating controls and keyboard: the tool rail's buttons in their order
// (tooltip, icon, key), the select control's glyph, the zoom and history controls' texts and
// whether undo and redo are offered, the keyboard shortcuts (Ctrl where a Mac says Command), and
// the sizes the rail and the sheets are drawn at. Pure rules for the views.

#include "sketches/workspace/sketch_editor_controller.h"

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct DesignEditorControls {
  // The rail: panels 8 apart, tool buttons 6 apart, 4 inside each panel's edge.
  static constexpr double kRailGap = 8;
  static constexpr double kToolSpacing = 6;
  static constexpr double kPanelPadding = 4;
  static constexpr double kHistoryRadius = 18;
  static constexpr double kToolsRadius = 14;
  static constexpr double kPanelElevation = 7;
  static constexpr double kPanelShadowOpacity = 0.34;
  // A tool button: 46 × 44, radius 12, 120 ms between its looks; selected at 13 % accent with a
  // border of 2, else a border of 1 at 12 % foreground.
  static constexpr double kToolWidth = 46;
  static constexpr double kToolHeight = 44;
  static constexpr double kToolRadius = 12;
  static constexpr int kToolAnimation = 120;
  static constexpr double kToolSelectedFill = 0.13;
  static constexpr double kToolIdleBorderOpacity = 0.12;
  // The zoom panel: elevation 4, shadow at 28 %, radius 14; the percentage at least 58 × 48,
  // radius 10, at 13 points, weight 700.
  static constexpr double kZoomElevation = 4;
  static constexpr double kZoomShadowOpacity = 0.28;
  static constexpr double kZoomRadius = 14;
  static constexpr double kZoomLabelWidth = 58;
  static constexpr double kZoomLabelHeight = 48;
  static constexpr double kZoomLabelRadius = 10;
  static constexpr double kZoomLabelSize = 13;
  static constexpr int kZoomLabelWeight = 700;
  // Undo and redo: icons of 21, disabled in the secondary colour at 45 %.
  static constexpr double kHistoryIconSize = 21;
  static constexpr double kDisabledOpacity = 0.45;
  // The rail sits 12 from the right; from the bottom at the chrome's inset, plus 12 on screens
  // at least 760 wide.
  static constexpr double kRailMargin = 12;
  static constexpr double kWideScreen = 760;
  // The sheets' barrier.
  static constexpr double kBarrierOpacity = 0.6;
  // The text sheet's field: 1 to 6 lines, a cursor of 2, 12 above the "Done" button.
  static constexpr int kTextMinLines = 1;
  static constexpr int kTextMaxLines = 6;
  static constexpr double kTextCursorWidth = 2;
  static constexpr double kTextGap = 12;
  // The icon chooser: tiles at most 74 wide, the body 48 short of the screen's height.
  static constexpr double kIconTileMax = 74;
  static constexpr double kIconHeightReserve = 48;

  struct Tool {
    SketchTool tool;
    std::string_view label;
    std::string_view icon;  // catalogue name; empty for the letter "T"
    double iconSize;
    std::string_view key;
  };
  // Top to bottom, the select control last.
  static std::vector<Tool> tools();
  // The hand for navigate, the arrow for every other tool.
  static std::string_view selectionIcon(SketchTool tool);
  static double railBottom(double chromeBottomInset, double screenWidth);

  enum class Shortcut { none, undo, redo, deleteSelection, copy, paste };
  // `key` is a Qt::Key; Ctrl stands for Command.
  static Shortcut shortcutFor(int key, bool control, bool shift);

  static std::string_view toolName(SketchTool tool);
  static SketchTool toolNamed(std::string_view name);
};

}  // namespace trevix
