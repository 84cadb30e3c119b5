/*
 * Moves one number over time, working it out afresh on each frame from the start instant instead
 * of adding up steps, so a late frame causes no drift. animateTo and repeat store the start state
 * and take a pump ticket; onFrame turns the elapsed time into a value and hands it to changeValue,
 * which notifies only on a real change.
 */
#include "quilm/frame/clock_animation.h"

#include "base/clock.h"
#include "quilm/frame/frame_pump.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace trevix {

double transformCurve(AnimationCurve curve, double t) {
  t = std::clamp(t, 0.0, 1.0);
  switch (curve) {
    case AnimationCurve::linear:
      return t;
    case AnimationCurve::easeOutCubic:
      return 1.0 - (1.0 - t) * (1.0 - t) * (1.0 - t);
    case AnimationCurve::easeInOutCubic:
      // The cubic Bezier (0.645, 0.045), (0.355, 1) solved for x = t.
      {
        constexpr double x1 = 0.645, y1 = 0.045, x2 = 0.355, y2 = 1.0;
        const auto bezier = [](double a, double b, double m) {
          return 3 * a * (1 - m) * (1 - m) * m + 3 * b * (1 - m) * m * m + m * m * m;
        };
        // Bisection works because x grows with the curve parameter; 60 halvings bring the interval
        // down to about the precision of a double. For t = 0.5 the parameter is 0.5, and the
        // result is about 0.517.
        double low = 0.0, high = 1.0;
        for (int i = 0; i < 60; ++i) {
          const double middle = (low + high) / 2;
          if (bezier(x1, x2, middle) < t) {
            low = middle;
          } else {
            high = middle;
          }
        }
        return bezier(y1, y2, (low + high) / 2);
      }
  }
  return t;
}

ClockAnimation::ClockAnimation(FramePump& pump, double value) : m_pump(pump), m_value(value) {}

ClockAnimation::~ClockAnimation() = default;

void ClockAnimation::setValue(double value) {
  stop();
  changeValue(value);
}

void ClockAnimation::animateTo(double target, Duration fullRange, AnimationCurve curve) {
  if (m_mode == Mode::towards) settle(false);
  m_mode = Mode::idle;
  const double distance = std::abs(target - m_value);
  // A move from 0.5 to 0.75 with a fullRange of 200 ms takes 50 ms; distances above 1 still take
  // only fullRange.
  const auto length = Duration(static_cast<Duration::rep>(
      std::llround(static_cast<double>(fullRange.count()) * std::min(distance, 1.0))));
  if (length <= Duration::zero()) {
    m_ticket.reset();
    changeValue(target);
    settle(true);
    return;
  }
  m_mode = Mode::towards;
  m_from = m_value;
  m_target = target;
  m_length = length;
  m_curve = curve;
  m_startedAt = m_pump.clock().now();
  startFrames();
}

// The period must be above zero, as onFrame divides by it.
void ClockAnimation::repeat(Duration period) {
  if (m_mode == Mode::towards) settle(false);
  m_mode = Mode::repeating;
  m_from = m_value;
  m_length = period;
  m_startedAt = m_pump.clock().now();
  startFrames();
}

void ClockAnimation::stop() {
  const bool wasTowards = m_mode == Mode::towards;
  m_mode = Mode::idle;
  m_ticket.reset();
  if (wasTowards) settle(false);
}

void ClockAnimation::startFrames() {
  // A restart keeps the ticket it already has, so one animation never listens twice.
  if (!m_ticket) m_ticket = m_pump.listen([this] { onFrame(); });
}

void ClockAnimation::onFrame() {
  const Duration elapsed = m_pump.clock().now() - m_startedAt;
  const double progress =
      static_cast<double>(elapsed.count()) / static_cast<double>(m_length.count());
  if (m_mode == Mode::repeating) {
    // Starting at 0.75, half a period later the sum is 1.25 and the value 0.25.
    changeValue(std::fmod(m_from + progress, 1.0));
    return;
  }
  if (m_mode != Mode::towards) return;
  if (progress >= 1.0) {
    // Idle before the callbacks, and settle comes last, so onSettled can start the next animation
    // without it being undone here.
    m_mode = Mode::idle;
    m_ticket.reset();
    changeValue(m_target);
    settle(true);
    return;
  }
  changeValue(m_from + (m_target - m_from) * transformCurve(m_curve, progress));
}

void ClockAnimation::settle(bool completed) {
  if (m_onSettled) {
    // The copy keeps the running function alive if it replaces the callback itself.
    const auto onSettled = m_onSettled;
    onSettled(completed);
  }
}

void ClockAnimation::changeValue(double value) {
  if (value == m_value) return;
  m_value = value;
  if (m_onChanged) {
    const auto onChanged = m_onChanged;
    onChanged();
  }
}

}  // namespace trevix
