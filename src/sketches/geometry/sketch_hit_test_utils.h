#pragma once

// What a pointer touches on the sketch canvas, in sketch units: the paint order (surfaces first,
// then every other element, each in list order; the last is the topmost), an element's area, the
// touch of a marker's stroke within a tolerance, the candidates under a point topmost first, and
// the inner part of an outlined shape away from its outline band. Pure functions; the results
// point into the list they were given, which the caller keeps.

#include "models/rivu_sketch_element.h"
#include "sketches/geometry/sketch_geometry.h"

#include <functional>
#include <vector>

namespace trevix {

struct SketchHitTestUtils {
  using Elements = std::vector<RivuSketchElement>;
  using Tolerance = std::function<double(const RivuSketchElement& element)>;

  static std::vector<const RivuSketchElement*> paintOrder(const Elements& elements);
  // The element's area, without tolerance: an ellipse, a rounded rectangle (radius 12, fitted),
  // or the half-open rectangle of every other kind.
  static bool contains(const RivuSketchElement& element, SketchPointF point);
  // A marker is touched within `tolerance` of its polyline (the samples, not the drawn curve);
  // every other kind where it contains the point.
  static bool hitsElement(const RivuSketchElement& element, SketchPointF point, double tolerance);
  // Every element touched at the point, topmost first.
  static std::vector<const RivuSketchElement*> candidatesAt(const Elements& elements,
                                                            const Tolerance& tolerance,
                                                            SketchPointF point);
  // The topmost rounded rectangle or ellipse whose area holds the point, or null.
  static const RivuSketchElement* topOutlinedShapeAt(const Elements& elements, SketchPointF point);
  // Whether the point lies in a rounded rectangle's or an ellipse's inner part, `tolerance` in
  // from its outline.
  static bool isTransparentOutlinedInterior(const RivuSketchElement& element, SketchPointF point,
                                            double tolerance);
  // The topmost outlined shape whose inner part holds the point; other elements above it do not
  // hide it.
  static const RivuSketchElement* topTransparentOutlinedShapeAt(const Elements& elements,
                                                                const Tolerance& tolerance,
                                                                SketchPointF point);
  // The nearest surface below `element` (by id, in paint order) that holds the point, or null.
  static const RivuSketchElement* backgroundSurfaceBelowAt(const RivuSketchElement& element,
                                                           const Elements& elements,
                                                           SketchPointF point);
};

}  // namespace trevix
