#pragma once

// The resumption of a suspended coroutine, handed to a callback that may be dropped unrun: an
// event posted to a context that goes away, a timer whose clock goes away, a loop that ends
// first. A dropped resumption must not strand the coroutine, which would leak its frame and
// everything the frame holds (a whole server, in the worst case): when the last copy of the
// callback goes away unrun, the coroutine is resumed at once and its awaiter throws
// OwnerDisposed, so the coroutine unwinds, its frame is destroyed, and whoever awaited it learns
// that the work was abandoned. launch() drops OwnerDisposed quietly.
//
// Lifetime: the awaiter and every copy of the callback share one small state; the callback
// resumes at most once, whether it runs or is dropped.

#include <coroutine>
#include <functional>
#include <memory>

namespace trevix::internal {

class ScheduledResume {
 public:
  ScheduledResume() = default;
  // An awaiter that goes away with its frame disarms the callback: a frame destroyed otherwise is
  // never resumed.
  ~ScheduledResume();
  ScheduledResume(ScheduledResume&&) noexcept = default;
  ScheduledResume& operator=(ScheduledResume&&) = delete;
  ScheduledResume(const ScheduledResume&) = delete;
  ScheduledResume& operator=(const ScheduledResume&) = delete;

  // In await_suspend: the callback that resumes `waiter` when called, or ends it when dropped.
  std::function<void()> arm(std::coroutine_handle<> waiter);

  // In await_resume: throws OwnerDisposed when the callback was dropped without running.
  void throwIfDropped() const;

 private:
  struct State;
  struct Trigger;
  std::shared_ptr<State> m_state;
};

}  // namespace trevix::internal
