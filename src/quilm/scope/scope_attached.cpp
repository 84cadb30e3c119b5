#include "quilm/scope/scope_attached.h"

#include "quilm/scope/scope_bridge.h"

#include <QtQuick/QQuickItem>

namespace trevix {

QObject* scopeParent(const QObject* object) {
  if (const auto* bridge = qobject_cast<const ScopeBridge*>(object)) {
    if (QObject* parent = bridge->scopeParent()) return parent;
  }
  if (const auto* item = qobject_cast<const QQuickItem*>(object)) {
    if (QQuickItem* parent = item->parentItem()) return parent;
  }
  return object->parent();
}

ScopeAttached::ScopeAttached(QObject* attachee) : QObject(attachee), m_attachee(attachee) {
  if (auto* item = qobject_cast<QQuickItem*>(attachee)) {
    // An item loses its visual parent as it is destroyed, often inside its scope's destruction,
    // when a new connection to that scope would outlive it: it keeps its scope until it gets
    // another parent.
    connect(item, &QQuickItem::parentChanged, this, [this](QQuickItem* parent) {
      if (parent) resolve();
    });
  }
}

void ScopeAttached::start() {
  resolve();
}

void ScopeAttached::watch(QObject* scope, QMetaObject::Connection change) {
  QObject::disconnect(m_change);
  QObject::disconnect(m_destroyed);
  m_watched = scope;
  m_change = change;
  if (scope) {
    m_destroyed = connect(scope, &QObject::destroyed, this, [this] { resolve(); });
  }
}

}  // namespace trevix
