/*
 * Finds the elements under a pointer by walking the paint order backwards, so that the first match
 * is the topmost. Markers are measured along their samples and the other kinds by their area, with
 * the tolerance asked anew for each element. The results are pointers into the caller's vector, so
 * they dangle once that vector reallocates or is destroyed.
 */
#include "sketches/geometry/sketch_hit_test_utils.h"

#include <algorithm>

namespace trevix {

namespace {

bool isOutlinedShape(const RivuSketchElement& element) {
  return element.kind == RivuSketchElementKind::roundedRectangle ||
         element.kind == RivuSketchElementKind::ellipse;
}

SketchPointF pointOf(const RivuSketchPoint& point) {
  return {point.x, point.y};
}

bool markerTouched(const RivuSketchElement& marker, SketchPointF point, double tolerance) {
  const std::vector<RivuSketchPoint>& points = marker.points;
  if (points.empty()) return false;
  // Samples are stored relative to the marker's x and y, so the point moves into that frame once
  // instead of each sample moving out of it.
  const SketchPointF local{point.x - marker.x, point.y - marker.y};
  if (points.size() == 1) return sketch_geometry::distance(local, pointOf(points[0])) <= tolerance;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (sketch_geometry::distanceToSegment(local, pointOf(points[i - 1]), pointOf(points[i])) <=
        tolerance) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<const RivuSketchElement*> SketchHitTestUtils::paintOrder(const Elements& elements) {
  std::vector<const RivuSketchElement*> order;
  order.reserve(elements.size());
  for (const RivuSketchElement& element : elements) {
    if (element.kind == RivuSketchElementKind::surface) order.push_back(&element);
  }
  // The second pass puts even a late surface beneath the rest: marker, surface A, ellipse, surface
  // B becomes A, B, marker, ellipse.
  for (const RivuSketchElement& element : elements) {
    if (element.kind != RivuSketchElementKind::surface) order.push_back(&element);
  }
  return order;
}

bool SketchHitTestUtils::contains(const RivuSketchElement& element, SketchPointF point) {
  const SketchRect rect = sketch_geometry::elementRect(element);
  switch (element.kind) {
    case RivuSketchElementKind::ellipse:
      return sketch_geometry::ellipseContains(rect, point);
    case RivuSketchElementKind::roundedRectangle:
      return sketch_geometry::roundedRectContains(rect, sketch_geometry::kRoundedRectangleRadius,
                                                  point);
    default:
      return rect.contains(point);
  }
}

bool SketchHitTestUtils::hitsElement(const RivuSketchElement& element, SketchPointF point,
                                     double tolerance) {
  // A marker's stored box plays no part here: a point outside the box still touches when it is
  // near enough to the samples, and one inside it may miss.
  if (element.kind == RivuSketchElementKind::marker) {
    return markerTouched(element, point, tolerance);
  }
  return contains(element, point);
}

std::vector<const RivuSketchElement*> SketchHitTestUtils::candidatesAt(const Elements& elements,
                                                                       const Tolerance& tolerance,
                                                                       SketchPointF point) {
  std::vector<const RivuSketchElement*> order = paintOrder(elements);
  std::vector<const RivuSketchElement*> touched;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (hitsElement(**it, point, tolerance(**it))) touched.push_back(*it);
  }
  return touched;
}

const RivuSketchElement* SketchHitTestUtils::topOutlinedShapeAt(const Elements& elements,
                                                                SketchPointF point) {
  // The plain list is enough here, because paint order moves only surfaces and keeps the outlined
  // shapes in list order among themselves.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (isOutlinedShape(*it) && contains(*it, point)) return &*it;
  }
  return nullptr;
}

bool SketchHitTestUtils::isTransparentOutlinedInterior(const RivuSketchElement& element,
                                                       SketchPointF point, double tolerance) {
  if (!isOutlinedShape(element) || !contains(element, point)) return false;
  const SketchRect rect = sketch_geometry::elementRect(element);
  // The inset stops at half the shorter side: a 100 × 20 box with tolerance 15 gets 10, which
  // leaves an inner rectangle without height and so no interior. The inner max keeps the upper
  // bound from dropping below 0 for a negative size, which std::clamp does not allow.
  const double inset =
      std::clamp(tolerance, 0.0, std::max(0.0, std::min(rect.width(), rect.height()) / 2));
  const SketchRect inner = rect.deflated(inset);
  if (inner.isEmpty()) return false;
  if (element.kind == RivuSketchElementKind::ellipse) {
    return sketch_geometry::ellipseContains(inner, point);
  }
  // The radius shrinks by the inset so that the inner corners follow the outer ones: an inset of 8
  // leaves 4, and 12 or more leaves square corners.
  const double radius = std::clamp(sketch_geometry::kRoundedRectangleRadius - inset, 0.0,
                                   sketch_geometry::kRoundedRectangleRadius);
  return sketch_geometry::roundedRectContains(inner, radius, point);
}

const RivuSketchElement* SketchHitTestUtils::topTransparentOutlinedShapeAt(
    const Elements& elements, const Tolerance& tolerance, SketchPointF point) {
  const std::vector<const RivuSketchElement*> order = paintOrder(elements);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (isTransparentOutlinedInterior(**it, point, tolerance(**it))) return *it;
  }
  return nullptr;
}

const RivuSketchElement* SketchHitTestUtils::backgroundSurfaceBelowAt(
    const RivuSketchElement& element, const Elements& elements, SketchPointF point) {
  const std::vector<const RivuSketchElement*> order = paintOrder(elements);
  // Matching by id lets the caller pass a copy of the element; an id that is not in the list gives
  // null.
  const auto found = std::find_if(order.begin(), order.end(), [&element](const auto* candidate) {
    return candidate->id == element.id;
  });
  if (found == order.end()) return nullptr;
  // A reverse iterator made from `found` starts at the element just before it, so the element
  // itself is never its own background.
  for (auto it = std::make_reverse_iterator(found); it != order.rend(); ++it) {
    if ((*it)->kind == RivuSketchElementKind::surface && contains(**it, point)) return *it;
  }
  return nullptr;
}

}  // namespace trevix
