#pragma once

// A value between 0 and 1 that moves over time on the engine's FramePump: animated towards a
// target with a curve, repeated as a loop, or set at once. The value changes only on frames, each
// computed from the Clock's "now", so a ManualClock drives it exactly. Lives on the engine's loop;
// the pump must outlive it.

#include "base/time.h"

#include <functional>
#include <memory>

namespace trevix {

class FramePump;
class FrameTicket;

enum class AnimationCurve { linear, easeInOutCubic, easeOutCubic };

double transformCurve(AnimationCurve curve, double t);

class ClockAnimation {
 public:
  explicit ClockAnimation(FramePump& pump, double value = 0.0);
  ~ClockAnimation();
  ClockAnimation(const ClockAnimation&) = delete;
  ClockAnimation& operator=(const ClockAnimation&) = delete;

  double value() const { return m_value; }
  bool isAnimating() const { return m_mode != Mode::idle; }
  bool isRepeating() const { return m_mode == Mode::repeating; }

  // Called after every change of the value.
  void setOnChanged(std::function<void()> onChanged) { m_onChanged = std::move(onChanged); }
  // Called when an animateTo ends (true) or is interrupted by stop, set or another start (false).
  void setOnSettled(std::function<void(bool completed)> onSettled) {
    m_onSettled = std::move(onSettled);
  }

  // Stops, moves the value and notifies when it changed.
  void setValue(double value);
  // Towards `target` with `curve`; a change over the whole range takes `fullRange`, a partial
  // one proportionally less. A zero length jumps to the target (and counts as completed).
  void animateTo(double target, Duration fullRange, AnimationCurve curve = AnimationCurve::linear);
  // From the current value upwards, wrapping at 1, one lap per `period`.
  void repeat(Duration period);
  // Stops where it is.
  void stop();

 private:
  enum class Mode { idle, towards, repeating };

  void startFrames();
  void onFrame();
  void settle(bool completed);
  void changeValue(double value);

  FramePump& m_pump;
  double m_value;
  Mode m_mode = Mode::idle;
  Instant m_startedAt;
  double m_from = 0.0;
  double m_target = 0.0;
  Duration m_length{};
  AnimationCurve m_curve = AnimationCurve::linear;
  std::unique_ptr<FrameTicket> m_ticket;
  std::function<void()> m_onChanged;
  std::function<void(bool)> m_onSettled;
};

}  // namespace trevix
