/*
 * Sizes a new element by its kind, centres it on the pointer and clamps it to the canvas, and
 * separately narrows text boxes still in their old default state.
 */
#include "sketches/geometry/sketch_placement_utils.h"

#include <algorithm>

namespace trevix {

SketchSizeF SketchPlacementUtils::defaultSize(RivuSketchElementKind kind) {
  switch (kind) {
    case RivuSketchElementKind::text:
      return {96, 56};
    case RivuSketchElementKind::icon:
      return {64, 64};
    case RivuSketchElementKind::annotation:
      return {190, 76};
    default:
      return {0, 0};
  }
}

SketchRect SketchPlacementUtils::defaultElementRect(SketchSizeF canvasSize,
                                                    RivuSketchElementKind kind,
                                                    SketchPointF point) {
  const SketchSizeF size = defaultSize(kind);
  // Text placed at x = 20 starts at 20 - 48 = -28 and is pushed to 0. On a canvas narrower than
  // the element the upper bound becomes 0, so the element starts at the left edge and overhangs
  // the right.
  const double left =
      std::clamp(point.x - size.width / 2, 0.0, std::max(0.0, canvasSize.width - size.width));
  const double top =
      std::clamp(point.y - size.height / 2, 0.0, std::max(0.0, canvasSize.height - size.height));
  return {left, top, left + size.width, top + size.height};
}

RivuSketchElement SketchPlacementUtils::compactLegacyDefaultTextElement(
    const RivuSketchElement& element) {
  const bool untouched = element.text.empty() || element.text == "Text";
  // The sizes are compared exactly, so a box resized by any amount keeps its size.
  if (element.kind != RivuSketchElementKind::text || !untouched ||
      element.width != kLegacyTextSize.width || element.height != kLegacyTextSize.height) {
    return element;
  }
  return element.copyWith({.width = defaultSize(RivuSketchElementKind::text).width});
}

}  // namespace trevix
