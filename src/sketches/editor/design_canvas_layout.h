#pragma once

// Where the design editor's canvas puts what it shows, in sketch units on the card: an element's
// drawn box (at least one unit), the selection frame (a text element's text box), the resize
// handle in the frame's bottom-right corner, the floating toolbar of the single selected element
// and its buttons, the group frame with its scale handle, the navigate tool's highlight and the
// drafts' previews. Handles, frames and the toolbar are scaled by the zoom's control scales so
// that they keep their size on screen, and may reach past the card. Pure rules; the canvas items
// paint and route by them.

#include "models/rivu_sketch_element.h"
#include "sketches/geometry/sketch_geometry.h"
#include "sketches/workspace/sketch_editor_controller.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct DesignCanvasLayout {
  // The card and its frames.
  static constexpr double kCardBorder = 2;
  static constexpr double kCardBorderOpacity = 0.22;
  static constexpr double kGridOpacity = 0.11;
  // The resize handle: an accent circle of 26 holding an icon of 15, 3 in from the frame corner.
  static constexpr double kResizeHandle = 26;
  static constexpr double kResizeIcon = 15;
  static constexpr double kResizeInset = 3;
  // The group: a frame at 3.5 % accent, a scale handle of 28 with an icon of 16, 13 past the
  // group's corner.
  static constexpr double kGroupFill = 0.035;
  static constexpr double kGroupHandle = 28;
  static constexpr double kGroupIcon = 16;
  static constexpr double kGroupHandleReach = 13;
  // The toolbar: 48 per button across and down, 44 × 44 targets, a raised panel of radius 12.
  static constexpr double kToolbarSlot = 48;
  static constexpr double kToolbarTarget = 44;
  static constexpr double kToolbarRadius = 12;
  static constexpr double kToolbarElevation = 5;
  static constexpr double kToolbarEdge = 8;
  static constexpr double kToolbarGapAbove = 6;
  static constexpr double kToolbarGapBelow = 8;
  static constexpr double kToolbarBottomEdge = 4;
  // The marquee at 12 % accent; the navigation highlight at 55 % accent with an icon of 18, 4 in.
  static constexpr double kMarqueeFill = 0.12;
  static constexpr double kNavigationOpacity = 0.55;
  static constexpr double kNavigationIcon = 18;
  static constexpr double kNavigationIconInset = 4;
  // The previews: placement at 52 %, shapes at 62 %.
  static constexpr double kPlacementOpacity = 0.52;
  static constexpr double kShapePreviewOpacity = 0.62;

  enum class Action { edit, tone, duplicate, remove };
  struct Button {
    Action action;
    std::string_view tooltip;
    std::string_view icon;  // catalogue name
    double iconSize;
    bool toneColored;
    std::string_view keyPrefix;
  };
  // "Edit" (text, icon, annotation), "Change style" (text, icon), "Duplicate", "Delete".
  static std::vector<Button> toolbarButtons(RivuSketchElementKind kind);

  // At least 1 × 1, at the element's position.
  static SketchRect drawnRect(const RivuSketchElement& element);
  // In the element's own coordinates: its box, or a text element's text box, grown to hold a
  // text that runs past it.
  static SketchRect selectionFrame(const RivuSketchElement& element);
  // Surface 16, rounded rectangle 12, every other kind 5.
  static double frameRadius(RivuSketchElementKind kind);
  // On the card.
  static SketchRect resizeHandle(const RivuSketchElement& element, double controlScale);
  static SketchRect toolbarRect(const RivuSketchElement& element, double actionControlScale);
  // The targets of the toolbar's buttons, in button order.
  static std::vector<SketchRect> toolbarTargets(const RivuSketchElement& element,
                                                double actionControlScale);
  static SketchRect groupScaleHandle(const SketchRect& group, double controlScale);
  // The navigation icon's box (its top-left 4 in from the frame's).
  static SketchRect navigationIcon(const RivuSketchElement& element, double controlScale);
  // Where a placed element of the tool lands (empty for tools that place nothing).
  static SketchRect placementPreview(SketchTool tool, SketchPointF point);
  static SketchRect shapePreview(SketchPointF start, SketchPointF end);

  // The part of `bounds` the elements' layer paints to show `visible`. At one zoom it keeps
  // `current` while that still holds what is visible, else takes the visible part grown by an
  // eighth of its larger side each way, so that a pan repaints only every so far; a zoom change
  // takes the visible part alone (it repaints anyway, and more would cost every frame).
  static constexpr double kCoverMargin = 0.125;
  static SketchRect coveredRect(const SketchRect& visible, const SketchRect& bounds,
                                const SketchRect& current, bool zoomChanged);
};

}  // namespace trevix
