/*
 * Paints one sketch into a Qt Quick item, in a light or dark theme with optional colours and
 * rounded corners. Each setter ignores an equal value; otherwise it stores it, emits changed() and
 * schedules a repaint, in which paint() builds a SketchPainter from the stored fields.
 */
#include "sketch_preview_item.h"

#include "sketch_gallery_model.h"
#include "sketches/rendering/sketch_painter.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <optional>

namespace trevix {

namespace {

// A QColor that was never set is invalid; it is passed on as absent, not as a colour to paint
// with.
std::optional<QColor> given(const QColor& color) {
  return color.isValid() ? std::optional<QColor>(color) : std::nullopt;
}

}  // namespace

SketchPreviewItem::SketchPreviewItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

QVariant SketchPreviewItem::sketch() const {
  return QVariant::fromValue(m_sketch);
}

void SketchPreviewItem::setSketch(const QVariant& sketch) {
  auto next = sketch.value<std::shared_ptr<const RivuSketch>>();
  // This compares pointers, not contents: an equal sketch in a new object repaints. A variant of
  // an unrelated type yields a null pointer and clears the sketch.
  if (next == m_sketch) return;
  m_sketch = std::move(next);
  Q_EMIT changed();
  update();
}

void SketchPreviewItem::setDark(bool dark) {
  if (dark == m_dark) return;
  m_dark = dark;
  Q_EMIT changed();
  update();
}

void SketchPreviewItem::setColor(QColor& field, const QColor& color) {
  if (field == color) return;
  field = color;
  Q_EMIT changed();
  update();
}

void SketchPreviewItem::setRadius(double radius) {
  if (radius == m_radius) return;
  m_radius = radius;
  Q_EMIT changed();
  update();
}

void SketchPreviewItem::paint(QPainter* painter) {
  const RivuSketchTheme theme = m_dark ? RivuSketchTheme::dark : RivuSketchTheme::light;
  const SketchPainter sketchPainter(
      m_sketch, theme,
      SketchColors::forTheme(theme, given(m_canvas), given(m_foreground), given(m_secondary),
                             given(m_accent)));
  const QRectF bounds = boundingRect();
  // Save and restore confine the rounded clip to this drawing.
  painter->save();
  if (m_radius > 0) {
    QPainterPath clip;
    clip.addRoundedRect(bounds, m_radius, m_radius);
    painter->setClipPath(clip);
  }
  sketchPainter.paint(*painter, bounds.size());
  painter->restore();
  ++m_paintCount;
  Q_EMIT painted();
}

}  // namespace trevix
