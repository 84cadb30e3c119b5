#pragma once

// The motion of the orbital loader: the orbit (0..1 every 28 s, repeating unless stopped), the
// completion (1 = both arcs closed into rings) and the presence of the arcs (0 = faded away),
// the last two moving over 900 ms for a full change with easeInOutCubic. Lives on the engine's
// loop; the pump must outlive it.

#include "quilm/frame/clock_animation.h"

#include <chrono>
#include <functional>

namespace trevix {

enum class OrbitalLoaderMode { working, complete, stopped };

class OrbitalLoaderMotion {
 public:
  static constexpr Duration kOrbitPeriod = std::chrono::seconds(28);
  static constexpr Duration kChangeDuration = std::chrono::milliseconds(900);

  OrbitalLoaderMotion(FramePump& pump, std::function<void()> onChanged);

  // Moves towards the look of `mode`; with animations disabled, jumps there and stands still.
  void synchronize(OrbitalLoaderMode mode, bool animationsDisabled);

  double progress() const { return m_orbit.value(); }
  double completion() const { return m_completion.value(); }
  double presence() const { return m_presence.value(); }
  bool orbiting() const { return m_orbit.isRepeating(); }

 private:
  ClockAnimation m_orbit;
  ClockAnimation m_completion;
  ClockAnimation m_presence;
  OrbitalLoaderMode m_mode = OrbitalLoaderMode::working;
};

// The two arcs of the loader's drawing, in radians, clockwise from the positive x axis.
struct OrbitalLoaderArcs {
  double outerStart = 0;
  double outerSweep = 0;
  double innerStart = 0;
  double innerSweep = 0;
};

OrbitalLoaderArcs orbitalLoaderArcs(double progress, double completion);

}  // namespace trevix
