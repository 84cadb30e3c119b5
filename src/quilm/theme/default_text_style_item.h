#pragma once

// The default text style of a subtree: `DefaultTextStyle { style: ... }` sets it, text views read
// the nearest one with `DefaultTextStyle.style` (an empty style, the toolkit's defaults, when
// there is none) and merge their own style over it.

#include "quilm/scope/scope_attached.h"
#include "quilm/theme/text_style.h"

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

namespace trevix {

class DefaultTextStyleAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(trevix::TextStyle style READ style NOTIFY styleChanged)

 public:
  explicit DefaultTextStyleAttached(QObject* attachee);
  TextStyle style() const { return m_style; }

 Q_SIGNALS:
  void styleChanged();

 protected:
  void resolve() override;

 private:
  void take(const TextStyle& style);
  TextStyle m_style;
};

class DefaultTextStyleItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(DefaultTextStyle)
  QML_ATTACHED(trevix::DefaultTextStyleAttached)
  Q_PROPERTY(trevix::TextStyle style READ style WRITE setStyle NOTIFY styleChanged)

 public:
  explicit DefaultTextStyleItem(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  TextStyle style() const { return m_style; }
  void setStyle(const TextStyle& style);

  static DefaultTextStyleAttached* qmlAttachedProperties(QObject* object);

 Q_SIGNALS:
  void styleChanged();

 private:
  TextStyle m_style;
};

}  // namespace trevix
