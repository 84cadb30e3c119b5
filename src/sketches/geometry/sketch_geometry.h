#pragma once

// The shapes every sketch rule measures in: points and rectangles in sketch units on the fixed
// canvas (origin top left, y downwards), the stroke widths, the corner radius of a rounded
// rectangle fitted to its rectangle, and the distance from a point to a segment. Plain values and
// functions, shared by hit testing, placement, the painters and the design editor.

#include "models/rivu_sketch_element.h"

#include <algorithm>

namespace trevix {

struct SketchPointF {
  double x = 0;
  double y = 0;
};

struct SketchRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool isEmpty() const { return left >= right || top >= bottom; }
  // The half-open area: the left and top edges are inside, the right and bottom ones are not.
  bool contains(SketchPointF p) const {
    return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
  }
  // Shrunk by `inset` on every side (grown for a negative one).
  SketchRect deflated(double inset) const {
    return {left + inset, top + inset, right - inset, bottom - inset};
  }
  friend bool operator==(const SketchRect&, const SketchRect&) = default;
};

namespace sketch_geometry {

inline constexpr double kCanvasSize = 2200;
// Every rounded rectangle of a sketch has this corner radius, at every size.
inline constexpr double kRoundedRectangleRadius = 12;

// fine 2, regular 5, bold 10.
double markerWidth(RivuSketchMarkerStrength strength);

// The stored box of an element, as the hit tests measure it.
SketchRect elementRect(const RivuSketchElement& element);
// The box an element is drawn in: a width or height below 1 counts as 1.
SketchRect drawnRect(const RivuSketchElement& element);

// The corner radius a rounded rectangle of `rect` draws with: when a side is shorter than twice
// `radius`, the radius scales down so that it fits, the same for both axes (circular corners, as
// the design system's rounded rectangles; the toolkit's own would clamp each axis apart).
double fittedCornerRadius(const SketchRect& rect, double radius);
// Whether `p` lies in the rounded rectangle (with the fitted radius), with the rectangle's
// half-open edges.
bool roundedRectContains(const SketchRect& rect, double radius, SketchPointF p);
// Whether `p` lies in the ellipse that fills `rect`; none for an empty side.
bool ellipseContains(const SketchRect& rect, SketchPointF p);

double distance(SketchPointF a, SketchPointF b);
// From `p` to the nearest point of the segment from `a` to `b`.
double distanceToSegment(SketchPointF p, SketchPointF a, SketchPointF b);

}  // namespace sketch_geometry
}  // namespace trevix
