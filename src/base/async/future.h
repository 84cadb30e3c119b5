#pragma once

// A shareable result: one Completer side completes it once, with a value or an exception, and
// any number of coroutines await the Future side (each gets a copy of the value or the rethrown
// exception). Everything runs on one event loop's thread; nothing here is thread-safe.
//
// Awaiters are resumed inline, in the order they started waiting, from inside complete(). The
// future is marked done before the first of them runs, so an awaiter may await it again, drop
// it, or try to complete it again (which throws into that awaiter) without disturbing the rest.
//
// Lifetime: the shared state lives while a Future, a Completer or a suspended awaiter refers to
// it. When the last copy of a Completer goes away without completing, the future fails with
// Error "abandoned", so that no awaiter waits forever.

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace trevix {

namespace internal {

// The non-template half of a future's state.
class FutureCore {
 public:
  bool isDone() const { return m_done; }
  const std::exception_ptr& error() const { return m_error; }

  // Runs `callback` once the future is done: at once (inline) when it already is. Callbacks must
  // not throw; one that does is logged and the others still run.
  void whenDone(std::function<void()> callback);

 protected:
  // Marks the future done and runs the callbacks registered so far. False when already done.
  bool finish(std::exception_ptr error);
  [[noreturn]] static void throwAlreadyCompleted();
  static std::exception_ptr abandonedError();
  [[noreturn]] static void throwNotDone();

 private:
  bool m_done = false;
  std::exception_ptr m_error;
  std::vector<std::function<void()>> m_callbacks;
};

template <typename T>
class FutureState : public FutureCore {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

  template <typename... Args>
  bool tryComplete(Args&&... args) {
    if (isDone()) return false;
    if constexpr (std::is_void_v<T>) {
      m_value.emplace(true);
    } else {
      m_value.emplace(std::forward<Args>(args)...);
    }
    return finish(nullptr);
  }
  bool tryCompleteError(std::exception_ptr error) {
    if (isDone()) return false;
    return finish(error ? std::move(error) : abandonedError());
  }
  void completeError(std::exception_ptr error) {
    if (!tryCompleteError(std::move(error))) throwAlreadyCompleted();
  }
  template <typename... Args>
  void complete(Args&&... args) {
    if (!tryComplete(std::forward<Args>(args)...)) throwAlreadyCompleted();
  }

  // Only when done: the value, or the error rethrown.
  const Stored& stored() const {
    if (!isDone()) throwNotDone();
    if (error()) std::rethrow_exception(error());
    return *m_value;
  }

  static void failAbandoned(FutureState& state) { state.tryCompleteError(abandonedError()); }

 private:
  std::optional<Stored> m_value;
};

template <typename T>
class FutureAwaiter {
 public:
  explicit FutureAwaiter(std::shared_ptr<FutureState<T>> state) : m_state(std::move(state)) {}

  bool await_ready() const noexcept { return m_state->isDone(); }
  void await_suspend(std::coroutine_handle<> waiter) {
    m_state->whenDone([waiter] { waiter.resume(); });
  }
  T await_resume() const {
    if constexpr (std::is_void_v<T>) {
      m_state->stored();
    } else {
      return m_state->stored();
    }
  }

 private:
  std::shared_ptr<FutureState<T>> m_state;
};

// Held by every copy of one Completer: fails the future when the last copy goes.
template <typename T>
class CompleterLink {
 public:
  explicit CompleterLink(std::shared_ptr<FutureState<T>> state) : state(std::move(state)) {}
  ~CompleterLink() { FutureState<T>::failAbandoned(*state); }
  CompleterLink(const CompleterLink&) = delete;
  CompleterLink& operator=(const CompleterLink&) = delete;

  std::shared_ptr<FutureState<T>> state;
};

}  // namespace internal

template <typename T = void>
class Future {
 public:
  // An invalid future; only assignment and isValid() may be used on it.
  Future() = default;

  static Future ready() requires std::is_void_v<T> {
    auto state = std::make_shared<internal::FutureState<T>>();
    state->tryComplete();
    return Future(std::move(state));
  }
  template <typename U = T>
  requires(!std::is_void_v<U>) static Future ready(std::type_identity_t<U> value) {
    auto state = std::make_shared<internal::FutureState<T>>();
    state->tryComplete(std::move(value));
    return Future(std::move(state));
  }
  static Future failed(std::exception_ptr error) {
    auto state = std::make_shared<internal::FutureState<T>>();
    state->tryCompleteError(std::move(error));
    return Future(std::move(state));
  }

  bool isValid() const { return m_state != nullptr; }
  bool isDone() const { return m_state->isDone(); }
  bool hasError() const { return m_state->isDone() && m_state->error() != nullptr; }
  // The error once done with one; null otherwise.
  std::exception_ptr error() const { return m_state->error(); }

  // Only once done: the value, or the error rethrown.
  decltype(auto) result() const {
    if constexpr (std::is_void_v<T>) {
      m_state->stored();
    } else {
      return static_cast<const T&>(m_state->stored());
    }
  }

  // Runs `callback` when done (inline if already done); see FutureCore::whenDone.
  void whenDone(std::function<void()> callback) const { m_state->whenDone(std::move(callback)); }

  internal::FutureAwaiter<T> operator co_await() const {
    return internal::FutureAwaiter<T>(m_state);
  }

  // Two futures are the same when they share one state.
  bool operator==(const Future& other) const { return m_state == other.m_state; }

 private:
  template <typename>
  friend class Completer;
  explicit Future(std::shared_ptr<internal::FutureState<T>> state) : m_state(std::move(state)) {}

  std::shared_ptr<internal::FutureState<T>> m_state;
};

// Copies share one future. Completing a completed future throws Error "already_completed"; the
// try... forms return false instead, for the losers of a race.
template <typename T = void>
class Completer {
 public:
  Completer()
      : m_link(std::make_shared<internal::CompleterLink<T>>(
            std::make_shared<internal::FutureState<T>>())) {}

  Future<T> future() const { return Future<T>(m_link->state); }
  bool isCompleted() const { return m_link->state->isDone(); }

  void complete() const requires std::is_void_v<T> {
    const auto state = m_link->state;
    state->complete();
  }
  template <typename U = T>
  requires(!std::is_void_v<U>) void complete(std::type_identity_t<U> value) const {
    const auto state = m_link->state;  // a waiter may drop this completer
    state->complete(std::move(value));
  }
  void completeError(std::exception_ptr error) const {
    const auto state = m_link->state;
    state->completeError(std::move(error));
  }

  bool tryComplete() const requires std::is_void_v<T> {
    const auto state = m_link->state;
    return state->tryComplete();
  }
  template <typename U = T>
  requires(!std::is_void_v<U>) bool tryComplete(std::type_identity_t<U> value) const {
    const auto state = m_link->state;
    return state->tryComplete(std::move(value));
  }
  bool tryCompleteError(std::exception_ptr error) const {
    const auto state = m_link->state;
    return state->tryCompleteError(std::move(error));
  }

 private:
  std::shared_ptr<internal::CompleterLink<T>> m_link;
};

namespace internal {
template <typename T>
QCoro::Task<void> completeFromTask(QCoro::Task<T> task, Completer<T> completer) {
  std::exception_ptr error;
  std::optional<typename FutureState<T>::Stored> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace(true);
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    completer.tryCompleteError(std::move(error));
  } else if constexpr (std::is_void_v<T>) {
    completer.tryComplete();
  } else {
    completer.tryComplete(std::move(*value));
  }
}
}  // namespace internal

// A shareable future of a task's result. The task keeps running even when every copy of the
// future is dropped.
template <typename T>
Future<T> toFuture(QCoro::Task<T> task) {
  Completer<T> completer;
  Future<T> future = completer.future();
  internal::completeFromTask<T>(std::move(task), std::move(completer));
  return future;
}

}  // namespace trevix
