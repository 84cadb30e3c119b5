/*
 * Runs one spring at a time, with the presence of a simulation marking a run in progress. A start
 * stores the time and listens to the pump; each frame then computes the position from the elapsed
 * time, so late or dropped frames don't slow the motion. Arrival and interruption both end in
 * finish.
 */
#include "quilm/motion/spring_motion.h"

#include "base/clock.h"
#include "quilm/frame/frame_pump.h"

#include <chrono>
#include <utility>

namespace trevix {

SpringMotion::SpringMotion(FramePump& pump, SpringDescription spring)
    : m_pump(pump), m_spring(spring) {}

SpringMotion::~SpringMotion() {
  // Nothing is told: the owner is going away with it.
  m_onDone = nullptr;
}

void SpringMotion::setValue(double value) {
  stop();
  changeValue(value);
}

void SpringMotion::stop() {
  if (!m_simulation) return;
  finish(false);
}

void SpringMotion::springTo(double target, double velocity,
                            std::function<void(bool completed)> onDone, bool instant) {
  // The earlier run's callback gets false here, before the new one is stored.
  stop();
  if (instant) {
    changeValue(target);
    if (onDone) onDone(true);
    return;
  }
  m_simulation.emplace(m_spring, m_value, target, velocity);
  m_startedAt = m_pump.clock().now();
  m_onDone = std::move(onDone);
  m_ticket = m_pump.listen([this] { onFrame(); });
}

void SpringMotion::onFrame() {
  if (!m_simulation) return;
  const double seconds = std::chrono::duration<double>(m_pump.clock().now() - m_startedAt).count();
  if (m_simulation->isDone(seconds)) {
    const double target = m_simulation->end();
    changeValue(target);
    finish(true);
    return;
  }
  changeValue(m_simulation->x(seconds));
}

void SpringMotion::finish(bool completed) {
  // Cleared before the callback, which then sees no animation and can start another without
  // interrupting this one again.
  m_simulation.reset();
  m_ticket.reset();
  // Taken out first: the callback may start the next run.
  auto onDone = std::exchange(m_onDone, nullptr);
  if (onDone) onDone(completed);
}

void SpringMotion::changeValue(double value) {
  if (value == m_value) return;
  m_value = value;
  if (m_onChanged) {
    // A copy, so the callback may replace itself while running.
    const auto onChanged = m_onChanged;
    onChanged();
  }
}

}  // namespace trevix
