#pragma once

// Work that runs after the current event: queued on the calling thread's event loop behind the
// events already pending, in the order posted. Nothing is owned beyond the posted callable,
// which is destroyed after it runs, or unrun when `context` is destroyed first.
//
// Lifetime: a coroutine suspended on afterCurrentEvent() is never stranded. When its resumption
// is dropped unrun (the context, or at the end the loop, goes away first), it ends there with
// OwnerDisposed and its frame is destroyed (see scheduled_resume.h).

#include "base/async/scheduled_resume.h"

#include <coroutine>
#include <functional>

class QObject;

namespace trevix {

void post(std::function<void()> work);
void post(QObject* context, std::function<void()> work);

// For the end of a program, while the application still exists: waits (boundedly) for the
// global thread pool's work and threads to end, then runs what is queued on this thread's loop,
// calls and deferred deletions, over a few rounds (what runs may queue more). Destroyed in the
// application's teardown, a queued call's captures could post again while its queue is locked.
void finishPendingWork();

// `co_await afterCurrentEvent();` resumes the coroutine from the loop, after the current event;
// with a context, only while the context lives.
class AfterCurrentEvent {
 public:
  explicit AfterCurrentEvent(QObject* context = nullptr) : m_context(context) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter);
  void await_resume() const { m_resume.throwIfDropped(); }

 private:
  QObject* m_context;
  internal::ScheduledResume m_resume;
};

inline AfterCurrentEvent afterCurrentEvent(QObject* context = nullptr) {
  return AfterCurrentEvent(context);
}

}  // namespace trevix
