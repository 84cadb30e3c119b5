/*
 * Paints a sketch with QPainter, either whole or one element at a time. `paint` fills the
 * background, scales the painter so that the sketch canvas covers the requested size, and hands
 * each element in paint order to `paintElement`, which picks a helper by kind. The helpers work in
 * sketch units and set the pen and brush they need, so none relies on what the previous element
 * left behind. Colours arrive resolved in a SketchColors, and text goes through SketchTextMeasure
 * or, where it must wrap, through `paintWrapped`. The editor's dotted grid is separate and works
 * in the units of the size it is given.
 */
#include "sketches/rendering/sketch_painter.h"

#include "sketches/geometry/sketch_hit_test_utils.h"
#include "sketches/rendering/sketch_drawing.h"
#include "sketches/rendering/sketch_fonts.h"
#include "sketches/rendering/sketch_text_layout.h"

#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPen>
#include <QtGui/QTextLayout>

#include <algorithm>

namespace trevix {

namespace {

constexpr double kAnnotationFill = 0.18;
constexpr double kAnnotationOutline = 0.8;
constexpr double kAnnotationTextSize = 13;
constexpr double kAnnotationLineHeight = 1.2;
constexpr double kAnnotationGlyphSize = 18;
constexpr double kSurfaceRadius = 16;
constexpr double kSurfaceFill = 0.035;
constexpr double kSurfaceOutline = 0.25;
constexpr double kSurfaceLabelSize = 12;

// Replaces the colour's alpha instead of multiplying it: a colour that was already half
// transparent comes out at exactly `opacity`.
QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

QRectF toQRect(const SketchRect& rect) {
  return QRectF(QPointF(rect.left, rect.top), QPointF(rect.right, rect.bottom));
}

// Wraps text at `wrapWidth`, which SketchTextMeasure does not do. Lines are laid out at the
// reference pixel size and the painter is scaled down: size 13 gives a scale of 0.13, and a line
// height of 1.2 gives a line box of 120, which is 15.6 sketch units once scaled.
void paintWrapped(QPainter& painter, const QString& text, double size, double lineHeight,
                  double wrapWidth, QPointF topLeft, const QColor& color) {
  const QFont font = SketchTextMeasure::font(QFont::Normal);
  const double scale = size / SketchTextMeasure::kReferencePixelSize;
  const double lineBox = lineHeight * SketchTextMeasure::kReferencePixelSize;
  const QFontMetricsF metrics(font);
  // Half of what the line box has beyond the glyphs goes above them. It turns negative, moving the
  // line up, when the font is taller than the box.
  const double lead = (lineBox - (metrics.ascent() + metrics.descent())) / 2;
  painter.save();
  painter.translate(topLeft);
  painter.scale(scale, scale);
  painter.setPen(color);
  // Runs on across paragraphs, so each paragraph starts below the last wrapped line of the one
  // before.
  double y = 0;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The layout works in unscaled font units, so the width is divided by the scale: 130 sketch
      // units at scale 0.13 are 1000 layout units.
      line.setLineWidth(wrapWidth / scale);
      line.setPosition(QPointF(0, y + lead));
      y += lineBox;
    }
    layout.endLayout();
    layout.draw(&painter, QPointF());
  }
  painter.restore();
}

void paintMarker(QPainter& painter, const RivuSketchElement& element, const SketchColors& colors) {
  SketchDrawing::paintStroke(painter, element.points, colors.foreground,
                             sketch_geometry::markerWidth(element.markerStrength),
                             {element.x, element.y});
}

void paintShape(QPainter& painter, const RivuSketchElement& element, const SketchColors& colors,
                const SketchRect& rect) {
  // The pen is centred on the edge, so half of the marker width falls outside `rect`.
  painter.setPen(QPen(colors.foreground, sketch_geometry::markerWidth(element.markerStrength)));
  painter.setBrush(Qt::NoBrush);
  if (element.kind == RivuSketchElementKind::ellipse) {
    painter.drawEllipse(toQRect(rect));
  } else {
    SketchPainter::drawRoundedRect(painter, rect, sketch_geometry::kRoundedRectangleRadius);
  }
}

