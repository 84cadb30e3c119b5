#include "base/clock.h"

#include "base/async/scheduled_resume.h"
#include "base/error.h"

#include <QtCore/QTimer>

#include <chrono>
#include <coroutine>
#include <map>
#include <stdexcept>
#include <utility>

namespace trevix {

namespace {

void requirePositive(Duration interval) {
  if (interval <= Duration::zero()) {
    throw Error("invalid_interval", "A periodic timer needs a positive interval.");
  }
}

// Qt timers count whole milliseconds; rounding up keeps a timer from firing before its due time.
std::chrono::milliseconds toQtInterval(Duration delay) {
  if (delay < Duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(delay);
}

class QtTimer final : public Timer {
 public:
  QtTimer(Duration delay, bool repeating, std::function<void()> callback)
      : m_callback(std::make_shared<std::function<void()>>(std::move(callback))) {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(!repeating);
    // The callback may destroy this Timer; the lambda keeps its own reference to the callback.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [callback = m_callback] {
      const auto keep = callback;
      (*keep)();
    });
    m_timer.start(toQtInterval(delay));
  }

  void cancel() override { m_timer.stop(); }
  bool isActive() const override { return m_timer.isActive(); }

 private:
  std::shared_ptr<std::function<void()>> m_callback;
  QTimer m_timer;
};

class SleepAwaiter {
 public:
  SleepAwaiter(Clock& clock, Duration delay) : m_clock(clock), m_delay(delay) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    m_timer = m_clock.singleShot(m_delay, m_resume.arm(waiter));
  }
  // A clock that goes away before the delay ends the sleeper (OwnerDisposed), never strands it.
  void await_resume() const { m_resume.throwIfDropped(); }

 private:
  Clock& m_clock;
  Duration m_delay;
  internal::ScheduledResume m_resume;
  std::unique_ptr<Timer> m_timer;
};

}  // namespace

QCoro::Task<void> Clock::sleep(Duration delay) {
  co_await SleepAwaiter(*this, delay);
}

Instant SystemClock::now() const {
  return Instant::systemNow();
}

std::unique_ptr<Timer> SystemClock::singleShot(Duration delay, std::function<void()> callback) {
  return std::make_unique<QtTimer>(delay, false, std::move(callback));
}

std::unique_ptr<Timer> SystemClock::periodic(Duration interval, std::function<void()> callback) {
  requirePositive(interval);
  return std::make_unique<QtTimer>(interval, true, std::move(callback));
}

namespace {

// Pending timers are keyed by (due time, sequence); a periodic timer takes a fresh sequence
// number each time it is re-armed, so it ties after timers created before that moment.
struct ManualClockState {
  struct Entry {
    std::function<void()> callback;
    Duration interval{0};  // zero for a single shot
    bool active = true;
    std::map<std::pair<Instant, std::uint64_t>, std::shared_ptr<Entry>>::iterator position;
  };
  using Queue = std::map<std::pair<Instant, std::uint64_t>, std::shared_ptr<Entry>>;

  Instant now;
  std::uint64_t nextSequence = 0;
  bool advancing = false;
  Queue queue;

  void schedule(const std::shared_ptr<Entry>& entry, Instant due) {
    entry->position = queue.emplace(std::make_pair(due, nextSequence++), entry).first;
  }

  void remove(Entry& entry) {
    if (!entry.active) return;
    entry.active = false;
    queue.erase(entry.position);
    entry.callback = nullptr;
  }
};

class ManualTimer final : public Timer {
 public:
  using State = ManualClockState;
  ManualTimer(std::weak_ptr<State> state, std::shared_ptr<State::Entry> entry)
      : m_state(std::move(state)), m_entry(std::move(entry)) {}
  ~ManualTimer() override { cancel(); }

  void cancel() override {
    if (auto state = m_state.lock()) state->remove(*m_entry);
  }
  bool isActive() const override { return m_entry->active && !m_state.expired(); }

 private:
  std::weak_ptr<State> m_state;
  std::shared_ptr<State::Entry> m_entry;
};

}  // namespace

struct ManualClock::State : ManualClockState {};

ManualClock::ManualClock(Instant start) : m_state(std::make_shared<State>()) {
  m_state->now = start;
}

ManualClock::~ManualClock() {
  // Timers that can never fire let go of their callbacks now (a sleeper then ends); a callback
  // dropped here may reach back into the state, so the queue is taken out first.
  auto queue = std::move(m_state->queue);
  m_state->queue.clear();
  for (auto& [due, entry] : queue) {
    entry->active = false;
    const auto dropped = std::move(entry->callback);
  }
}

Instant ManualClock::now() const {
  return m_state->now;
}

std::unique_ptr<Timer> ManualClock::singleShot(Duration delay, std::function<void()> callback) {
  auto entry = std::make_shared<ManualClockState::Entry>();
  entry->callback = std::move(callback);
  m_state->schedule(entry, m_state->now + std::max(delay, Duration::zero()));
  return std::make_unique<ManualTimer>(m_state, std::move(entry));
}

std::unique_ptr<Timer> ManualClock::periodic(Duration interval, std::function<void()> callback) {
  requirePositive(interval);
  auto entry = std::make_shared<ManualClockState::Entry>();
  entry->callback = std::move(callback);
  entry->interval = interval;
  m_state->schedule(entry, m_state->now + interval);
  return std::make_unique<ManualTimer>(m_state, std::move(entry));
}

void ManualClock::advance(Duration by) {
  if (by < Duration::zero()) {
    throw Error("invalid_time", "A manual clock cannot move backwards.");
  }
  setNow(m_state->now + by);
}

void ManualClock::setNow(Instant to) {
  const auto state = m_state;  // a callback may destroy this clock
  if (to < state->now) throw Error("invalid_time", "A manual clock cannot move backwards.");
  // On purpose: fired callbacks would otherwise see time jump past their own due time.
  if (state->advancing) {
    throw Error("invalid_state", "A manual clock cannot be advanced from one of its timers.");
  }
  state->advancing = true;
  try {
    while (!state->queue.empty() && state->queue.begin()->first.first <= to) {
      const auto node = state->queue.begin();
      const Instant due = node->first.first;
      const auto entry = node->second;
      state->queue.erase(node);
      state->now = due;
      std::function<void()> callback;
      if (entry->interval > Duration::zero()) {
        callback = entry->callback;  // stays armed; cancelling inside the call drops it again
        state->schedule(entry, due + entry->interval);
      } else {
        entry->active = false;
        callback = std::move(entry->callback);
      }
      callback();
    }
  } catch (...) {
    state->advancing = false;
    throw;
  }
  state->now = to;
  state->advancing = false;
}

std::size_t ManualClock::pendingTimerCount() const {
  return m_state->queue.size();
}

}  // namespace trevix
