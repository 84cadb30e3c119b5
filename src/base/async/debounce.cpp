#include "base/async/debounce.h"

#include <utility>

namespace trevix {

Debouncer::Debouncer(Clock& clock, Duration delay) : m_clock(clock), m_delay(delay) {}

Debouncer::~Debouncer() = default;

void Debouncer::call(std::function<void()> action) {
  m_action = std::move(action);
  m_timer = m_clock.singleShot(m_delay, [this] { fire(); });
}

void Debouncer::flush() {
  if (m_timer) fire();
}

void Debouncer::cancel() {
  m_timer.reset();
  m_action = nullptr;
}

void Debouncer::fire() {
  // Taken out first: the action may call again or destroy this Debouncer.
  auto action = std::move(m_action);
  m_action = nullptr;
  auto timer = std::move(m_timer);
  action();
}

}  // namespace trevix
