/*
 * Works out the rectangles, in card units, that the canvas paints and the router tests, so that
 * what shows and what reacts come from the same numbers. Nothing is stored: a result follows from
 * its arguments and the constants. Handles and the navigation icon start from selectionFrame,
 * which is relative to the element, and are moved onto the card by offset. Toolbar targets are cut
 * out of toolbarRect, one per entry of toolbarButtons. coveredRect stands apart: it picks the area
 * to paint from the area painted before.
 */
#include "sketches/editor/design_canvas_layout.h"

#include "sketches/editor/design_editor_rules.h"
#include "sketches/geometry/sketch_placement_utils.h"
#include "sketches/rendering/sketch_text_layout.h"

#include <algorithm>

namespace trevix {

namespace {

using Layout = DesignCanvasLayout;

SketchRect offset(const SketchRect& rect, double dx, double dy) {
  return {rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
}

bool editable(RivuSketchElementKind kind) {
  return kind == RivuSketchElementKind::text || kind == RivuSketchElementKind::icon ||
         kind == RivuSketchElementKind::annotation;
}

}  // namespace

// The order matters beyond looks: toolbarRect takes its width from the number of buttons, and the
// router reads the action at the index of the target that was hit. A text gets four buttons, an
// annotation three and a marker two.
std::vector<DesignCanvasLayout::Button> DesignCanvasLayout::toolbarButtons(
    RivuSketchElementKind kind) {
  std::vector<Button> buttons;
  if (editable(kind)) {
    buttons.push_back({Action::edit, "Edit", "edit_outlined", 19, false, "trevix-code-sketch-edit-"});
  }
  if (kind == RivuSketchElementKind::text || kind == RivuSketchElementKind::icon) {
    buttons.push_back({Action::tone, "Change style", "tonality_rounded", 19, true,
                       "trevix-code-sketch-tone-"});
  }
  buttons.push_back({Action::duplicate, "Duplicate", "content_copy_rounded", 18, false,
                     "trevix-code-sketch-duplicate-"});
  buttons.push_back({Action::remove, "Delete", "delete_outline_rounded", 19, false,
                     "trevix-code-sketch-delete-"});
  return buttons;
}

SketchRect DesignCanvasLayout::drawnRect(const RivuSketchElement& element) {
  return sketch_geometry::drawnRect(element);
}

SketchRect DesignCanvasLayout::selectionFrame(const RivuSketchElement& element) {
  const SketchRect box = drawnRect(element);
  if (element.kind == RivuSketchElementKind::text) {
    // A text that cannot shrink further runs past its box: the frame, with its handle and
    // toolbar, grows to hold it, so that what is selected is what shows.
    const SketchTextLayout layout = SketchTextLayout::forElement(element);
    SketchRect frame = layout.textBox;
    frame.right = std::max(frame.right, layout.offset.x + layout.block.width);
    // The overflow is split evenly so that the frame keeps its vertical centre. If the block and
    // its padding need 50 and the frame is 40 high, the top moves up 5 and the bottom down 5.
    const double overflow = layout.block.height + SketchTextLayout::kTextBoxPadding - frame.height();
    if (overflow > 0) {
      frame.top -= overflow / 2;
      frame.bottom += overflow / 2;
    }
    return frame;
  }
  // Only the size is taken from the drawn box, because callers add the element's position
  // themselves; returning the box as it is would count that position twice.
  return {0, 0, box.width(), box.height()};
}

double DesignCanvasLayout::frameRadius(RivuSketchElementKind kind) {
  switch (kind) {
    case RivuSketchElementKind::surface:
      return 16;
    case RivuSketchElementKind::roundedRectangle:
      return 12;
    default:
      return 5;
  }
}

SketchRect DesignCanvasLayout::resizeHandle(const RivuSketchElement& element,
                                            double controlScale) {
  const SketchRect frame = offset(selectionFrame(element), element.x, element.y);
  // The bottom-right corner stays fixed and the handle grows up and left; the inset does not
  // scale. For a frame ending at 200, 100 and a scale of 2, the side is 52 and the handle runs
  // from 145, 45 to 197, 97.
  const double right = frame.right - kResizeInset;
  const double bottom = frame.bottom - kResizeInset;
  const double side = kResizeHandle * controlScale;
  return {right - side, bottom - side, right, bottom};
}

SketchRect DesignCanvasLayout::toolbarRect(const RivuSketchElement& element,
                                           double actionControlScale) {
  const double s = actionControlScale;
  const double buttons = static_cast<double>(toolbarButtons(element.kind).size());
  const double width = kToolbarSlot * buttons * s;
  const double height = kToolbarSlot * s;
  const double canvas = DesignEditorRules::kCanvas;
  // The inner max keeps the upper limit from falling below the lower one, which std::clamp does
  // not allow. A bar too wide for the card then starts at the left edge margin.
  const double left =
      std::clamp(element.x, kToolbarEdge, std::max(kToolbarEdge, canvas - width - kToolbarEdge));
  // The bar goes above once the element's bottom lies at least one bar height down the card, else
  // below. At scale 1, an element at y 100 gets its bar at 46. One at y 5 with height 20 ends at
  // 25, short of 48, so its bar starts at 33 unless the card's bottom limit is smaller.
  const double top = element.y + element.height >= height
                         ? std::max(0.0, element.y - height - kToolbarGapAbove)
                         : std::min(element.y + element.height + kToolbarGapBelow,
                                    canvas - height - kToolbarBottomEdge);
  return {left, top, left + width, top + height};
}

std::vector<SketchRect> DesignCanvasLayout::toolbarTargets(const RivuSketchElement& element,
                                                           double actionControlScale) {
  const SketchRect bar = toolbarRect(element, actionControlScale);
  const double slot = kToolbarSlot * actionControlScale;
  // At scale 1 this is 2 on each side of a slot, which leaves a gap of 4 between neighbouring
  // targets where no button takes the pointer.
  const double inset = (kToolbarSlot - kToolbarTarget) / 2 * actionControlScale;
  std::vector<SketchRect> targets;
  const std::size_t count = toolbarButtons(element.kind).size();
  for (std::size_t i = 0; i < count; ++i) {
    const double left = bar.left + slot * static_cast<double>(i);
    targets.push_back({left + inset, bar.top + inset, left + slot - inset, bar.top + slot - inset});
  }
  return targets;
}

SketchRect DesignCanvasLayout::groupScaleHandle(const SketchRect& group, double controlScale) {
  // Scaled about its centre, which sits one unit in from the group's corner.
  const double cx = group.right + kGroupHandleReach - kGroupHandle / 2;
  const double cy = group.bottom + kGroupHandleReach - kGroupHandle / 2;
  // Only the half side scales, so the centre holds still. For a group ending at 100, 100 the
  // centre is 99, 99, and at scale 2 the handle spans 71 to 127 both ways.
  const double half = kGroupHandle * controlScale / 2;
  return {cx - half, cy - half, cx + half, cy + half};
}

SketchRect DesignCanvasLayout::navigationIcon(const RivuSketchElement& element,
                                              double controlScale) {
  const SketchRect frame = offset(selectionFrame(element), element.x, element.y);
  const double left = frame.left + kNavigationIconInset;
  const double top = frame.top + kNavigationIconInset;
  const double side = kNavigationIcon * controlScale;
  return {left, top, left + side, top + side};
}

SketchRect DesignCanvasLayout::placementPreview(SketchTool tool, SketchPointF point) {
  // Marker stands in for the tools that place nothing.
  RivuSketchElementKind kind = RivuSketchElementKind::marker;
  if (tool == SketchTool::text) kind = RivuSketchElementKind::text;
  if (tool == SketchTool::icon) kind = RivuSketchElementKind::icon;
  if (tool == SketchTool::annotation) kind = RivuSketchElementKind::annotation;
  return SketchPlacementUtils::defaultElementRect(
      {DesignEditorRules::kCanvas, DesignEditorRules::kCanvas}, kind, point);
}

SketchRect DesignCanvasLayout::shapePreview(SketchPointF start, SketchPointF end) {
  const SketchRect r = DesignEditorRules::shapeRect(start, end);
  return {r.left, r.top, r.left + std::max(1.0, r.width()), r.top + std::max(1.0, r.height())};
}

SketchRect DesignCanvasLayout::coveredRect(const SketchRect& visible, const SketchRect& bounds,
                                           const SketchRect& current, bool zoomChanged) {
  const auto within = [&bounds](const SketchRect& r) {
    // Intersects with the bounds. Where the two do not meet the sides can cross, which is why the
    // result is tested with isEmpty before any margin is added.
    return SketchRect{std::max(r.left, bounds.left), std::max(r.top, bounds.top),
                      std::min(r.right, bounds.right), std::min(r.bottom, bounds.bottom)};
  };
  const SketchRect shown = within(visible);
  if (zoomChanged) return shown;
  const bool held = !current.isEmpty() && current.left <= shown.left && current.top <= shown.top &&
                    current.right >= shown.right && current.bottom >= shown.bottom;
  if (held || shown.isEmpty()) return held ? current : shown;
  // The margin comes from the whole visible area, not from its clipped part. A view of 400 by 200
  // gives 50 on each side; deflating by a negative amount grows the rectangle, and the bounds then
  // cut it again.
  const double margin = kCoverMargin * std::max(visible.width(), visible.height());
  return within(visible.deflated(-margin));
}

}  // namespace trevix
