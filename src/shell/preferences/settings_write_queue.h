#pragma once

// Runs settings writes strictly in call order, one at a time; a failed write does not hold up
// the next. Runs on the owner's loop; each task keeps the chain's link it needs.

#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace trevix {

class SettingsWriteQueue {
 public:
  template <typename R>
  QCoro::Task<R> run(std::function<QCoro::Task<R>()> action) {
    const Future<void> previous = m_tail;
    Completer<void> done;
    m_tail = done.future();
    try {
      co_await previous;
    } catch (...) {
      // Only the order matters here: the previous write's failure went to its own caller.
    }
    try {
      if constexpr (std::is_void_v<R>) {
        co_await action();
        done.complete();
        co_return;
      } else {
        R result = co_await action();
        done.complete();
        co_return result;
      }
    } catch (...) {
      done.complete();
      throw;
    }
  }

 private:
  Future<void> m_tail = Future<void>::ready();
};

}  // namespace trevix
