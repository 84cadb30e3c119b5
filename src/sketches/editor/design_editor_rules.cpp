/*
 * Works out the editor's geometry and zoom limits purely from its arguments, keeping no state.
 * Canvas coordinates run from 0 to kCanvas, and most box rules treat the two axes separately
 * through small helpers. The resize functions start from the elements as they were when the
 * gesture began, not from the last update, so rounding does not build up. They return nothing when
 * no valid size exists, and the caller then has no new geometry to apply.
 */
#include "sketches/editor/design_editor_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trevix {

namespace {

constexpr double kCanvasSide = DesignEditorRules::kCanvas;

// One axis of the viewport bounds.
double boundAxis(double viewport, double translation, double scale, double fraction,
                 double overscroll) {
  const double canvas = kCanvasSide * scale;
  const double margin = viewport * fraction;
  double lo = 0;
  double hi = 0;
  // A canvas that fits is held around the centre: viewport 400, canvas 300 and fraction 0.1 allow
  // 10 to 90. A larger one may scroll until its edge is a margin inside the viewport: canvas 1000
  // allows -640 to 40.
  if (viewport >= canvas) {
    lo = (viewport - canvas) / 2 - margin;
    hi = (viewport - canvas) / 2 + margin;
  } else {
    lo = viewport - canvas - margin;
    hi = margin;
  }
  // Without overscroll the limit is hard; this also keeps zero out of the divisions below.
  if (overscroll <= 0) return std::clamp(translation, lo, hi);
  // Past a limit the movement follows the finger at first and then flattens, approaching but not
  // passing the overscroll distance. With an upper limit of 40 and overscroll 100, a translation
  // of 140 gives about 103.
  if (translation < lo) return lo - overscroll * (1 - std::exp(-(lo - translation) / overscroll));
  if (translation > hi) return hi + overscroll * (1 - std::exp(-(translation - hi) / overscroll));
  return translation;
}

// How far one axis of a group moves: a side at or past its edge lets it move only inward.
double moveAxis(double low, double high, double delta) {
  // A group from 30 may move by -30 at most. One that starts at -20 gets a lower limit of 0, not
  // +20, so a drag does not snap it back inside. The limits always enclose 0, which keeps
  // std::clamp valid.
  const double lower = low > 0 ? -low : 0;
  const double upper = high < kCanvasSide ? kCanvasSide - high : 0;
  return std::clamp(delta, lower, upper);
}

// Prefers the right or down direction. With a step of 24, room for 10 there gives 10; no room
// there but 5 on the other side gives -5; a box that fills the canvas stays put.
double shiftAxis(double low, double high, double step) {
  if (kCanvasSide - high > 0) return std::min(step, kCanvasSide - high);
  if (low > 0) return -std::min(step, low);
  return 0;
}

double minimumSize(const RivuSketchElement& element) {
  return element.kind == RivuSketchElementKind::surface ? DesignEditorRules::kMinimumSurfaceSize
                                                        : DesignEditorRules::kMinimumElementSize;
}

// The points are checked as well as the box, because scaling multiplies both and either can
// overflow.
bool finite(const RivuSketchElement& element) {
  if (!std::isfinite(element.x) || !std::isfinite(element.y) || !std::isfinite(element.width) ||
      !std::isfinite(element.height)) {
    return false;
  }
  return std::all_of(element.points.begin(), element.points.end(), [](const RivuSketchPoint& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
  });
}

}  // namespace

SketchRect DesignEditorRules::markerBox(const std::vector<RivuSketchPoint>& points,
                                        RivuSketchMarkerStrength strength) {
  // The whole stroke width, not half of it, is kept free around the points.
  const double pad = sketch_geometry::markerWidth(strength) + kStrokePadding;
  double minX = std::numeric_limits<double>::infinity();
  double minY = minX;
  double maxX = -minX;
  double maxY = -minX;
  for (const RivuSketchPoint& p : points) {
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
    maxX = std::max(maxX, p.x);
    maxY = std::max(maxY, p.y);
  }
  // Without points the limits are still infinite and would spoil the arithmetic, so the box is
  // built around the origin.
  if (points.empty()) minX = minY = maxX = maxY = 0;
  const double x = std::clamp(minX - pad, 0.0, kCanvas);
  const double y = std::clamp(minY - pad, 0.0, kCanvas);
  // Measured from the clamped left side, so clamping does not push the right side out. With pad
  // 10, points from 4 to 50 give x 0 and width 60; a single point gives at least 20.
  const double width = std::max(maxX + pad - x, 2 * pad);
  const double height = std::max(maxY + pad - y, 2 * pad);
  return {x, y, x + width, y + height};
}

