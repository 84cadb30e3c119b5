/*
 * Passes the dark flag and its matching colour to a platform call, by default a launched Platform
 * task.
 */
#include "shell/startup/native_appearance.h"

#include "base/async/launch.h"
#include "shell/startup/platform.h"

#include <utility>

namespace trevix {

NativeAppearance::NativeAppearance(PlatformCall platform) : m_platform(std::move(platform)) {
  if (!m_platform) {
    m_platform = [](std::string color, bool dark) {
      launch(Platform::synchronizeAppearance(std::move(color), dark),
             "synchronize the window background");
    };
  }
}

void NativeAppearance::synchronize(bool dark) {
  // m_dark is empty at first, so the first call goes through even for false.
  if (m_dark == dark) return;
  m_dark = dark;
  m_platform(dark ? kDarkBackground : kLightBackground, dark);
}

}  // namespace trevix
