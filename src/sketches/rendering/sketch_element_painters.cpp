/*
 * Paints single strokes and outlines and answers whether a pointer touches them. The stroke
 * painters hand their samples to the shared stroke drawing, and the stored one tests hits through
 * the same marker rule as the canvas. The outline painter keeps state between calls: layout builds
 * an outer and an inner path for a size, and hitTest reads the two, so its answers belong to the
 * size last laid out.
 */
#include "sketches/rendering/sketch_element_painters.h"

#include "sketches/geometry/sketch_geometry.h"
#include "sketches/geometry/sketch_hit_test_utils.h"
#include "sketches/rendering/sketch_drawing.h"

#include <QtGui/QPainter>
#include <QtGui/QPen>

#include <algorithm>

namespace trevix {

namespace {

constexpr double kRadius = sketch_geometry::kRoundedRectangleRadius;

// The hit band's depth: the tolerance, at most half the box's shorter side.
double bandOf(QSizeF size, double tolerance) {
  return std::min(tolerance, std::min(size.width(), size.height()) / 2);
}

QPainterPath shapePath(const QRectF& box, bool ellipse, double radius) {
  QPainterPath path;
  if (ellipse) {
    path.addEllipse(box);
  } else {
    // Fitting the radius beforehand gives both axes the same value, so corners stay circular on
    // small boxes.
    const double fitted = sketch_geometry::fittedCornerRadius(
        {box.left(), box.top(), box.right(), box.bottom()}, radius);
    path.addRoundedRect(box, fitted, fitted);
  }
  return path;
}

}  // namespace

StoredStrokePainter::StoredStrokePainter(std::shared_ptr<const std::vector<RivuSketchPoint>> points,
                                         QColor color, double width, double tolerance)
    : m_points(std::move(points)), m_color(color), m_width(width), m_tolerance(tolerance) {}

void StoredStrokePainter::paint(QPainter& painter) const {
  if (!m_points) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  SketchDrawing::paintStroke(painter, *m_points, m_color, m_width);
  painter.restore();
}

bool StoredStrokePainter::hitTest(QPointF position) const {
  if (!m_points) return false;
  // Wraps the samples in a temporary marker to reuse the shared hit rule, which copies the whole
  // list on each call.
  const RivuSketchElement stroke{.kind = RivuSketchElementKind::marker, .points = *m_points};
  return SketchHitTestUtils::hitsElement(stroke, {position.x(), position.y()}, m_tolerance);
}

bool StoredStrokePainter::shouldRepaint(const StoredStrokePainter& old) const {
  // The list pointers are compared, not the samples, so a new list with equal samples still
  // repaints.
  return old.m_points != m_points || old.m_color != m_color || old.m_width != m_width ||
         old.m_tolerance != m_tolerance;
}

// Keeps only a raw pointer, so the list must outlive the painter; null paints nothing.
LiveStrokePainter::LiveStrokePainter(const std::vector<RivuSketchPoint>* points, QColor color,
                                     double width)
    : m_points(points), m_color(color), m_width(width) {}

void LiveStrokePainter::paint(QPainter& painter) const {
  if (!m_points) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  SketchDrawing::paintStroke(painter, *m_points, m_color, m_width);
  painter.restore();
}

ShapeOutlinePainter::ShapeOutlinePainter(QColor color, double width, bool ellipse,
                                         double tolerance)
    : m_color(color), m_width(width), m_ellipse(ellipse), m_tolerance(tolerance) {}

double ShapeOutlinePainter::innerRadius(QSizeF size, double tolerance) {
  return std::max(0.0, kRadius - bandOf(size, tolerance));
}

void ShapeOutlinePainter::layout(QSizeF size) {
  const QRectF box(QPointF(0, 0), size);
  const double band = bandOf(size, m_tolerance);
  m_outer = shapePath(box, m_ellipse, kRadius);
  const QRectF inner = box.adjusted(band, band, -band, -band);
  // A 40 × 10 box with tolerance 8 gets a band of 5 and no inner height. Without an inner path the
  // whole shape counts as outline. Passing the band on as the tolerance is harmless, since
  // limiting it again changes nothing.
  m_inner = inner.isEmpty() ? std::nullopt
                            : std::optional(shapePath(inner, m_ellipse, innerRadius(size, band)));
}

void ShapeOutlinePainter::paint(QPainter& painter, QSizeF size) {
  // Rebuilding the hit paths on each paint keeps them in step with the size on screen.
  layout(size);
  const QRectF box(QPointF(0, 0), size);
  // Unlike the whole sketch's painter, the stroke stays inside the element's box.
  const double inset = std::min(m_width / 2, std::min(size.width(), size.height()) / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(m_color, m_width));
  painter.setBrush(Qt::NoBrush);
  // A pen straddles its path, so moving the path in by half the width, 2 for a width of 4, puts
  // the stroke's outer edge on the box.
  painter.drawPath(shapePath(box.adjusted(inset, inset, -inset, -inset), m_ellipse, kRadius));
  painter.restore();
}

bool ShapeOutlinePainter::hitTest(QPointF position) const {
  if (!m_outer || !m_outer->contains(position)) return false;
  return !(m_inner && m_inner->contains(position));
}

bool ShapeOutlinePainter::shouldRepaint(const ShapeOutlinePainter& old) const {
  // The tolerance changes nothing visible, but it counts here because painting is what refreshes
  // the hit paths.
  return old.m_color != m_color || old.m_width != m_width || old.m_ellipse != m_ellipse ||
         old.m_tolerance != m_tolerance;
}

}  // namespace trevix
