/*
 * Reports whether an AppRouteBoundary stands above an object; the search begins at its parent, so
 * a boundary does not count itself.
 */
#include "quilm/scope/app_route_boundary.h"

namespace trevix {

AppRouteBoundaryAttached::AppRouteBoundaryAttached(QObject* attachee) : ScopeAttached(attachee) {
  // The base constructor cannot do this: resolve() is still pure virtual there.
  start();
}

void AppRouteBoundaryAttached::resolve() {
  const bool active = nearestScope<AppRouteBoundary>(attachee()) != nullptr;
  if (active == m_active) return;
  m_active = active;
  Q_EMIT isActiveChanged();
}

AppRouteBoundaryAttached* AppRouteBoundary::qmlAttachedProperties(QObject* object) {
  return new AppRouteBoundaryAttached(object);
}

}  // namespace trevix
