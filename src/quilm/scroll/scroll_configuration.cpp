/*
 * Carries a scroll behaviour down the item tree to QML. The attached object finds the nearest
 * ScrollConfiguration, copies its value and listens for its changes. Both sides compare before
 * they store, so an equal value emits no signal and bindings are not run again.
 */
#include "quilm/scroll/scroll_configuration.h"

namespace trevix {

bool ScrollBehaviorValue::interactive(double contentExtent, double viewExtent) const {
  return scrollInteractive(m_behavior, contentExtent, viewExtent);
}

bool ScrollBehaviorValue::scrollbarShown(double contentExtent, double viewExtent) const {
  // The namespace is needed: the member of the same name hides the free function.
  return trevix::scrollbarShown(m_behavior, contentExtent, viewExtent);
}

ScrollBehaviorValue ScrollBehaviorValue::withOverscrollIndicator(bool shown) const {
  ScrollBehavior next = m_behavior;
  next.overscrollIndicator = shown;
  return ScrollBehaviorValue(next);
}

ScrollBehaviorValue ScrollBehaviorValue::withScrollbars(bool shown) const {
  ScrollBehavior next = m_behavior;
  next.scrollbars = shown;
  return ScrollBehaviorValue(next);
}

// Sets both fields together; the overscroll indicator and scroll bars carry over from this value.
ScrollBehaviorValue ScrollBehaviorValue::withPhysics(bool bouncing, bool alwaysScrollable) const {
  ScrollBehavior next = m_behavior;
  next.physics = bouncing ? ScrollPhysicsKind::bouncing : ScrollPhysicsKind::clamping;
  next.alwaysScrollable = alwaysScrollable;
  return ScrollBehaviorValue(next);
}

ScrollConfigurationAttached::ScrollConfigurationAttached(QObject* attachee)
    : ScopeAttached(attachee) {
  start();
}

void ScrollConfigurationAttached::resolve() {
  auto* scope = nearestScope<ScrollConfiguration>(attachee());
  if (!scope) {
    watch(nullptr, {});
    // A default value holds the material behaviour, so a view without a scope does not keep what
    // an earlier scope gave it.
    take(ScrollBehaviorValue());
    return;
  }
  watch(scope, connect(scope, &ScrollConfiguration::behaviorChanged, this,
                       [this, scope] { take(scope->behavior()); }));
  // The signal reports later changes only, so the current value is taken here.
  take(scope->behavior());
}

void ScrollConfigurationAttached::take(const ScrollBehaviorValue& behavior) {
  if (behavior == m_behavior) return;
  m_behavior = behavior;
  Q_EMIT behaviorChanged();
}

void ScrollConfiguration::setBehavior(const ScrollBehaviorValue& behavior) {
  if (behavior == m_behavior) return;
  m_behavior = behavior;
  Q_EMIT behaviorChanged();
}

ScrollConfigurationAttached* ScrollConfiguration::qmlAttachedProperties(QObject* object) {
  return new ScrollConfigurationAttached(object);
}

}  // namespace trevix