SketchRect DesignEditorRules::shapeRect(SketchPointF a, SketchPointF b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

SketchRect DesignEditorRules::shapeBox(SketchPointF start, SketchPointF end) {
  SketchRect r = shapeRect(start, end);
  // A drag counts as drawn only when both sides reach the threshold. Otherwise each side grows to
  // at least the click size around the drag's centre, so a long thin drag keeps its length.
  if (r.width() >= kShapeClickThreshold && r.height() >= kShapeClickThreshold) return r;
  const double cx = (r.left + r.right) / 2;
  const double cy = (r.top + r.bottom) / 2;
  const double w = std::max(r.width(), kShapeClickWidth);
  const double h = std::max(r.height(), kShapeClickHeight);
  r = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
  // The box is shifted back onto the canvas rather than cut, which keeps its size: a left side of
  // -30 moves everything right by 30.
  const double dx = r.left < 0 ? -r.left : (r.right > kCanvas ? kCanvas - r.right : 0);
  const double dy = r.top < 0 ? -r.top : (r.bottom > kCanvas ? kCanvas - r.bottom : 0);
  return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

QPointF DesignEditorRules::duplicateShift(const SketchRect& bounds, int steps) {
  const double step = kDuplicateStep * steps;
  return {shiftAxis(bounds.left, bounds.right, step), shiftAxis(bounds.top, bounds.bottom, step)};
}

SketchRect DesignEditorRules::boundsFor(const std::vector<RivuSketchElement>& elements) {
  if (elements.empty()) return {};
  // Starting from the first element matters: an empty rectangle as the start would pull the origin
  // into every result.
  SketchRect bounds = elementRect(elements.front());
  for (const RivuSketchElement& element : elements) {
    const SketchRect r = elementRect(element);
    bounds = {std::min(bounds.left, r.left), std::min(bounds.top, r.top),
              std::max(bounds.right, r.right), std::max(bounds.bottom, r.bottom)};
  }
  return bounds;
}

// The limit comes from the bounds of the whole group, so applying the one result to each member
// keeps their distances.
QPointF DesignEditorRules::moveDelta(const SketchRect& bounds, QPointF delta) {
  return {moveAxis(bounds.left, bounds.right, delta.x()),
          moveAxis(bounds.top, bounds.bottom, delta.y())};
}

std::optional<RivuSketchElement> DesignEditorRules::resizedElement(
    const RivuSketchElement& origin, QPointF delta) {
  const double minimum = minimumSize(origin);
  const double maxWidth = kCanvas - origin.x;
  // The negated comparison also rejects NaN, and it guarantees the ordered limits that the clamps
  // below need.
  const double maxHeight = kCanvas - origin.y;
  // No room for the minimum (an element at the right or bottom edge): this update does nothing.
  if (!(maxWidth >= minimum) || !(maxHeight >= minimum)) return std::nullopt;
  const double width = std::clamp(origin.width + delta.x(), minimum, maxWidth);
  const double height = std::clamp(origin.height + delta.y(), minimum, maxHeight);
  RivuSketchElement resized = origin;
  resized.width = width;
  resized.height = height;
  // Marker points are relative to the element's corner, so they scale with the box: from width 100
  // to 150 a point at x 40 moves to 60. A side of zero gives no ratio, so the points then stay as
  // they are.
  if (origin.kind == RivuSketchElementKind::marker && origin.width > 0 && origin.height > 0) {
    const double sx = width / origin.width;
    const double sy = height / origin.height;
    for (RivuSketchPoint& p : resized.points) p = {p.x * sx, p.y * sy};
  }
  if (!finite(resized)) return std::nullopt;
  return resized;
}

std::optional<std::map<std::string, RivuSketchElement>> DesignEditorRules::resizedGroup(
    const std::map<std::string, RivuSketchElement>& origins, const SketchRect& bounds,
    QPointF delta, double* factorOut) {
  // Zero-size groups and elements (an agent may write one) have no factor to divide by.
  if (!(bounds.width() > 0) || !(bounds.height() > 0)) return std::nullopt;
  const double a = delta.x() / bounds.width();
  const double c = delta.y() / bounds.height();
  // One factor serves both axes to keep the proportions, taken from the axis with the larger
  // relative change. A 200 by 100 group dragged by (20, 30) has 0.1 and 0.3, so the factor is 1.3.
  double factor = std::abs(a) >= std::abs(c) ? 1 + a : 1 + c;
  double lower = kMinimumGroupFactor;
  for (const auto& [id, origin] : origins) {
    if (!(origin.width > 0) || !(origin.height > 0)) return std::nullopt;
    const double minimum = minimumSize(origin);
    // The member closest to its minimum size sets the limit for the whole group.
    lower = std::max({lower, minimum / origin.width, minimum / origin.height});
  }
  // The top left corner stays fixed, so only the room to the right and below counts. On a side of
  // 1000, a left of 600 and a width of 200 allow at most 2.
  const double upper = std::min((kCanvas - bounds.left) / bounds.width(),
                                (kCanvas - bounds.top) / bounds.height());
  // std::clamp is undefined for an upper limit below the lower: the group stays as it is.
  if (!std::isfinite(factor) || !std::isfinite(lower) || !std::isfinite(upper) || upper < lower) {
    return std::nullopt;
  }
  factor = std::clamp(factor, lower, upper);
  std::map<std::string, RivuSketchElement> resized;
  for (const auto& [id, origin] : origins) {
    RivuSketchElement element = origin;
    // Offsets from the fixed corner scale with the sizes, so gaps grow in step with the elements.
    element.x = bounds.left + (origin.x - bounds.left) * factor;
    element.y = bounds.top + (origin.y - bounds.top) * factor;
    element.width = origin.width * factor;
    element.height = origin.height * factor;
    if (origin.kind == RivuSketchElementKind::marker) {
      for (RivuSketchPoint& p : element.points) p = {p.x * factor, p.y * factor};
    }
    // One unusable element refuses the whole update, so a group is never resized in part.
    if (!finite(element)) return std::nullopt;
    resized.emplace(id, std::move(element));
  }
  // Written only on success; the caller's value is untouched when nothing is returned.
  if (factorOut) *factorOut = factor;
  return resized;
}

QPointF DesignEditorRules::boundedTranslation(QSizeF size, QPointF translation, double scale,
                                              double navigationMarginFraction,
                                              double overscroll) {
  return {boundAxis(size.width(), translation.x(), scale, navigationMarginFraction, overscroll),
          boundAxis(size.height(), translation.y(), scale, navigationMarginFraction, overscroll)};
}

double DesignEditorRules::gestureScaleRatio(double rawScale) {
  const double d = rawScale - 1;
  if (std::abs(d) <= kGestureDeadZone) return 1;
  // The dead zone is subtracted, so scaling starts smoothly from 1 instead of jumping at its edge.
  // With a zone of 0.05, 1.25 becomes 1.2 and 0.8 becomes 0.85.
  return 1 + (d > 0 ? 1 : -1) * (std::abs(d) - kGestureDeadZone);
}

double DesignEditorRules::clampScale(double scale) {
  return std::clamp(scale, kMinScale, kMaxScale);
}

double DesignEditorRules::defaultViewportScale(QSizeF size) {
  const double fit =
      std::min((size.width() - kFitMargin) / kCanvas, (size.height() - kFitMargin) / kCanvas);
  // A viewport smaller than the margin makes the fit negative; the outer limit still gives 0.5,
  // and a large viewport stops at 1.
  return std::max(0.5, std::clamp(fit, kMinScale, 1.0));
}

QPointF DesignEditorRules::centeredCanvasTranslation(QSizeF size, double scale) {
  return {(size.width() - kCanvas * scale) / 2, (size.height() - kCanvas * scale) / 2};
}

double DesignEditorRules::distance(QPointF a, QPointF b) {
  return std::hypot(a.x() - b.x(), a.y() - b.y());
}

std::string DesignEditorRules::zoomLabel(double scale) {
  return std::to_string(static_cast<long long>(std::round(scale * 100))) + "%";
}

double DesignEditorRules::controlScale(double zoom) {
  // Dividing by the zoom keeps a control's size on screen steady: zoom 2 gives 0.5. At zoom 0.1
  // the result stops at 5 instead of 10.
  return std::clamp(1 / zoom, 0.25, 5.0);
}

double DesignEditorRules::actionControlScale(double zoom) {
  // Differs from controlScale only below a zoom of about 0.22, where the lower cap takes effect.
  return std::clamp(1 / zoom, 0.25, 4.5);
}

double DesignEditorRules::hitTolerance(const RivuSketchElement& element, double zoom) {
  // In canvas units: half the stroke, which grows with the zoom, plus a reach that stays about the
  // same on screen.
  return sketch_geometry::markerWidth(element.markerStrength) / 2 + kHitReach * controlScale(zoom);
}

}  // namespace trevix
