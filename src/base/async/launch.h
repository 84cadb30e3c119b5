#pragma once

// Fire-and-forget work, and the lifetime pattern of objects that own coroutines.
//
// launch() adopts a task that nobody awaits (a QCoro task starts when called, so it may already
// be running or finished). A failure goes to the given handler, or else to the debug log as
// "Trevix Rivu could not <what>: <error>"; it is never lost silently and never escapes into the
// event loop. OwnerDisposed ends a task quietly. The adopted task runs on the loop that resumes
// it and ends when it returns; dropping every reference to it does not cancel it.
//
// Owners of coroutines are held by std::shared_ptr. Each coroutine keeps a WeakGuard, never a
// strong reference, and after every co_await takes the owner back with lock() (returning quietly
// on null) or check() (throwing OwnerDisposed). An owner that has a dispose step reports it with
// `bool isDisposed() const`; the guard then also fails once the owner is disposed.
//
// Lifetime: an owner's coroutines never keep it alive: only its WeakGuard rides along, and a
// coroutine that finds the owner gone after an await ends quietly. launch() keeps nothing alive
// either; the task's frame lives until it returns.

#include "base/error.h"

#include <qcoro/qcorotask.h>

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace trevix {

// Thrown by WeakGuard::check() when the owner is gone or disposed. launch() drops it quietly.
class OwnerDisposed : public Error {
 public:
  OwnerDisposed();
};

using ErrorHandler = std::function<void(std::exception_ptr)>;

// `what` completes the sentence "Trevix Rivu could not ...", e.g. "refresh the ticket list".
void launch(QCoro::Task<void> task, std::string what);
// `onError` gets every failure but OwnerDisposed; if it throws, that goes to the debug log.
void launch(QCoro::Task<void> task, ErrorHandler onError);

// Writes "Trevix Rivu could not <what>: <the failure>" to the debug log: how work that nobody
// awaits (launched tasks, stream deliveries) reports a failure.
void logBackgroundFailure(const std::string& what, const std::exception_ptr& error);

// Starts `work()` and keeps `work` (a lambda and its captures) alive until the task ends, which
// a coroutine lambda called in place would not.
template <typename F>
requires std::invocable<F&>
void launch(F work, std::string what);

// A task that has already ended: what a callback that forwards to its owner's task gives when
// there is nothing to forward to.
QCoro::Task<void> endedTask();

template <typename Owner>
class WeakGuard {
 public:
  explicit WeakGuard(std::weak_ptr<Owner> owner) : m_owner(std::move(owner)) {}

  // The owner, or null once it is destroyed or disposed.
  std::shared_ptr<Owner> lock() const {
    auto owner = m_owner.lock();
    if constexpr (requires(const Owner& o) {
                    { o.isDisposed() } -> std::convertible_to<bool>;
                  }) {
      if (owner && owner->isDisposed()) return nullptr;
    }
    return owner;
  }
  bool isAlive() const { return lock() != nullptr; }

  // The owner, or throws OwnerDisposed.
  std::shared_ptr<Owner> check() const {
    auto owner = lock();
    if (!owner) throw OwnerDisposed();
    return owner;
  }

 private:
  std::weak_ptr<Owner> m_owner;
};

// The guard of an object held by std::shared_ptr (through enable_shared_from_this); throws
// std::bad_weak_ptr when it is not, which catches coroutines started from a constructor.
template <typename Owner>
WeakGuard<Owner> weakGuard(Owner* owner) {
  return WeakGuard<Owner>(std::static_pointer_cast<Owner>(owner->shared_from_this()));
}

// The guard of a member of an owner held by std::shared_ptr (a family of a provider, given the
// owner's weak pointer): it locks the whole owner. Throws std::bad_weak_ptr once the owner is
// gone, or before it is held.
template <typename Member>
WeakGuard<Member> memberGuard(const std::weak_ptr<void>& owner, Member* member) {
  return WeakGuard<Member>(std::shared_ptr<Member>(std::shared_ptr<void>(owner), member));
}

// Tags asynchronous results so that one started before the latest next() is recognised as stale
// and dropped. Lives on its owner's loop.
class Generation {
 public:
  using Value = std::uint64_t;

  Value current() const { return m_value; }
  // Starts a new generation; results of earlier ones become stale.
  Value next() { return ++m_value; }
  bool isCurrent(Value value) const { return value == m_value; }

 private:
  Value m_value = 0;
};

namespace internal {
template <typename F>
QCoro::Task<void> runKeepingAlive(F work) {
  co_await work();
}
}  // namespace internal

template <typename F>
requires std::invocable<F&>
void launch(F work, std::string what) {
  launch(internal::runKeepingAlive<F>(std::move(work)), std::move(what));
}

}  // namespace trevix