void paintText(QPainter& painter, const RivuSketchElement& element, const SketchColors& colors) {
  const SketchTextLayout layout = SketchTextLayout::forElement(element);
  SketchTextMeasure::paint(painter, layout.block,
                           {element.x + layout.offset.x, element.y + layout.offset.y},
                           colors.tone(element.tone));
}

void paintIcon(QPainter& painter, const RivuSketchElement& element, const SketchColors& colors,
               const SketchRect& rect) {
  // Takes 80% of the shorter side but at least 18: a 100 × 50 box gives 40, while a 10 × 10 box
  // gives 18 and the glyph reaches beyond it.
  const double size = std::max(18.0, 0.8 * std::min(rect.width(), rect.height()));
  SketchDrawing::paintIconGlyph(painter, SketchDrawing::iconGlyph(element.iconSet, element.iconName),
                                size, toQRect(rect).center(), colors.tone(element.tone));
}

void paintAnnotation(QPainter& painter, const RivuSketchElement& element, const SketchColors& colors,
                     const SketchRect& rect) {
  painter.setBrush(withOpacity(colors.accent, kAnnotationFill));
  // A cosmetic pen ignores the painter's scale, so the outline keeps its thinness in a small
  // preview as well as in a large image.
  QPen hairline(withOpacity(colors.accent, kAnnotationOutline), 0);
  hairline.setCosmetic(true);
  painter.setPen(hairline);
  SketchPainter::drawRoundedRect(painter, rect, sketch_geometry::kRoundedRectangleRadius);
  painter.setBrush(Qt::NoBrush);
  // The note glyph's box is anchored at its top-left corner.
  SketchDrawing::paintIconGlyph(painter, SketchDrawing::annotationGlyph(), kAnnotationGlyphSize,
             QPointF(rect.left + 10 + kAnnotationGlyphSize / 2,
                     rect.top + 8 + kAnnotationGlyphSize / 2),
             colors.accent);
  painter.save();
  // The text is wrapped but never shrunk, so a long note is cut at its box. Intersecting keeps the
  // clip `paint` has already set; replacing it would let notes at the border draw outside the
  // canvas.
  painter.setClipRect(toQRect(rect), Qt::IntersectClip);
  // The 44 units are 34 on the left, past the glyph, and 10 on the right. A note 200 wide wraps at
  // 156, and one narrower than 45 wraps at 1 instead of at zero or a negative width.
  paintWrapped(painter, QString::fromStdString(element.text.empty() ? "Annotation" : element.text),
               kAnnotationTextSize, kAnnotationLineHeight, std::max(1.0, rect.width() - 44),
               QPointF(rect.left + 34, rect.top + 8), colors.foreground);
  painter.restore();
}

void paintSurface(QPainter& painter, const SketchColors& colors, const SketchRect& rect) {
  painter.setBrush(withOpacity(colors.foreground, kSurfaceFill));
  // This pen is not cosmetic, so its 2 sketch units scale with the canvas, unlike the hairline of
  // an annotation.
  painter.setPen(QPen(withOpacity(colors.foreground, kSurfaceOutline), 2));
  SketchPainter::drawRoundedRect(painter, rect, kSurfaceRadius);
  painter.setBrush(Qt::NoBrush);
  const SketchTextBlock label =
      SketchTextMeasure::measure(QStringLiteral("Surface"), kSurfaceLabelSize, 1.0);
  SketchTextMeasure::paint(painter, label, {rect.left + 10, rect.top + 10}, colors.secondary);
}

}  // namespace

// The order matters: the secondary colour is derived from the foreground just settled, so a caller
// that gives only a foreground also gets a matching secondary.
SketchColors SketchColors::forTheme(RivuSketchTheme theme, std::optional<QColor> canvas,
                                    std::optional<QColor> foreground,
                                    std::optional<QColor> secondary, std::optional<QColor> accent) {
  const bool dark = theme == RivuSketchTheme::dark;
  SketchColors colors;
  colors.canvas = canvas.value_or(dark ? QColor(Qt::black) : QColor(Qt::white));
  colors.foreground = foreground.value_or(dark ? QColor(Qt::white) : QColor(Qt::black));
  colors.secondary = secondary.value_or(withOpacity(colors.foreground, kSecondaryOpacity));
  colors.accent = accent.value_or(QColor::fromRgba(kAccent));
  return colors;
}

