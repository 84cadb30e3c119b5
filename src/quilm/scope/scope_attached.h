#pragma once

// Inherited scopes in QML: a view reads the nearest scope item above it through an attached
// property (`AppTheme.palette`). The chain runs through visual parents and, where an item has
// none (the content of a popup), through its object parent, so content shown in the window's
// overlay still sees the scopes of the place that declared it. The attached object finds its
// scope again when its own item gets a new parent (not when it loses one); a reparented ancestor
// is not followed.

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>

namespace trevix {

// The next object up the scope chain, or null at the top.
QObject* scopeParent(const QObject* object);

template <class Scope>
Scope* nearestScope(const QObject* from) {
  for (QObject* object = scopeParent(from); object; object = scopeParent(object)) {
    if (auto* scope = qobject_cast<Scope*>(object)) return scope;
  }
  return nullptr;
}

class ScopeAttached : public QObject {
  Q_OBJECT

 public:
  explicit ScopeAttached(QObject* attachee);

 protected:
  QObject* attachee() const { return m_attachee; }
  // Finds the scope again (on creation, on reparenting, when the scope goes away). Subclasses call
  // watchScope() with what they found.
  virtual void resolve() = 0;
  // Keeps `change` (the scope's change connection) until the next watch, and resolves again when
  // `scope` is destroyed.
  void watch(QObject* scope, QMetaObject::Connection change);
  // Called by subclasses once constructed, so resolve() sees the finished object.
  void start();

 private:
  QObject* m_attachee;
  QPointer<QObject> m_watched;
  QMetaObject::Connection m_change;
  QMetaObject::Connection m_destroyed;
};

}  // namespace trevix
