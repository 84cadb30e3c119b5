#pragma once

// The component style of a subtree: the platform the components lay themselves out for (only
// `desktop` here). `ComponentStyleScope.platform` reads the nearest one (desktop without one).

#include "quilm/scope/scope_attached.h"

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

namespace trevix {

class ComponentStyleScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int platform READ platform NOTIFY platformChanged)

 public:
  explicit ComponentStyleScopeAttached(QObject* attachee);
  int platform() const { return m_platform; }

 Q_SIGNALS:
  void platformChanged();

 protected:
  void resolve() override;

 private:
  void take(int platform);
  int m_platform = 0;
};

class ComponentStyleScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(trevix::ComponentStyleScopeAttached)
  Q_PROPERTY(Platform platform READ platform WRITE setPlatform NOTIFY platformChanged)

 public:
  enum Platform { Desktop = 0 };
  Q_ENUM(Platform)

  explicit ComponentStyleScope(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  Platform platform() const { return m_platform; }
  // Dependents hear of it only when the platform differs.
  void setPlatform(Platform platform);

  static ComponentStyleScopeAttached* qmlAttachedProperties(QObject* object);

 Q_SIGNALS:
  void platformChanged();

 private:
  Platform m_platform = Desktop;
};

}  // namespace trevix
