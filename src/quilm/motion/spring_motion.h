#pragma once

// A value that follows a damped spring on the engine's FramePump: each frame it takes the spring's
// position at the Clock's "now", so a ManualClock drives it exactly. Used where a view moves with
// a finger and then springs to rest (the modal sheet, the workspace's overlay panels). Lives on
// the engine's loop; the pump must outlive it. Callbacks may destroy nothing that owns the motion.

#include "base/time.h"
#include "quilm/motion/spring_simulation.h"

#include <functional>
#include <memory>
#include <optional>

namespace trevix {

class FramePump;
class FrameTicket;

class SpringMotion {
 public:
  explicit SpringMotion(FramePump& pump, SpringDescription spring = {});
  ~SpringMotion();
  SpringMotion(const SpringMotion&) = delete;
  SpringMotion& operator=(const SpringMotion&) = delete;

  double value() const { return m_value; }
  bool isAnimating() const { return m_simulation.has_value(); }

  // Called after every change of the value.
  void setOnChanged(std::function<void()> onChanged) { m_onChanged = std::move(onChanged); }

  // Moves the value at once; a run in progress is interrupted.
  void setValue(double value);
  // Interrupts a run where it is.
  void stop();
  // Springs from the current value to `target`, starting at `velocity` (per second). `onDone` gets
  // true when the run arrives (the value is then exactly `target`) and false when it is
  // interrupted. `instant` (reduced motion) arrives at once.
  void springTo(double target, double velocity, std::function<void(bool completed)> onDone,
                bool instant = false);

 private:
  void onFrame();
  void finish(bool completed);
  void changeValue(double value);

  FramePump& m_pump;
  SpringDescription m_spring;
  double m_value = 0.0;
  std::optional<SpringSimulation> m_simulation;
  Instant m_startedAt;
  std::unique_ptr<FrameTicket> m_ticket;
  std::function<void(bool)> m_onDone;
  std::function<void()> m_onChanged;
};

}  // namespace trevix
