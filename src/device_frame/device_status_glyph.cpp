/*
 * Draws the cellular, Wi-Fi and battery glyphs as vector shapes. A changed kind or colour emits
 * its signal and asks for a redraw; the scene graph later calls paint(), which hands the stored
 * state to the static paintGlyph(). That function needs no item, so it can draw on another painter
 * as well.
 */
#include "device_frame/device_status_glyph.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include <numbers>

namespace trevix {
namespace {

// Scales the alpha the colour already has instead of replacing it: alpha 0.5 at opacity 0.65 gives
// 0.325.
QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

void paintCellular(QPainter& painter, QSizeF size, const QColor& color) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  for (int i = 0; i < 4; ++i) {
    // The bars are 3.5, 6, 8.5 and 11 high and start at x 0, 4.6, 9.2 and 13.8; y is counted back
    // from the height, so they share the bottom edge.
    const double height = 3.5 + 2.5 * i;
    painter.drawRoundedRect(QRectF(i * 4.6, size.height() - height, 3, height), 1, 1);
  }
}

void paintWifi(QPainter& painter, QSizeF size, const QColor& color) {
  const QPointF centre(size.width() / 2, size.height());
  QPen pen(color, 2);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Angles run clockwise from the x axis (y down): from 3.85 rad over 1.72 rad opens upwards.
  constexpr double kStart = 3.85;
  // Half the sweep past the start is 3.85 + 0.86 = 4.71 rad, about 270 degrees, which centres the
  // arcs on straight up.
  constexpr double kSweep = 1.72;
  for (const double radius : {4.0, 8.0, 12.0}) {
    QPainterPath arc;
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    // QPainterPath counts degrees counter-clockwise: negate.
    arc.arcMoveTo(box, -kStart * 180 / std::numbers::pi);
    arc.arcTo(box, -kStart * 180 / std::numbers::pi, -kSweep * 180 / std::numbers::pi);
    painter.drawPath(arc);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(QPointF(centre.x(), size.height() - 1), 1.25, 1.25);
}

// Takes no size: the coordinates are fixed and reach to about 26.5 by 13, whatever the item's box.
void paintBattery(QPainter& painter, const QColor& color) {
  painter.setPen(QPen(withOpacity(color, 0.65), 1.2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(QPointF(0.5, 0.5), QPointF(23.5, 12.5)), 3, 3);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawRoundedRect(QRectF(QPointF(2.5, 2.5), QPointF(21.0, 10.5)), 1.5, 1.5);
  painter.setBrush(withOpacity(color, 0.65));
  painter.drawRoundedRect(QRectF(QPointF(24.5, 4.0), QPointF(26.5, 9.0)), 1, 1);
}

}  // namespace

DeviceStatusGlyph::DeviceStatusGlyph(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void DeviceStatusGlyph::setKind(Kind kind) {
  if (kind == m_kind) return;
  m_kind = kind;
  Q_EMIT kindChanged();
  repaint();
}

void DeviceStatusGlyph::setColor(const QColor& color) {
  if (color == m_color) return;
  m_color = color;
  Q_EMIT colorChanged();
  repaint();
}

// Counts requests, not drawings: update() only schedules one, and several before the next frame
// can end in a single paint().
void DeviceStatusGlyph::repaint() {
  ++m_repaints;
  update();
}

void DeviceStatusGlyph::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  paintGlyph(*painter, m_kind, size(), m_color);
}

void DeviceStatusGlyph::paintGlyph(QPainter& painter, Kind kind, QSizeF size, const QColor& color) {
  switch (kind) {
    case Kind::Cellular: paintCellular(painter, size, color); break;
    case Kind::Wifi: paintWifi(painter, size, color); break;
    case Kind::Battery: paintBattery(painter, color); break;
  }
}

}  // namespace trevix
