#pragma once

// Joins concurrent requests for the same key onto one run of the work: while a run for a key is
// in flight, run() returns its future instead of starting another. The entry is dropped as soon
// as the run finishes, with a value or an error, so the next request starts afresh. Owned by its
// user; runs on one loop. A run in flight is not cancelled when the SingleFlight is destroyed;
// its awaiters still get its result.
//
// Lifetime: owned by its user; a run in flight belongs to its future's holders, not to the
// SingleFlight, and the work keeps a WeakGuard of whatever it touches.

#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

namespace trevix {

template <typename T>
class SingleFlight {
 public:
  SingleFlight() : m_runs(std::make_shared<Runs>()) {}

  // `start` is called only when no run for `key` is in flight; it returns QCoro::Task<T>.
  template <typename F>
  Future<T> run(const std::string& key, F start) {
    if (const auto it = m_runs->find(key); it != m_runs->end()) return it->second;
    Future<T> future = toFuture<T>(start());
    // Registered before the cleanup, which runs at once when the work already finished.
    m_runs->insert_or_assign(key, future);
    future.whenDone([weak = std::weak_ptr<Runs>(m_runs), key, future] {
      const auto runs = weak.lock();
      if (!runs) return;
      if (const auto it = runs->find(key); it != runs->end() && it->second == future) {
        runs->erase(it);
      }
    });
    return future;
  }

  bool isRunning(const std::string& key) const { return m_runs->count(key) != 0; }
  std::size_t runningCount() const { return m_runs->size(); }

 private:
  using Runs = std::map<std::string, Future<T>>;
  std::shared_ptr<Runs> m_runs;
};

}  // namespace trevix
