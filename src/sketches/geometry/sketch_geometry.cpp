/*
 * Tests points against sketch shapes and measures distances with plain double arithmetic and no
 * shared state. The rounded rectangle test takes the rectangle's half-open test first, then
 * measures from a corner's centre only where a corner could cut the point off. The ellipse test
 * scales by the half axes instead, so its whole outline counts as inside.
 */
#include "sketches/geometry/sketch_geometry.h"

#include <cmath>

namespace trevix::sketch_geometry {

double markerWidth(RivuSketchMarkerStrength strength) {
  switch (strength) {
    case RivuSketchMarkerStrength::fine:
      return 2;
    case RivuSketchMarkerStrength::regular:
      break;
    case RivuSketchMarkerStrength::bold:
      return 10;
  }
  return 5;
}

SketchRect elementRect(const RivuSketchElement& element) {
  return {element.x, element.y, element.x + element.width, element.y + element.height};
}

SketchRect drawnRect(const RivuSketchElement& element) {
  return {element.x, element.y, element.x + std::max(1.0, element.width),
          element.y + std::max(1.0, element.height)};
}

double fittedCornerRadius(const SketchRect& rect, double radius) {
  if (radius <= 0 || rect.isEmpty()) return 0;
  // With radius 12, a 10 × 40 rectangle gives min(1, 10/24, 40/24), so the radius becomes 5, half
  // the shorter side.
  const double scale = std::min({1.0, rect.width() / (2 * radius), rect.height() / (2 * radius)});
  return radius * scale;
}

bool roundedRectContains(const SketchRect& rect, double radius, SketchPointF p) {
  if (!rect.contains(p)) return false;
  const double r = fittedCornerRadius(rect, radius);
  if (r <= 0) return true;
  // Only the four corner squares can leave the point outside.
  const double cx = p.x < rect.left + r ? rect.left + r : p.x > rect.right - r ? rect.right - r : p.x;
  const double cy = p.y < rect.top + r ? rect.top + r : p.y > rect.bottom - r ? rect.bottom - r : p.y;
  // A coordinate the clamp left alone puts the point beside no corner, so the rectangle test has
  // already settled it.
  if (cx == p.x || cy == p.y) return true;
  return distance(p, {cx, cy}) <= r;
}

bool ellipseContains(const SketchRect& rect, SketchPointF p) {
  if (rect.width() <= 0 || rect.height() <= 0) return false;
  const double rx = rect.width() / 2;
  const double ry = rect.height() / 2;
  const double dx = (p.x - (rect.left + rx)) / rx;
  const double dy = (p.y - (rect.top + ry)) / ry;
  return dx * dx + dy * dy <= 1;
}

double distance(SketchPointF a, SketchPointF b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

double distanceToSegment(SketchPointF p, SketchPointF a, SketchPointF b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double lengthSquared = dx * dx + dy * dy;
  // Equal end points would make the division below 0/0.
  if (lengthSquared == 0) return distance(p, a);
  // From (0,0) to (10,0), the point (13,4) projects to 1.3, is held to 1 and measures 5 from the
  // end.
  const double s = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / lengthSquared, 0.0, 1.0);
  return distance(p, {a.x + dx * s, a.y + dy * s});
}

}  // namespace trevix::sketch_geometry