// Primary leaves the switch and shares the final return, which also covers a value outside the
// enumerators.
QColor SketchColors::tone(RivuSketchTone value) const {
  switch (value) {
    case RivuSketchTone::primary:
      break;
    case RivuSketchTone::secondary:
      return secondary;
    case RivuSketchTone::accent:
      return accent;
  }
  return foreground;
}

SketchPainter::SketchPainter(std::shared_ptr<const RivuSketch> sketch, RivuSketchTheme theme,
                             SketchColors colors)
    : m_sketch(std::move(sketch)), m_theme(theme), m_colors(std::move(colors)) {}

SketchPainter::SketchPainter(std::shared_ptr<const RivuSketch> sketch, RivuSketchTheme theme)
    : SketchPainter(std::move(sketch), theme, SketchColors::forTheme(theme)) {}

// Sketches are compared by pointer, so an equal sketch in a new object still repaints, and a
// sketch changed in place would go unnoticed.
bool SketchPainter::shouldRepaint(const SketchPainter& old) const {
  return old.m_sketch != m_sketch || old.m_theme != m_theme || !(old.m_colors == m_colors);
}

// The absolute size mode makes Qt read the radii as lengths and not as percentages of the
// rectangle.
void SketchPainter::drawRoundedRect(QPainter& painter, const SketchRect& rect, double radius) {
  const double fitted = sketch_geometry::fittedCornerRadius(rect, radius);
  painter.drawRoundedRect(toQRect(rect), fitted, fitted, Qt::AbsoluteSize);
}

void SketchPainter::paint(QPainter& painter, QSizeF size) const {
  // Filled before the null check and before scaling, so a painter without a sketch still shows the
  // plain canvas colour over the whole size.
  painter.fillRect(QRectF(QPointF(0, 0), size), m_colors.canvas);
  if (!m_sketch) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setClipRect(QRectF(QPointF(0, 0), size));
  // Each axis has its own factor, so a size that is not square stretches the sketch. For 1100 ×
  // 1100 both are 0.5, and an element at 200 lands at 100.
  painter.scale(size.width() / sketch_geometry::kCanvasSize,
                size.height() / sketch_geometry::kCanvasSize);
  for (const RivuSketchElement* element : SketchHitTestUtils::paintOrder(m_sketch->elements)) {
    paintElement(painter, *element, m_colors);
  }
  painter.restore();
}

// Applies no canvas scaling of its own, so the caller must have set the painter's transform. The
// pen and brush are left changed afterwards.
void SketchPainter::paintElement(QPainter& painter, const RivuSketchElement& element,
                                 const SketchColors& colors) {
  const SketchRect rect = sketch_geometry::drawnRect(element);
  switch (element.kind) {
    case RivuSketchElementKind::marker:
      paintMarker(painter, element, colors);
      break;
    case RivuSketchElementKind::roundedRectangle:
    case RivuSketchElementKind::ellipse:
      paintShape(painter, element, colors, rect);
      break;
    case RivuSketchElementKind::text:
      paintText(painter, element, colors);
      break;
    case RivuSketchElementKind::icon:
      paintIcon(painter, element, colors, rect);
      break;
    case RivuSketchElementKind::annotation:
      paintAnnotation(painter, element, colors, rect);
      break;
    case RivuSketchElementKind::surface:
      paintSurface(painter, colors, rect);
      break;
  }
}

// Starts one spacing in from the top-left and stops short of the far edges: a width of 100 gets
// columns at 32, 64 and 96, and a width or height of 32 or less gets no dots. `color` is used with
// the alpha it comes with.
void SketchGridPainter::paint(QPainter& painter, QSizeF size, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  for (double x = kSpacing; x < size.width(); x += kSpacing) {
    for (double y = kSpacing; y < size.height(); y += kSpacing) {
      painter.drawEllipse(QPointF(x, y), kDotRadius, kDotRadius);
    }
  }
  painter.restore();
}

}  // namespace trevix
