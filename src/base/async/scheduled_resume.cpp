#include "base/async/scheduled_resume.h"

#include "base/async/launch.h"

#include <utility>

namespace trevix::internal {

struct ScheduledResume::State {
  std::coroutine_handle<> waiter;
  bool pending = true;
  bool dropped = false;

  void resume(bool byDrop) {
    if (!pending) return;
    pending = false;
    dropped = byDrop;
    waiter.resume();
  }
};

// Shared by every copy of one callback; the last copy that goes away unrun ends the coroutine.
struct ScheduledResume::Trigger {
  explicit Trigger(std::shared_ptr<State> state) : state(std::move(state)) {}
  ~Trigger() { state->resume(true); }
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  std::shared_ptr<State> state;
};

ScheduledResume::~ScheduledResume() {
  if (m_state) m_state->pending = false;
}

std::function<void()> ScheduledResume::arm(std::coroutine_handle<> waiter) {
  m_state = std::make_shared<State>();
  m_state->waiter = waiter;
  auto trigger = std::make_shared<Trigger>(m_state);
  return [trigger] {
    // Held here: resuming may destroy the frame, and with it the awaiter's reference.
    const auto state = trigger->state;
    state->resume(false);
  };
}

void ScheduledResume::throwIfDropped() const {
  if (m_state && m_state->dropped) throw OwnerDisposed();
}

}  // namespace trevix::internal
