/*
 * Gives each attached view the platform of its nearest component style scope and follows that
 * scope's later changes.
 */
#include "quilm/theme/component_style_scope.h"

namespace trevix {

ComponentStyleScopeAttached::ComponentStyleScopeAttached(QObject* attachee)
    : ScopeAttached(attachee) {
  start();
}

void ComponentStyleScopeAttached::resolve() {
  auto* scope = nearestScope<ComponentStyleScope>(attachee());
  if (!scope) {
    watch(nullptr, {});
    // Equals the initial m_platform of 0, so a view that never had a scope gets no signal here.
    take(ComponentStyleScope::Desktop);
    return;
  }
  watch(scope, connect(scope, &ComponentStyleScope::platformChanged, this,
                       [this, scope] { take(scope->platform()); }));
  take(scope->platform());
}

void ComponentStyleScopeAttached::take(int platform) {
  // Resolving to another scope with an equal platform stays silent too.
  if (platform == m_platform) return;
  m_platform = platform;
  Q_EMIT platformChanged();
}

void ComponentStyleScope::setPlatform(Platform platform) {
  if (platform == m_platform) return;
  m_platform = platform;
  Q_EMIT platformChanged();
}

ComponentStyleScopeAttached* ComponentStyleScope::qmlAttachedProperties(QObject* object) {
  return new ComponentStyleScopeAttached(object);
}

}  // namespace trevix
