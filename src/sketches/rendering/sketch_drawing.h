#pragma once

// The drawing rules the painters and the design editor share: the smoothed stroke through a
// marker's samples (quadratic curves through the midpoints, bending at the samples; one sample is
// a dot of the stroke's width), the glyph of an icon element (help outline when its set and name
// name none), which catalogue icons the editor's icon chooser lists, and the next element number.

#include "models/rivu_sketch_element.h"
#include "sketches/geometry/sketch_geometry.h"

#include <QtCore/QPointF>
#include <QtGui/QPainterPath>

#include <string_view>
#include <vector>

class QColor;
class QPainter;

namespace trevix {

struct IconCatalogEntry;

struct SketchDrawing {
  // The stroke's path, each point moved by `offset`.
  static QPainterPath strokePath(const std::vector<RivuSketchPoint>& points,
                                 SketchPointF offset = {});
  // Strokes the path round-capped and round-joined; one point is a filled dot, none nothing.
  static void paintStroke(QPainter& painter, const std::vector<RivuSketchPoint>& points,
                          const QColor& color, double width, SketchPointF offset = {});
  static RivuSketchPoint sketchPoint(SketchPointF position) { return {position.x, position.y}; }
  // The number of elements plus one.
  static int designNextElementNumber(const std::vector<RivuSketchElement>& elements) {
    return static_cast<int>(elements.size()) + 1;
  }
  // The glyph of the catalogue entry of the set and name, else help outline.
  static char32_t iconGlyph(std::string_view set, std::string_view name);
  // One glyph of the icon font at `size`, centred on `center`.
  static void paintIconGlyph(QPainter& painter, char32_t glyph, double size, QPointF center,
                             const QColor& color);
  // The annotation's note glyph, looked up by name.
  static char32_t annotationGlyph();
  // Every entry of another set; of "material" only rounded variants without digits or a number
  // word at the start of the stem.
  static bool trevixRivuSketchIconIsPickerVisible(const IconCatalogEntry& entry);
};

}  // namespace trevix
