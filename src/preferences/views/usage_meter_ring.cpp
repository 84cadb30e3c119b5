/*
 * Draws a ring meter in three layers: track, arc, inner circle. Setters ignore an equal value and
 * otherwise go through changed(), which schedules the repaint and notifies QML.
 */
#include "preferences/views/usage_meter_ring.h"

#include <QtGui/QPainter>

#include <algorithm>

namespace trevix {

UsageMeterRing::UsageMeterRing(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void UsageMeterRing::changed() {
  update();
  Q_EMIT lookChanged();
}

void UsageMeterRing::setFraction(double fraction) {
  // Clamped before comparing, so going from 1.2 to 1.5 repaints nothing: both are 1.
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (fraction == m_fraction) return;
  m_fraction = fraction;
  changed();
}

void UsageMeterRing::setStroke(double stroke) {
  if (stroke == m_stroke) return;
  m_stroke = stroke;
  changed();
}

void UsageMeterRing::setInnerDiameter(double diameter) {
  if (diameter == m_inner) return;
  m_inner = diameter;
  changed();
}

void UsageMeterRing::setColor(const QColor& color) {
  if (color == m_color) return;
  m_color = color;
  changed();
}

void UsageMeterRing::setTrackColor(const QColor& color) {
  if (color == m_track) return;
  m_track = color;
  changed();
}

void UsageMeterRing::setInnerColor(const QColor& color) {
  if (color == m_innerColor) return;
  m_innerColor = color;
  changed();
}

void UsageMeterRing::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
  // A stroke is centred on its path, so half its width is taken off each side: a box of 36 with
  // stroke 5 gives a ring from 2.5 to 33.5.
  const QRectF ring = box.adjusted(m_stroke / 2, m_stroke / 2, -m_stroke / 2, -m_stroke / 2);
  painter->setBrush(Qt::NoBrush);
  QPen pen(m_track, m_stroke);
  pen.setCapStyle(Qt::RoundCap);
  painter->setPen(pen);
  painter->drawEllipse(ring);
  // The round caps reach past the arc's ends, so even a tiny fraction shows as a dot; zero draws
  // none.
  if (m_fraction > 0) {
    pen.setColor(m_color);
    painter->setPen(pen);
    // From twelve o'clock, clockwise; Qt counts sixteenths of a degree, anticlockwise.
    painter->drawArc(ring, 90 * 16, -static_cast<int>(m_fraction * 360 * 16));
  }
  // Without a pen the circle is exactly m_inner wide.
  painter->setPen(Qt::NoPen);
  painter->setBrush(m_innerColor);
  const QRectF inner(box.center().x() - m_inner / 2, box.center().y() - m_inner / 2, m_inner,
                     m_inner);
  painter->drawEllipse(inner);
}

}  // namespace trevix
