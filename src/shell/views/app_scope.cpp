/*
 * Carries a width change from the scope item to the attached objects that read it. The item
 * replaces its provider and emits layoutChanged(), which an attached object forwards as its own
 * once resolve() has connected it.
 */
#include "shell/views/app_scope.h"

namespace trevix {

AppScopeAttached::AppScopeAttached(QObject* attachee) : ScopeAttached(attachee) {
  start();
}

bool AppScopeAttached::mobile() const {
  return m_scope && m_scope->mobile();
}

double AppScopeAttached::availableWidth() const {
  return m_scope ? m_scope->availableWidth() : 0;
}

void AppScopeAttached::resolve() {
  AppScope* found = nearestScope<AppScope>(attachee());
  if (found == m_scope) return;
  m_scope = found;
  // Finding no scope passes an empty connection, and the getters fall back to false and 0.
  watch(found, found ? connect(found, &AppScope::layoutChanged, this,
                               &AppScopeAttached::layoutChanged)
                     : QMetaObject::Connection());
  Q_EMIT layoutChanged();
}

AppScope::AppScope(QQuickItem* parent) : QQuickItem(parent) {}

AppScopeAttached* AppScope::qmlAttachedProperties(QObject* object) {
  return new AppScopeAttached(object);
}

void AppScope::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // A move or a change of height alone keeps the provider and stays silent.
  if (newGeometry.width() == m_availableWidth) return;
  m_availableWidth = newGeometry.width();
  m_provider = std::make_shared<AppProviderImpl>(m_availableWidth);
  Q_EMIT layoutChanged();
}

}  // namespace trevix
