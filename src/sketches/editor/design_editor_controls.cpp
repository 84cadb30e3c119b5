/*
 * Answers the views' questions about the tool rail and the keyboard from fixed tables and plain
 * conditions, without any state. Tool names are looked up both ways in one table, so a name and
 * its tool cannot drift apart.
 */
#include "sketches/editor/design_editor_controls.h"

#include <QtCore/qnamespace.h>

#include <array>

namespace trevix {

namespace {

// The count is written out: a row removed without lowering it would leave a filler entry with an
// empty name.
constexpr std::array<std::pair<SketchTool, std::string_view>, 8> kToolNames = {{
    {SketchTool::select, "select"},
    {SketchTool::navigate, "navigate"},
    {SketchTool::brush, "brush"},
    {SketchTool::roundedRectangle, "roundedRectangle"},
    {SketchTool::ellipse, "ellipse"},
    {SketchTool::text, "text"},
    {SketchTool::annotation, "annotation"},
    {SketchTool::icon, "icon"},
}};

}  // namespace

std::vector<DesignEditorControls::Tool> DesignEditorControls::tools() {
  return {
      {SketchTool::annotation, "Annotation", "edit_note_rounded", 25,
       "trevix-code-design-tool-annotation"},
      {SketchTool::icon, "Icon", "add_reaction_outlined", 23, "trevix-code-design-tool-icon"},
      {SketchTool::text, "Text", "", 21, "trevix-code-design-tool-text"},
      {SketchTool::ellipse, "Circle or ellipse", "circle_outlined", 23,
       "trevix-code-design-tool-ellipse"},
      {SketchTool::roundedRectangle, "Rounded rectangle", "crop_square_rounded", 23,
       "trevix-code-design-tool-rounded-rectangle"},
      {SketchTool::brush, "Brush · Hold for thickness", "brush_rounded", 23,
       "trevix-code-design-tool-brush"},
  };
}

std::string_view DesignEditorControls::selectionIcon(SketchTool tool) {
  return tool == SketchTool::navigate ? "pan_tool_alt_rounded" : "near_me_outlined";
}

double DesignEditorControls::railBottom(double chromeBottomInset, double screenWidth) {
  // The wide-screen limit is inclusive: with an inset of 20, a width of 760 gives 32 and a width
  // of 759 gives 20.
  return chromeBottomInset + (screenWidth >= kWideScreen ? kRailMargin : 0);
}

DesignEditorControls::Shortcut DesignEditorControls::shortcutFor(int key, bool control,
                                                                 bool shift) {
  // Tested before the Ctrl check, so these two keys delete with or without modifiers.
  if (key == Qt::Key_Delete || key == Qt::Key_Backspace) return Shortcut::deleteSelection;
  if (!control) return Shortcut::none;
  switch (key) {
    case Qt::Key_Z:
      // Shift makes a difference only here; with the other keys it is ignored, so Ctrl+Shift+C
      // still copies.
      return shift ? Shortcut::redo : Shortcut::undo;
    case Qt::Key_Y:
      return Shortcut::redo;
    case Qt::Key_C:
      return Shortcut::copy;
    case Qt::Key_V:
      return Shortcut::paste;
    default:
      return Shortcut::none;
  }
}

std::string_view DesignEditorControls::toolName(SketchTool tool) {
  for (const auto& [value, name] : kToolNames) {
    if (value == tool) return name;
  }
  return "select";
}

SketchTool DesignEditorControls::toolNamed(std::string_view name) {
  for (const auto& [value, toolName] : kToolNames) {
    if (toolName == name) return value;
  }
  // An unknown name falls back to the select tool, so callers get a tool in every case.
  return SketchTool::select;
}

}  // namespace trevix
