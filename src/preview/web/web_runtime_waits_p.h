#pragma once

// Waits of the web runtime adapter that a stop of the instance ends: a cancellation source that
// follows the instance's stop signal, and a future awaited as a task (for base's races).

#include "base/async/cancellation.h"
#include "base/async/future.h"
#include "preview/web/web_runtime_commands.h"

#include <qcoro/qcorotask.h>

#include <type_traits>

namespace trevix::internal {

// Cancelled once the stop signal completes (at once when it already has).
inline CancellationSource followStop(const WebRuntimeStopSignal& stop) {
  CancellationSource source;
  if (stop) stop->whenDone([source]() mutable { source.cancel(); });
  return source;
}

template <typename T>
QCoro::Task<T> awaitFuture(Future<T> future) {
  if constexpr (std::is_void_v<T>) {
    co_await future;
  } else {
    co_return co_await future;
  }
}

}  // namespace trevix::internal
