/*
 * Finds what a pointer meets by testing the canvas from the top layer down and returning at the
 * first one that takes the point. hitAt only reads the model, and takes its rectangles from
 * DesignCanvasLayout at the current zoom. The group frame does not end the search: it is noted in
 * the result, which can therefore carry both groupFrame and a target beneath it.
 */
#include "sketches/editor/design_canvas_router.h"

#include "sketches/editor/design_editor_rules.h"
#include "sketches/geometry/sketch_hit_test_utils.h"
#include "sketches/rendering/sketch_element_painters.h"

namespace trevix {

namespace {

using Hit = DesignCanvasHit;

// All four edges count as inside, unlike the card test in hitAt, where the far edges are outside.
bool insideRect(const SketchRect& rect, SketchPointF p) {
  return p.x >= rect.left && p.x <= rect.right && p.y >= rect.top && p.y <= rect.bottom;
}

}  // namespace

bool DesignCanvasRouter::elementReacts(const RivuSketchElement& element, SketchPointF point,
                                       double zoom) {
  const SketchRect box = DesignCanvasLayout::drawnRect(element);
  // A view takes pointers only inside its box.
  if (!box.contains(point)) return false;
  const double tolerance = DesignEditorRules::hitTolerance(element, zoom);
  switch (element.kind) {
    case RivuSketchElementKind::marker:
      return SketchHitTestUtils::hitsElement(element, point, tolerance);
    case RivuSketchElementKind::roundedRectangle:
    case RivuSketchElementKind::ellipse: {
      ShapeOutlinePainter outline({}, sketch_geometry::markerWidth(element.markerStrength),
                                  element.kind == RivuSketchElementKind::ellipse, tolerance);
      // The outline is laid out at the box's size with its origin at zero, so the point has to be
      // made relative to the box: with a left of 40, an x of 55 is tested as 15.
      outline.layout(QSizeF(box.width(), box.height()));
      return outline.hitTest(QPointF(point.x - box.left, point.y - box.top));
    }
    default:
      return true;
  }
}

std::optional<SketchRect> DesignCanvasRouter::groupRect(const DesignEditorModel& model) {
  const std::vector<RivuSketchElement> selected = model.selectedElements();
  if (selected.size() < 2) return std::nullopt;
  return DesignEditorRules::boundsFor(selected);
}

DesignCanvasHit DesignCanvasRouter::hitAt(const DesignEditorModel& model, SketchPointF point) {
  const double zoom = model.viewport.zoomScale;
  const double controlScale = DesignEditorRules::controlScale(zoom);
  Hit hit;
  if (const std::optional<SketchRect> group = groupRect(model)) {
    if (insideRect(DesignCanvasLayout::groupScaleHandle(*group, controlScale), point)) {
      hit.target = Hit::Target::groupScaleHandle;
      return hit;
    }
    hit.groupFrame = insideRect(*group, point);
  }
  const std::optional<std::string> single = model.selectedElementId();
  // Null when there is no single selection or its id is not found; the toolbar and the resize
  // handle are then skipped.
  const RivuSketchElement* selected = single ? model.element(*single) : nullptr;
  if (selected) {
    const std::vector<SketchRect> targets = DesignCanvasLayout::toolbarTargets(
        *selected, DesignEditorRules::actionControlScale(zoom));
    const std::vector<DesignCanvasLayout::Button> buttons =
        DesignCanvasLayout::toolbarButtons(selected->kind);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!insideRect(targets[i], point)) continue;
      hit.target = Hit::Target::toolbarButton;
      hit.elementId = selected->id;
      // Targets and buttons are built from the same kind, so they have equal length and order and
      // the index fits both.
      hit.action = buttons[i].action;
      return hit;
    }
  }
  const bool selectTool = model.tools.activeTool == SketchTool::select;
  const std::vector<const RivuSketchElement*> order =
      SketchHitTestUtils::paintOrder(model.sketch().elements);
  // Walked backwards to meet the topmost element first. The resize handle is tested at its own
  // element's turn, so with the select tool an element painted above can take the point before it.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const RivuSketchElement& element = **it;
    if (selected && element.id == selected->id &&
        insideRect(DesignCanvasLayout::resizeHandle(element, controlScale), point)) {
      hit.target = Hit::Target::resizeHandle;
      hit.elementId = element.id;
      return hit;
    }
    if (selectTool && elementReacts(element, point, zoom)) {
      hit.target = Hit::Target::element;
      hit.elementId = element.id;
      return hit;
    }
  }
  const bool onCard = point.x >= 0 && point.x < DesignEditorRules::kCanvas && point.y >= 0 &&
                      point.y < DesignEditorRules::kCanvas;
  if (onCard && (selectTool || model.tools.activeTool == SketchTool::navigate)) {
    hit.target = Hit::Target::background;
  }
  return hit;
}

}  // namespace trevix
