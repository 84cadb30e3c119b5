#pragma once

// Coalesces a burst of calls into one: the latest action runs once, `delay` after the latest
// call. Owned by its user; runs on the clock's loop. Destroying the Debouncer cancels a pending
// action. The clock must outlive it.
//
// Lifetime: owned by its user, never shared; destroying it drops the pending action. It holds its
// clock by reference, so the clock outlives it.

#include "base/clock.h"

#include <functional>
#include <memory>

namespace trevix {

class Debouncer {
 public:
  Debouncer(Clock& clock, Duration delay);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Replaces any pending action and restarts the wait.
  void call(std::function<void()> action);
  // Runs the pending action now, if there is one.
  void flush();
  void cancel();
  bool isPending() const { return m_timer != nullptr; }

 private:
  void fire();

  Clock& m_clock;
  Duration m_delay;
  std::function<void()> m_action;
  std::unique_ptr<Timer> m_timer;
};

}  // namespace trevix
