#pragma once

// Runs blocking work (waiting for a file lock, hashing a large file) on Qt's global thread pool
// and resumes the awaiting coroutine on the event loop's thread. The work must own or copy all
// its inputs: the caller may be gone by the time it runs. An exception thrown by the work is
// rethrown to the awaiter.
//
// Lifetime: the work runs on a pool thread and cannot be stopped; the awaiting coroutine stays
// suspended until it ends, so whatever the coroutine touches after its co_await is guarded (see
// launch.h) or kept alive by it.

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace trevix {

namespace internal {
template <typename T>
struct BlockingOutcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};
}  // namespace internal

template <typename F>
QCoro::Task<std::invoke_result_t<F>> runBlocking(F work) {
  using T = std::invoke_result_t<F>;
  using Outcome = internal::BlockingOutcome<T>;
  auto future = QtConcurrent::run([work = std::move(work)]() mutable {
    Outcome outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        work();
      } else {
        outcome.value.emplace(work());
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  });
  Outcome outcome = co_await std::move(future);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace trevix
