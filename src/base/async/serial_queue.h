#pragma once

// Runs asynchronous jobs strictly one after another, in the order they were added: each starts
// after the previous one has finished. A job that fails fails only its own future; the next
// job still runs. The first job of an idle queue starts after the current event, never inside
// enqueue(). Owned by its user (a store serialising its writes); runs on that loop. Jobs already
// queued keep running after the queue is destroyed, so that no accepted write is lost; they must
// guard whatever they touch.
//
// Lifetime: owned by its user; accepted jobs outlive it (see above), so each job keeps a WeakGuard
// of whatever it touches.

#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace trevix {

namespace internal {
struct SerialQueueState;

template <typename F, typename R>
QCoro::Task<void> runSerialJob(F job, Completer<R> completer) {
  co_await completeFromTask<R>(job(), std::move(completer));
}
}  // namespace internal

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // `job` returns QCoro::Task<R>; it is called when its turn comes and kept alive until it ends.
  template <typename F>
  auto enqueue(F job) {
    using R = typename std::invoke_result_t<F&>::value_type;
    Completer<R> completer;
    Future<R> future = completer.future();
    enqueueJob([job = std::move(job), completer]() mutable {
      return internal::runSerialJob<F, R>(std::move(job), std::move(completer));
    });
    return future;
  }

  // Jobs added and not yet finished, the running one included.
  std::size_t pendingCount() const;
  // Completes once every job added so far has finished.
  Future<void> whenIdle();

 private:
  void enqueueJob(std::function<QCoro::Task<void>()> job);

  std::shared_ptr<internal::SerialQueueState> m_state;
};

}  // namespace trevix
