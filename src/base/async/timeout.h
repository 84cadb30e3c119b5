#pragma once

// Waiting with a limit. The work itself is never stopped by these: when the time-out or the
// token wins, only the waiter stops waiting; the work goes on and its later result (or error)
// is dropped. Runs on the loop of the awaiting coroutine; the clock must outlive the wait.
//
// whenAll() waits for every task and then fails with the error of the first task (in argument
// order) that failed; it never abandons the others half-way.
//
// Lifetime: the waiter may stop waiting before the work ends, so the work owns everything it uses
// (or keeps a WeakGuard); its late result is dropped.

#include "base/async/cancellation.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/error.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace trevix {

// Thrown to a waiter whose time-out passed first.
class TimedOut : public Error {
 public:
  explicit TimedOut(Duration after);
  // With a message of the caller's (a complete sentence for the user).
  TimedOut(Duration after, std::string message);

  Duration duration() const { return m_after; }

 private:
  Duration m_after;
};

namespace internal {

template <typename T>
void forwardResult(const Future<T>& from, const Completer<T>& to) {
  if (from.hasError()) {
    to.tryCompleteError(from.error());
  } else if constexpr (std::is_void_v<T>) {
    to.tryComplete();
  } else {
    to.tryComplete(from.result());
  }
}

// The winner of work against an optional token and an optional time-out.
template <typename T>
QCoro::Task<T> raceImpl(Future<T> work, std::optional<CancellationToken> token, Clock* clock,
                        Duration timeout) {
  token.value_or(CancellationToken()).throwIfCancelled();
  Completer<T> outcome;
  // Copies of the completer stay with the callbacks, so a late result finds it done and is
  // dropped rather than reported as abandoned.
  work.whenDone([work, outcome] { forwardResult(work, outcome); });
  CancellationRegistration registration;
  if (token) {
    registration = token->onCancel(
        [outcome] { outcome.tryCompleteError(std::make_exception_ptr(Cancelled())); });
  }
  std::unique_ptr<Timer> timer;
  if (clock) {
    timer = clock->singleShot(timeout, [outcome, timeout] {
      outcome.tryCompleteError(std::make_exception_ptr(TimedOut(timeout)));
    });
  }
  co_return co_await outcome.future();
}

}  // namespace internal

// The work's result, or TimedOut once `timeout` has passed on `clock`.
template <typename T>
QCoro::Task<T> withTimeout(Clock& clock, Duration timeout, Future<T> work) {
  return internal::raceImpl<T>(std::move(work), std::nullopt, &clock, timeout);
}
template <typename T>
QCoro::Task<T> withTimeout(Clock& clock, Duration timeout, QCoro::Task<T> work) {
  return withTimeout<T>(clock, timeout, toFuture<T>(std::move(work)));
}

// The work's result, or Cancelled once `token` is cancelled (at once if it already is).
template <typename T>
QCoro::Task<T> race(QCoro::Task<T> work, CancellationToken token) {
  return internal::raceImpl<T>(toFuture<T>(std::move(work)), std::move(token), nullptr, {});
}
// The work's result, Cancelled or TimedOut, whichever comes first.
template <typename T>
QCoro::Task<T> race(QCoro::Task<T> work, CancellationToken token, Clock& clock, Duration timeout) {
  return internal::raceImpl<T>(toFuture<T>(std::move(work)), std::move(token), &clock, timeout);
}

namespace internal {
template <typename T>
QCoro::Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> whenAllImpl(
    std::vector<Future<T>> futures) {
  std::exception_ptr firstError;
  std::conditional_t<std::is_void_v<T>, bool, std::vector<T>> results{};
  for (const auto& future : futures) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await future;
      } else {
        results.push_back(co_await future);
      }
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
  if constexpr (!std::is_void_v<T>) co_return results;
}
}  // namespace internal

// Every result, in argument order (nothing for void tasks). The tasks run concurrently.
template <typename T>
auto whenAll(std::vector<QCoro::Task<T>> tasks) {
  std::vector<Future<T>> futures;
  futures.reserve(tasks.size());
  for (auto& task : tasks) futures.push_back(toFuture<T>(std::move(task)));
  return internal::whenAllImpl<T>(std::move(futures));
}
template <typename T>
auto whenAll(std::vector<Future<T>> futures) {
  return internal::whenAllImpl<T>(std::move(futures));
}

}  // namespace trevix
