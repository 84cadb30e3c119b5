#pragma once

// Runs a coroutine to completion on the test's event loop, bounded so that a hung task fails the
// test instead of hanging the run. Use only in tests: it spins a nested event loop.

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace trevix::test {

namespace internal {
template <typename T>
struct RunState {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  QEventLoop* loop = nullptr;
};

// Takes everything by value: the frame may outlive runTask when the bound expires.
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->result.emplace(true);
    } else {
      state->result.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  if (state->loop) state->loop->quit();
}
}  // namespace internal

class TaskTimedOut : public std::runtime_error {
 public:
  TaskTimedOut() : std::runtime_error("the task did not complete within its bound") {}
};

template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto state = std::make_shared<internal::RunState<T>>();
  QEventLoop loop;
  auto driver = internal::drive<T>(std::move(task), state);
  if (!state->done) {
    state->loop = &loop;
    QTimer::singleShot(bound, &loop, [&loop] { loop.exit(1); });
    loop.exec();
    state->loop = nullptr;
  }
  if (!state->done) throw TaskTimedOut();
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->result);
}

// Processes pending events until `condition` holds or the bound expires; returns the condition
// as last seen: a condition seen holding counts even if it no longer holds a moment later.
template <typename Predicate>
bool spinUntil(Predicate condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.start(bound);
  // The condition may change off this thread with no event here: a tick wakes the loop. (With
  // a time limit, processEvents ignores WaitForMoreEvents and spins, starving parallel tests.)
  QTimer tick;
  tick.start(std::chrono::milliseconds(2));
  bool held = condition();
  while (!held && deadline.isActive()) {
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    held = condition();
  }
  return held;
}

}  // namespace trevix::test
