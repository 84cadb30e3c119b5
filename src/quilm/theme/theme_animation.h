#pragma once

// The animated palette of a theme scope: shows the palette it is given and, when given another
// palette object, moves from what it shows at that moment to the new one over the duration
// (linear). Lives on the engine's loop; the pump must outlive it.

#include "quilm/frame/clock_animation.h"
#include "quilm/theme/app_theme_data.h"

#include <functional>

namespace trevix {

class FramePump;

class ThemeAnimation {
 public:
  ThemeAnimation(FramePump& pump, Duration duration);

  // Called whenever shown() changes.
  void setOnChanged(std::function<void()> onChanged) { m_onChanged = std::move(onChanged); }
  void setDuration(Duration duration) { m_duration = duration; }

  // The first palette is shown as it is; a later one that is not the same object as the tween's
  // end (its begin before any change) starts a new animation from the palette shown now.
  void setPalette(const AppThemeDataPtr& palette);

  // The palette shown now: one object per frame while animating.
  const AppThemeDataPtr& shown() const { return m_shown; }
  bool isAnimating() const { return m_controller.isAnimating(); }

 private:
  void update();

  ClockAnimation m_controller;
  Duration m_duration;
  AppThemeDataPtr m_begin;
  AppThemeDataPtr m_end;
  bool m_changed = false;
  AppThemeDataPtr m_shown;
  std::function<void()> m_onChanged;
};

}  // namespace trevix
