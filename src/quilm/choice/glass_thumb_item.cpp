/*
 * Paints a rounded box with a diagonal gradient and an optional thin border. The setters store a
 * new look and go through changed(), which tells bindings and schedules a repaint; paint() then
 * reads the stored values.
 */
#include "quilm/choice/glass_thumb_item.h"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>

#include <algorithm>

namespace trevix {

GlassThumbItem::GlassThumbItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void GlassThumbItem::setStartColor(const QColor& color) {
  // Returning early on an equal value, here and in the other setters, spares a signal and a
  // repaint when a binding yields the same result.
  if (m_start == color) return;
  m_start = color;
  changed();
}

void GlassThumbItem::setEndColor(const QColor& color) {
  if (m_end == color) return;
  m_end = color;
  changed();
}

void GlassThumbItem::setBorderColor(const QColor& color) {
  if (m_border == color) return;
  m_border = color;
  changed();
}

void GlassThumbItem::setRadius(double radius) {
  if (m_radius == radius) return;
  m_radius = radius;
  changed();
}

void GlassThumbItem::changed() {
  Q_EMIT lookChanged();
  update();
}

void GlassThumbItem::paint(QPainter* painter) {
  const QRectF box(0, 0, width(), height());
  if (box.isEmpty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(box.topLeft(), box.bottomRight());
  gradient.setColorAt(0, m_start);
  gradient.setColorAt(1, m_end);
  // The border is drawn inside the edge, as the track's is.
  const QRectF inner = box.adjusted(0.5, 0.5, -0.5, -0.5);
  // The radius shrinks with the half-pixel inset and stops at half the shorter side: a 44 by 38
  // box with radius 19 has an inner box of 43 by 37 and radius 18.5, fully round at its ends.
  const double radius =
      std::clamp(m_radius - 0.5, 0.0, std::min(inner.width(), inner.height()) / 2);
  painter->setBrush(gradient);
  // An unset border colour is an invalid QColor and draws no line, just like a fully transparent
  // one.
  painter->setPen(m_border.isValid() && m_border.alpha() > 0 ? QPen(m_border, 1) : Qt::NoPen);
  painter->drawRoundedRect(inner, radius, radius);
}

}  // namespace trevix
