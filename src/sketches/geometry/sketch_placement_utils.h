#pragma once

// Where a newly placed element lands and how big it is, and the upgrade of text elements that an
// older editor made at its larger default size. Pure functions in sketch units.

#include "models/rivu_sketch_element.h"
#include "sketches/geometry/sketch_geometry.h"

namespace trevix {

struct SketchSizeF {
  double width = 0;
  double height = 0;
};

struct SketchPlacementUtils {
  // The size an older editor gave every new text element.
  static constexpr SketchSizeF kLegacyTextSize{180, 56};

  // text 96 × 56, icon 64 × 64, annotation 190 × 76, any other kind 0 × 0.
  static SketchSizeF defaultSize(RivuSketchElementKind kind);
  // The default size centred on `point` and pushed inside the canvas.
  static SketchRect defaultElementRect(SketchSizeF canvasSize, RivuSketchElementKind kind,
                                       SketchPointF point);
  // An untouched legacy text element ("" or "Text" at exactly 180 × 56) at the current default
  // width; any other element as it is.
  static RivuSketchElement compactLegacyDefaultTextElement(const RivuSketchElement& element);
};

}  // namespace trevix
