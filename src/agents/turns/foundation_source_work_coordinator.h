#pragma once

// The host-wide ledger of source work on this machine: ticket runs, the Main Chat change lane and
// exclusive maintenance each reserve a named slot before they touch repositories and give it back
// when done. It bounds the number of concurrent source workers and lets a waiter learn when a
// slot was given back.
//
// Lifetime: one per agent host coordinator, which owns it and shares it with its schedulers.
// Runs on the engine's event loop; every decision is synchronous, so two users never both pass
// the capacity check for the last slot. When it goes, a waiter still holding the release signal
// sees the future fail as abandoned.

#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

class FoundationSourceWorkCoordinator {
 public:
  static constexpr std::size_t kDefaultCapacity = 10;

  // Reserves `owner` (trimmed) when it holds nothing yet and a slot is free. Never waits. An
  // owner that is blank after trimming throws RivuArgumentError on "owner".
  bool tryReserve(std::string_view owner);
  // Gives back the reservation of `owner` (trimmed), waking every waiter of the release signal.
  // A name that holds nothing changes nothing. Never fails.
  void release(std::string_view owner) noexcept;
  // The names holding a reservation, in the order they reserved.
  const std::vector<std::string>& owners() const { return m_owners; }

  // The held names joined with ", " in the order they reserved; absent when none is held.
  std::optional<std::string> owner() const;

  // Waits for a reservation of `owner`, runs `action` and gives the reservation back whatever
  // the outcome. A blank owner throws RivuArgumentError before anything runs. The caller keeps
  // the coordinator alive until the task ends.
  template <typename T>
  QCoro::Task<T> runExclusive(std::string owner, std::function<QCoro::Task<T>()> action);

  // The most owners at once; kDefaultCapacity while unset. Lowering it below the current number
  // of owners evicts nobody: new reservations are refused until enough have released.
  std::optional<std::size_t> capacity() const { return m_capacity; }
  // A change wakes the waiters, who try again.
  void setCapacity(std::optional<std::size_t> capacity);

  // Calls `retry` once, at the next release or change of capacity: how a pass that tryReserve
  // refused comes back when a slot may be free, with nothing else to wake it. One pending retry
  // per `waiter` (a newer one replaces it). `retry` runs inside that release: it only schedules
  // (posts) its pass, must not throw, and holds its owner weakly.
  void retryOnRelease(std::string waiter, std::function<void()> retry);

  // What a waiter for a slot awaits: completed by the next release of a held name. Present
  // whenever a name is held (each release completes it and makes a fresh one while names remain),
  // absent when none is.
  std::optional<Future<>> releaseSignal() const;

 private:
  // The release signal, made when there is none.
  Future<> nextChange();
  // Wakes every waiter: the release signal's and the pending retries.
  void wake() noexcept;

  std::vector<std::string> m_owners;
  std::optional<std::size_t> m_capacity;
  std::optional<Completer<>> m_releaseSignal;
  std::vector<std::pair<std::string, std::function<void()>>> m_retries;
};

template <typename T>
QCoro::Task<T> FoundationSourceWorkCoordinator::runExclusive(
    std::string owner, std::function<QCoro::Task<T>()> action) {
  while (!tryReserve(owner)) {
    // A held reservation always has a release signal (the owner itself, or another one that
    // fills the capacity): waiting on it never spins.
    // Present whenever a reservation is held; with nothing held (a capacity of zero) the wait
    // ends at the next change of capacity.
    Future<> released = nextChange();
    co_await released;
  }
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await action();
    } catch (...) {
      failure = std::current_exception();
    }
    release(owner);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await action());
    } catch (...) {
      failure = std::current_exception();
    }
    release(owner);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace trevix
