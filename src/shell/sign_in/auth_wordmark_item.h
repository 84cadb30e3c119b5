#pragma once

// The wordmark's painted item (`AuthWordmarkCanvas`): the two outlines at a stack amount,
// stretched over the item's box; `aspect` is the painter's width over its height.

#include "shell/sign_in/auth_wordmark_painter.h"

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

namespace trevix {

class AuthWordmarkItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(AuthWordmarkCanvas)
  Q_PROPERTY(double stackAmount READ stackAmount WRITE setStackAmount NOTIFY stackAmountChanged)
  Q_PROPERTY(double aspect READ aspect NOTIFY stackAmountChanged)

 public:
  explicit AuthWordmarkItem(QQuickItem* parent = nullptr);

  double stackAmount() const { return m_painter.stackAmount(); }
  void setStackAmount(double amount);
  double aspect() const { return m_painter.width() / m_painter.height(); }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void stackAmountChanged();

 private:
  AuthWordmarkPainter m_outlines;
  AuthResponsiveWordmarkPainter m_painter{0};
};

}  // namespace trevix
