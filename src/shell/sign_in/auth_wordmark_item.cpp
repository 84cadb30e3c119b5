/*
 * Holds the stack amount inside a painter object: a new amount replaces it, notifies and schedules
 * a repaint only when shouldRepaint() reports a difference from the current painter.
 */
#include "shell/sign_in/auth_wordmark_item.h"

#include <QtGui/QPainter>

namespace trevix {

AuthWordmarkItem::AuthWordmarkItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void AuthWordmarkItem::setStackAmount(double amount) {
  const AuthResponsiveWordmarkPainter next(amount);
  if (!next.shouldRepaint(m_painter)) return;
  m_painter = next;
  Q_EMIT stackAmountChanged();
  update();
}

void AuthWordmarkItem::paint(QPainter* painter) {
  m_painter.paint(*painter, size(), m_outlines);
}

}  // namespace trevix
