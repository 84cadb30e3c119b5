#pragma once

// The design editor's painters of single elements, each in the element's own box: a stored
// marker stroke and the stroke being drawn (the smoothed stroke of SketchDrawing), and the outline
// of a rounded rectangle or ellipse kept wholly inside its box, with the band along its inside
// that a pointer touches (its hit paths are made by each paint and used until the next).

#include "models/rivu_sketch_element.h"

#include <QtCore/QPointF>
#include <QtCore/QSizeF>
#include <QtGui/QColor>
#include <QtGui/QPainterPath>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace trevix {

class StoredStrokePainter {
 public:
  StoredStrokePainter(std::shared_ptr<const std::vector<RivuSketchPoint>> points, QColor color,
                      double width, double tolerance);
  void paint(QPainter& painter) const;
  // Within the tolerance of the samples' polyline (not the drawn curve).
  bool hitTest(QPointF position) const;
  // False only for the identical point list with an equal colour, width and tolerance.
  bool shouldRepaint(const StoredStrokePainter& old) const;

 private:
  std::shared_ptr<const std::vector<RivuSketchPoint>> m_points;
  QColor m_color;
  double m_width;
  double m_tolerance;
};

// The stroke being drawn: its list grows in place, so it always repaints.
class LiveStrokePainter {
 public:
  LiveStrokePainter(const std::vector<RivuSketchPoint>* points, QColor color, double width);
  void paint(QPainter& painter) const;
  static bool shouldRepaint() { return true; }

 private:
  const std::vector<RivuSketchPoint>* m_points;
  QColor m_color;
  double m_width;
};

class ShapeOutlinePainter {
 public:
  ShapeOutlinePainter(QColor color, double width, bool ellipse, double tolerance);
  // Makes the hit paths for `size`, then strokes the outline inside the box.
  void paint(QPainter& painter, QSizeF size);
  // Makes the hit paths for `size` without painting.
  void layout(QSizeF size);
  // Inside the outer path and not inside the inner one; nothing before the first paint.
  bool hitTest(QPointF position) const;
  bool shouldRepaint(const ShapeOutlinePainter& old) const;
  const std::optional<QPainterPath>& outerPath() const { return m_outer; }
  const std::optional<QPainterPath>& innerPath() const { return m_inner; }
  // The inner path's corner radius for a box and tolerance (rounded rectangles).
  static double innerRadius(QSizeF size, double tolerance);

 private:
  QColor m_color;
  double m_width;
  bool m_ellipse;
  double m_tolerance;
  std::optional<QPainterPath> m_outer;
  std::optional<QPainterPath> m_inner;
};

}  // namespace trevix
