/*
 * Measures, fits and paints sketch text at one reference pixel size, scaling the results to the
 * wanted size. `measure` and `paint` must use the same font and weight, or the painted text no
 * longer matches the measured block. `forElement` builds on `measure` to choose a size and
 * position, and the default-text helpers translate between stored and edited values.
 */
#include "sketches/rendering/sketch_text_layout.h"

#include "sketches/rendering/sketch_fonts.h"

#include <QtGui/QColor>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>

#include <algorithm>

namespace trevix {

QFont SketchTextMeasure::font(int weight) {
  QFont font(SketchFonts::textFamily());
  font.setPixelSize(static_cast<int>(kReferencePixelSize));
  font.setWeight(static_cast<QFont::Weight>(weight));
  // Hinting would fit glyphs to the pixel grid of the reference size, and the advances would then
  // no longer scale evenly.
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setKerning(true);
  return font;
}

SketchTextBlock SketchTextMeasure::measure(const QString& text, double fontSize, double lineHeight,
                                           int weight) {
  SketchTextBlock block;
  block.lines = text.split(QLatin1Char('\n'));
  block.fontSize = fontSize;
  block.lineHeight = lineHeight * fontSize;
  const QFontMetricsF metrics(font(weight));
  const double scale = fontSize / kReferencePixelSize;
  for (const QString& line : block.lines) {
    block.width = std::max(block.width, metrics.horizontalAdvance(line) * scale);
  }
  block.height = block.lineHeight * static_cast<double>(block.lines.size());
  return block;
}

void SketchTextMeasure::paint(QPainter& painter, const SketchTextBlock& block, SketchPointF topLeft,
                              const QColor& color, int weight) {
  // A zero size would make the scale zero and the line box below a division by zero.
  if (block.fontSize <= 0) return;
  const QFont shaped = font(weight);
  const QFontMetricsF metrics(shaped);
  const double scale = block.fontSize / kReferencePixelSize;
  const double lineBox = block.lineHeight / scale;
  // The glyphs sit in the middle of each line box.
  const double baseline = (lineBox - (metrics.ascent() + metrics.descent())) / 2 + metrics.ascent();
  painter.save();
  painter.translate(topLeft.x, topLeft.y);
  painter.scale(scale, scale);
  painter.setFont(shaped);
  painter.setPen(color);
  for (qsizetype i = 0; i < block.lines.size(); ++i) {
    painter.drawText(QPointF(0, baseline + static_cast<double>(i) * lineBox), block.lines[i]);
  }
  painter.restore();
}

SketchTextLayout SketchTextLayout::forElement(const RivuSketchElement& element) {
  SketchTextLayout layout;
  layout.text = QString::fromStdString(element.text.empty() ? std::string("Text") : element.text);
  const double w = std::max(1.0, element.width);
  const double h = std::max(1.0, element.height);
  double size = std::clamp(h * 24 / 56, kMinimumFontSize, kMaximumFontSize);
  SketchTextBlock block = SketchTextMeasure::measure(layout.text, size);
  // Text made only of line breaks has no width, so it keeps its first size instead of dividing by
  // zero.
  if (block.width > 0 && block.height > 0) {
    const double fit = std::min(std::clamp(w / block.width, 0.0, 1.0),
                                std::clamp(h / block.height, 0.0, 1.0));
    // The minimum wins over the fit, so long text can stay larger than its box, and the vertical
    // offset is then negative.
    size = std::clamp(size * fit, kMinimumFontSize, kMaximumFontSize);
    block = SketchTextMeasure::measure(layout.text, size);
  }
  layout.fontSize = size;
  layout.offset = {0, (h - block.height) / 2};
  const double boxHeight = std::clamp(block.height + kTextBoxPadding, 0.0, h);
  layout.textBox = {0, (h - boxHeight) / 2, w, (h - boxHeight) / 2 + boxHeight};
  layout.block = std::move(block);
  return layout;
}

std::string SketchTextUtils::defaultText(RivuSketchElementKind kind) {
  return kind == RivuSketchElementKind::annotation ? "Annotation" : "Text";
}

std::string SketchTextUtils::storedValueFor(const std::string& text, RivuSketchElementKind kind) {
  return text.empty() ? defaultText(kind) : text;
}

// Compares the text alone, so a default text the user typed also opens as an empty field. Storing
// that empty field again gives the same text back.
std::string SketchTextUtils::editableValueFor(const RivuSketchElement& element) {
  return element.text == defaultText(element.kind) ? std::string() : element.text;
}

}  // namespace trevix
