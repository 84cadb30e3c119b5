#pragma once

// Marks a subtree that runs its own navigator inside the window (a preview surface): sheets
// opened below it use that navigator. `AppRouteBoundary.isActive` says whether one is above.

#include "quilm/scope/scope_attached.h"

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

namespace trevix {

class AppRouteBoundaryAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool isActive READ isActive NOTIFY isActiveChanged)

 public:
  explicit AppRouteBoundaryAttached(QObject* attachee);
  bool isActive() const { return m_active; }

 Q_SIGNALS:
  void isActiveChanged();

 protected:
  void resolve() override;

 private:
  bool m_active = false;
};

class AppRouteBoundary : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(trevix::AppRouteBoundaryAttached)

 public:
  explicit AppRouteBoundary(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  static AppRouteBoundaryAttached* qmlAttachedProperties(QObject* object);
};

}  // namespace trevix
