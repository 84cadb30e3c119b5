/*
 * Stores where the scope chain continues and signals only when that object changes.
 */
#include "quilm/scope/scope_bridge.h"

namespace trevix {

void ScopeBridge::setScopeParent(QObject* scopeParent) {
  if (m_scopeParent == scopeParent) return;
  m_scopeParent = scopeParent;
  Q_EMIT scopeParentChanged();
}

}  // namespace trevix
