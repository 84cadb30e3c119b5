#pragma once

// Continues the scope chain of the items below it at another object: content shown in the
// window's overlay (a sheet) reads the palette, text style, resolver and route boundary of the
// place it was opened from, as if it stood there. It is a focus scope: focusing it (a sheet
// taking the keyboard once shown) hands the focus on to the item below that asked for it, such as
// a field that focuses itself.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQuick/QQuickItem>

namespace trevix {

class ScopeBridge : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* scopeParent READ scopeParent WRITE setScopeParent NOTIFY scopeParentChanged)

 public:
  explicit ScopeBridge(QQuickItem* parent = nullptr) : QQuickItem(parent) {
    setFlag(ItemIsFocusScope);
  }

  QObject* scopeParent() const { return m_scopeParent; }
  // Set it before the items below are made: scopes are looked up again only when an item moves.
  void setScopeParent(QObject* scopeParent);

 Q_SIGNALS:
  void scopeParentChanged();

 private:
  QPointer<QObject> m_scopeParent;
};

}  // namespace trevix
