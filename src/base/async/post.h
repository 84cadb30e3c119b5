#pragma once

// Work that runs after the current event: queued on the calling thread's event loop behind the
// events already pending, in the order posted. Nothing is owned beyond the posted callable,
// which is destroyed after it runs, or unrun when `context` is destroyed first.

#include <coroutine>
#include <functional>

class QObject;

namespace trevix {

void post(std::function<void()> work);
void post(QObject* context, std::function<void()> work);

// `co_await afterCurrentEvent();` resumes the coroutine from the loop, after the current event.
class AfterCurrentEvent {
 public:
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) const;
  void await_resume() const noexcept {}
};

inline AfterCurrentEvent afterCurrentEvent() {
  return {};
}

}  // namespace trevix
