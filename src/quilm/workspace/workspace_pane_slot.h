#pragma once

// The width of a docked pane's slot: it moves to each new target over the layout pass's
// animation time with an ease-out cubic curve, or jumps there when that time is zero (a window
// resize, reduced motion). Frames come from the engine's FramePump, so a ManualClock drives it.
// Lives on the engine's loop; the pump must outlive it.

#include "base/time.h"
#include "quilm/frame/clock_animation.h"

#include <functional>

namespace trevix {

class FramePump;

class WorkspacePaneSlot {
 public:
  explicit WorkspacePaneSlot(FramePump& pump);

  double width() const;
  double target() const { return m_to; }
  bool isAnimating() const { return m_progress.isAnimating(); }
  // Called after every change of the width.
  void setOnChanged(std::function<void()> onChanged) { m_onChanged = std::move(onChanged); }

  // A new target restarts the motion from the width shown now; the same target keeps it going.
  void moveTo(double target, Duration duration);

 private:
  ClockAnimation m_progress;
  double m_from = 0.0;
  double m_to = 0.0;
  std::function<void()> m_onChanged;
};

}  // namespace trevix
