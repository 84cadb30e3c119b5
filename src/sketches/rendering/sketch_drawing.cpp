/*
 * Turns marker samples and icon names into painter calls and decides which catalogue icons are
 * offered. A stroke becomes one path of joined curves, while a lone sample takes a separate route
 * as a filled circle. Glyphs are looked up by name, with 0 meaning no match, and are then drawn at
 * one reference size under a scaled painter.
 */
#include "sketches/rendering/sketch_drawing.h"

#include "quilm/press/icon_catalog.h"
#include "sketches/rendering/sketch_fonts.h"
#include "sketches/rendering/sketch_text_layout.h"

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPen>

#include <algorithm>
#include <array>
#include <cctype>

namespace trevix {

namespace {

QPointF shifted(const RivuSketchPoint& point, SketchPointF offset) {
  return {point.x + offset.x, point.y + offset.y};
}

}  // namespace

QPainterPath SketchDrawing::strokePath(const std::vector<RivuSketchPoint>& points,
                                       SketchPointF offset) {
  QPainterPath path;
  if (points.empty()) return path;
  path.moveTo(shifted(points.front(), offset));
  for (std::size_t i = 1; i < points.size(); ++i) {
    const QPointF control = shifted(points[i - 1], offset);
    const QPointF next = shifted(points[i], offset);
    // Samples (0,0), (10,0), (10,10) give a curve to (5,0), then one bending at (10,0) to (10,5).
    // The first has its control on its own start and is therefore straight.
    path.quadTo(control, (control + next) / 2);
  }
  // The last curve ends at a midpoint, so this line carries the stroke on to the final sample.
  if (points.size() > 1) path.lineTo(shifted(points.back(), offset));
  return path;
}

// Leaves its pen and brush set on the painter; callers that need the old ones save and restore
// around it.
void SketchDrawing::paintStroke(QPainter& painter, const std::vector<RivuSketchPoint>& points,
                                const QColor& color, double width, SketchPointF offset) {
  if (points.empty()) return;
  if (points.size() == 1) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(shifted(points.front(), offset), width / 2, width / 2);
    return;
  }
  QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(strokePath(points, offset));
}

char32_t SketchDrawing::iconGlyph(std::string_view set, std::string_view name) {
  if (set == "material") {
    // The qualifier is needed: unqualified, the name would find this two-parameter member and hide
    // the catalogue's function.
    if (const char32_t glyph = trevix::iconGlyph(name)) return glyph;
  }
  return trevix::iconGlyph("help_outline");
}

void SketchDrawing::paintIconGlyph(QPainter& painter, char32_t glyph, double size, QPointF center,
                                   const QColor& color) {
  QFont font(SketchFonts::iconFamily());
  font.setPixelSize(static_cast<int>(SketchTextMeasure::kReferencePixelSize));
  font.setHintingPreference(QFont::PreferNoHinting);
  const QString text = QString::fromUcs4(&glyph, 1);
  const QFontMetricsF metrics(font);
  // Pixel sizes of a QFont are whole numbers, so the painter's scale, not the font, carries a
  // fractional size.
  const double scale = size / SketchTextMeasure::kReferencePixelSize;
  painter.save();
  painter.translate(center);
  painter.scale(scale, scale);
  painter.setFont(font);
  painter.setPen(color);
  // The y given is the baseline. With ascent 80 and descent 20 it lies at 30, so the line spans
  // -50 to 50 around the centre.
  painter.drawText(QPointF(-metrics.horizontalAdvance(text) / 2,
                           (metrics.ascent() - metrics.descent()) / 2),
                   text);
  painter.restore();
}

char32_t SketchDrawing::annotationGlyph() {
  const char32_t glyph = trevix::iconGlyph("sticky_note_2");
  return glyph ? glyph : trevix::iconGlyph("note");
}

bool SketchDrawing::trevixRivuSketchIconIsPickerVisible(const IconCatalogEntry& entry) {
  static constexpr std::array<std::string_view, 29> kNumberWords = {
      "zero",    "one",      "two",      "three",     "four",      "five",     "six",
      "seven",   "eight",    "nine",     "ten",       "eleven",    "twelve",   "thirteen",
      "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen",  "nineteen", "twenty",
      "thirty",  "forty",    "fifty",    "sixty",     "seventy",   "eighty",   "ninety",
      "onetwothree"};
  if (entry.set != "material") return true;
  const std::string_view name = entry.name;
  constexpr std::string_view kRounded = "_rounded";
  if (!name.ends_with(kRounded)) return false;
  // The cast matters because std::isdigit is undefined for negative char values other than EOF.
  if (std::any_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  const std::string_view stem = name.substr(0, name.size() - kRounded.size());
  // A word counts only when it is the whole stem or ends at an underscore: "ten_k" is dropped,
  // while "tent" stays. The size check comes before the index, so the character read exists.
  return std::none_of(kNumberWords.begin(), kNumberWords.end(), [stem](std::string_view word) {
    return stem == word || (stem.starts_with(word) && stem.size() > word.size() &&
                            stem[word.size()] == '_');
  });
}

}  // namespace trevix
