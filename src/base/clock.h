#pragma once

// Every "now", timer, delay and periodic tick goes through a Clock, so that tests can drive time.
// Timers fire on the event loop of the thread that created them. A Timer cancels itself when it
// is destroyed; callbacks never run after cancel() or destruction.
//
// Lifetime: a Timer belongs to whoever asked for it; it may outlive its clock, and then never
// fires. A clock should outlive the coroutines that sleep on it; a ManualClock that goes first
// ends its sleepers (OwnerDisposed) instead of stranding them.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace trevix {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Instant now() const = 0;

  // Calls `callback` once, `delay` from now (a negative delay counts as zero). The call is never
  // made synchronously from inside singleShot().
  virtual std::unique_ptr<Timer> singleShot(Duration delay, std::function<void()> callback) = 0;

  // Calls `callback` every `interval` until cancelled. The interval must be positive.
  virtual std::unique_ptr<Timer> periodic(Duration interval, std::function<void()> callback) = 0;

  // Completes after `delay`. The clock must outlive the awaiting coroutine.
  QCoro::Task<void> sleep(Duration delay);
};

// The real clock: the system's wall time and Qt timers (precise timers; millisecond granularity).
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  std::unique_ptr<Timer> singleShot(Duration delay, std::function<void()> callback) override;
  std::unique_ptr<Timer> periodic(Duration interval, std::function<void()> callback) override;
};

// Virtual time for tests. Time moves only through advance()/setNow(), which fire every timer that
// falls due, in order of due time (ties in creation order), including timers that the fired
// callbacks create, each seeing now() equal to its own due time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000));
  ~ManualClock() override;

  Instant now() const override;
  std::unique_ptr<Timer> singleShot(Duration delay, std::function<void()> callback) override;
  std::unique_ptr<Timer> periodic(Duration interval, std::function<void()> callback) override;

  void advance(Duration by);
  void setNow(Instant to);  // must not move backwards
  std::size_t pendingTimerCount() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix
