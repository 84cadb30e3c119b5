/*
 * Drives the loader with three animations on one pump: a repeating orbit, the completion and the
 * presence. synchronize sets their targets from the mode, and each animation reports through the
 * same callback.
 */
#include "quilm/loader/orbital_loader_motion.h"

#include <numbers>
#include <utility>

namespace trevix {

OrbitalLoaderMotion::OrbitalLoaderMotion(FramePump& pump, std::function<void()> onChanged)
    : m_orbit(pump, 0.0), m_completion(pump, 0.0), m_presence(pump, 1.0) {
  const auto changed = [onChanged = std::move(onChanged)] {
    if (onChanged) onChanged();
  };
  m_orbit.setOnChanged(changed);
  m_completion.setOnChanged(changed);
  m_presence.setOnChanged(changed);
  // The closed rings stand still once the completion has arrived (or was cut short).
  m_completion.setOnSettled([this](bool) {
    if (m_mode == OrbitalLoaderMode::complete) m_orbit.stop();
  });
}

void OrbitalLoaderMotion::synchronize(OrbitalLoaderMode mode, bool animationsDisabled) {
  // Stored before the animations are touched, because the settled callback reads it: leaving
  // complete must not stop the orbit.
  m_mode = mode;
  const double completion = mode == OrbitalLoaderMode::complete ? 1.0 : 0.0;
  const double presence = mode == OrbitalLoaderMode::stopped ? 0.0 : 1.0;
  if (animationsDisabled) {
    m_orbit.stop();
    m_completion.setValue(completion);
    m_presence.setValue(presence);
    return;
  }
  if (mode != OrbitalLoaderMode::stopped) {
    // A running orbit is kept, as a restart would make the arcs jump.
    if (!m_orbit.isRepeating()) m_orbit.repeat(kOrbitPeriod);
  } else {
    m_orbit.stop();
  }
  m_presence.animateTo(presence, kChangeDuration, AnimationCurve::easeInOutCubic);
  m_completion.animateTo(completion, kChangeDuration, AnimationCurve::easeInOutCubic);
}

// One orbit is 10 outer and 11 inner turns, whole numbers, so wrapping from 1 to 0 shows no jump.
// Sweeps grow from 234 and 117 degrees to 360.
OrbitalLoaderArcs orbitalLoaderArcs(double progress, double completion) {
  constexpr double pi = std::numbers::pi;
  return OrbitalLoaderArcs{2 * pi * progress * 10, pi * (1.3 + 0.7 * completion),
                           2 * pi * progress * 11, pi * (0.65 + 1.35 * completion)};
}

}  // namespace trevix
