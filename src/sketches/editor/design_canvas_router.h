#pragma once

// Which layer of the design editor's canvas takes a pointer at a point of the card, topmost
// first: the group's scale handle, the single selection's toolbar buttons, the elements in paint
// order (each with its resize handle above it while it is the only one selected; markers react
// on their stroke, outlined shapes on the band along their outline, every other kind over its
// box, and only with the select tool), then the canvas background (select and navigate tools).
// A miss falls through to the layer beneath. The group frame takes drags but lets taps through
// to what lies under it.

#include "sketches/editor/design_canvas_layout.h"
#include "sketches/editor/design_editor_model.h"

#include <optional>
#include <string>

namespace trevix {

struct DesignCanvasHit {
  enum class Target { none, groupScaleHandle, toolbarButton, resizeHandle, element, background };
  Target target = Target::none;
  // The element of a toolbar button, a resize handle or an element view.
  std::string elementId;
  DesignCanvasLayout::Action action = DesignCanvasLayout::Action::edit;
  // The point lies in the group frame: a drag moves the group.
  bool groupFrame = false;
};

struct DesignCanvasRouter {
  // Whether the element's own view reacts at the point (its painter's hit region).
  static bool elementReacts(const RivuSketchElement& element, SketchPointF point, double zoom);
  static DesignCanvasHit hitAt(const DesignEditorModel& model, SketchPointF point);
  // The selected elements' union when two or more exist.
  static std::optional<SketchRect> groupRect(const DesignEditorModel& model);
};

}  // namespace trevix
