/*
 * Draws the pane-toggle glyph and shows it as a QML item. The item keeps its properties directly
 * in the painter struct, so a setter changes what the next paint reads, then requests a repaint
 * and signals.
 */
#include "quilm/workspace/pane_toggle_icon.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace trevix {

void PaneTogglePainter::paint(QPainter& painter, QSizeF size) const {
  const double w = size.width();
  const double h = size.height();
  const QRectF frame(QPointF(1, 2.5), QPointF(w - 1, h - 2.5));
  // At 20 by 20 the frame runs from (1, 2.5) to (19, 17.5), and the divider stands at x 7.2 for
  // left or 12.8 for right.
  const double divider = (side == PaneSide::left ? 0.36 : 0.64) * w;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (!open) {
    QPainterPath rounded;
    rounded.addRoundedRect(frame, 4, 4);
    const QRectF part =
        side == PaneSide::left
            ? QRectF(QPointF(frame.left(), frame.top()), QPointF(divider, frame.bottom()))
            : QRectF(QPointF(divider, frame.top()), QPointF(frame.right(), frame.bottom()));
    QColor tint = color;
    tint.setAlpha(72);
    // The inner save confines the clip to the tint; left active, it would cut off the outer half
    // of the frame's stroke drawn below.
    painter.save();
    painter.setClipPath(rounded);
    painter.fillRect(part, tint);
    painter.restore();
  }
  QPen pen(color, 1.25);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(frame, 4, 4);
  painter.drawLine(QPointF(divider, frame.top()), QPointF(divider, frame.bottom()));
  painter.restore();
}

PaneToggleIcon::PaneToggleIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(20, 20);
  setAntialiasing(true);
}

void PaneToggleIcon::setSide(int side) {
  const auto next = side == 1 ? PaneSide::right : PaneSide::left;
  // An unchanged side causes neither a repaint nor a signal.
  if (next == m_painter.side) return;
  m_painter.side = next;
  update();
  Q_EMIT changed();
}

void PaneToggleIcon::setOpen(bool open) {
  if (open == m_painter.open) return;
  m_painter.open = open;
  update();
  Q_EMIT changed();
}

void PaneToggleIcon::setColor(const QColor& color) {
  if (color == m_painter.color) return;
  m_painter.color = color;
  update();
  Q_EMIT changed();
}

void PaneToggleIcon::paint(QPainter* painter) {
  m_painter.paint(*painter, size());
}

}  // namespace trevix
