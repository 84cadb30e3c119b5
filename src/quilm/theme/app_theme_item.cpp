/*
 * Carries palettes from a scope item to the views below it. A scope stores a palette and signals a
 * change; an attached object finds its nearest scope, copies that palette and repeats the signal
 * for its own view. The animated scope feeds its target into a ThemeAnimation and provides
 * whatever that shows, frame by frame.
 */
#include "quilm/theme/app_theme_item.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/theme/theme_animation.h"

#include <QtQml/QQmlEngine>

#include <chrono>

namespace trevix {

ThemeScopeItem::ThemeScopeItem(QQuickItem* parent) : QQuickItem(parent) {}

void ThemeScopeItem::providePalette(const ThemePalette& palette) {
  if (palette == m_palette) return;
  m_palette = palette;
  Q_EMIT paletteChanged();
}

AppThemeAttached::AppThemeAttached(QObject* attachee) : ScopeAttached(attachee) {
  start();
}

void AppThemeAttached::resolve() {
  auto* scope = nearestScope<ThemeScopeItem>(attachee());
  if (!scope) {
    watch(nullptr, {});
    take(ThemePalette());
    return;
  }
  watch(scope, connect(scope, &ThemeScopeItem::paletteChanged, this,
                       [this, scope] { take(scope->palette()); }));
  take(scope->palette());
}

void AppThemeAttached::take(const ThemePalette& palette) {
  if (palette == m_palette) return;
  m_palette = palette;
  Q_EMIT paletteChanged();
}

AppThemeItem::AppThemeItem(QQuickItem* parent) : ThemeScopeItem(parent) {}

AppThemeAttached* AppThemeItem::qmlAttachedProperties(QObject* object) {
  return new AppThemeAttached(object);
}

AnimatedThemeItem::AnimatedThemeItem(QQuickItem* parent) : ThemeScopeItem(parent) {}

// Defined here, where ThemeAnimation is a complete type, because the header only forward-declares
// it and unique_ptr must delete it.
AnimatedThemeItem::~AnimatedThemeItem() = default;

void AnimatedThemeItem::setTarget(const ThemePalette& target) {
  if (target == m_target) return;
  m_target = target;
  if (m_animation) m_animation->setPalette(target.data());
  Q_EMIT targetChanged();
}

void AnimatedThemeItem::setDuration(int milliseconds) {
  if (milliseconds == m_durationMs) return;
  m_durationMs = milliseconds;
  if (m_animation) m_animation->setDuration(std::chrono::milliseconds(m_durationMs));
  Q_EMIT durationChanged();
}

void AnimatedThemeItem::componentComplete() {
  QQuickItem::componentComplete();
  QQmlEngine* engine = qmlEngine(this);
  // Without an engine there is no frame pump, so no animation is made and the palette stays the
  // fallback one.
  if (!engine) return;
  m_animation = std::make_unique<ThemeAnimation>(QuilmServices::of(*engine).framePump(),
                                                 std::chrono::milliseconds(m_durationMs));
  // The callback goes in before the first palette, or that first change would not reach
  // providePalette.
  m_animation->setOnChanged([this] { providePalette(ThemePalette(m_animation->shown())); });
  m_animation->setPalette(m_target.data());
}

}  // namespace trevix
