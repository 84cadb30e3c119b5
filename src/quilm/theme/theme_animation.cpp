/*
 * Tweens from the shown palette to a new one, using a clock animation whose changes drive update.
 */
#include "quilm/theme/theme_animation.h"

#include <utility>

namespace trevix {

ThemeAnimation::ThemeAnimation(FramePump& pump, Duration duration)
    : m_controller(pump), m_duration(duration), m_shown(AppThemeData::fallbackTheme()) {
  m_controller.setOnChanged([this] { update(); });
}

void ThemeAnimation::setPalette(const AppThemeDataPtr& palette) {
  if (!m_begin && !m_end) {
    m_begin = palette;
    update();
    return;
  }
  const AppThemeDataPtr& current = m_changed ? m_end : m_begin;
  if (palette == current) return;
  // Starting from the shown palette avoids a jump when a running tween is redirected.
  m_begin = m_shown;
  m_end = palette;
  m_changed = true;
  // Reset before update, or a value left at 1 would show the new end at once.
  m_controller.setValue(0.0);
  update();
  m_controller.animateTo(1.0, m_duration, AnimationCurve::linear);
}

void ThemeAnimation::update() {
  AppThemeDataPtr next;
  if (!m_changed) {
    next = tweenPalette(m_begin, nullptr, 0.0);
  } else {
    next = tweenPalette(m_begin, m_end, m_controller.value());
  }
  if (next == m_shown) return;
  m_shown = std::move(next);
  if (m_onChanged) m_onChanged();
}

}  // namespace trevix
