#pragma once

// A coroutine started by a test and left running while the test drives the clock or the peers;
// finish() then waits for it with a bound.

#include "support/run_task.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace trevix::test {

template <typename T>
class PendingTask {
 public:
  explicit PendingTask(QCoro::Task<T> task) : m_state(std::make_shared<State>()) {
    m_driver = drive(std::move(task), m_state);
  }

  bool isDone() const { return m_state->done; }

  T finish(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (!spinUntil([this] { return m_state->done; }, bound)) {
      throw std::runtime_error("the task did not complete within its bound");
    }
    if (m_state->error) std::rethrow_exception(m_state->error);
    return std::move(*m_state->value);
  }

 private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  static QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      state->value.emplace(co_await std::move(task));
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }

  std::shared_ptr<State> m_state;
  QCoro::Task<void> m_driver;
};

}  // namespace trevix::test
