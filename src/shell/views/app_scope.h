#pragma once

// The app layout scope in QML (`AppScope`): an item that measures the width it is given and,
// on every change of it, provides a new AppProviderImpl of that width; views below read
// `AppScope.mobile` (and `AppScope.availableWidth`) from the nearest one above them. Used by the
// main window around its launch surface and by a preview instance's embedded surface.

#include "quilm/scope/scope_attached.h"
#include "shell/navigation/app_provider.h"

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

class AppScope;

class AppScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool mobile READ mobile NOTIFY layoutChanged)
  Q_PROPERTY(double availableWidth READ availableWidth NOTIFY layoutChanged)

 public:
  explicit AppScopeAttached(QObject* attachee);
  // Without a scope above, the wide layout of a zero width is never assumed: not mobile.
  bool mobile() const;
  double availableWidth() const;

 Q_SIGNALS:
  void layoutChanged();

 protected:
  void resolve() override;

 private:
  AppScope* m_scope = nullptr;
};

class AppScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(trevix::AppScopeAttached)
  Q_PROPERTY(bool mobile READ mobile NOTIFY layoutChanged)

 public:
  explicit AppScope(QQuickItem* parent = nullptr);
  static AppScopeAttached* qmlAttachedProperties(QObject* object);

  // The provider of the last layout pass; a new one for every width.
  const std::shared_ptr<const AppProvider>& provider() const { return m_provider; }
  bool mobile() const { return m_provider->mobile(); }
  double availableWidth() const { return m_availableWidth; }

 Q_SIGNALS:
  void layoutChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  double m_availableWidth = 0;
  std::shared_ptr<const AppProvider> m_provider = std::make_shared<AppProviderImpl>(0);
};

}  // namespace trevix
