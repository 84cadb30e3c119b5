/*
 * Removal is a write of a default value, and a conditional write fails as unimplemented unless an
 * implementation overrides it.
 */
#include "backend/api/realtime_database.h"

#include "backend/api/backend_error.h"

#include <utility>

namespace trevix {

QCoro::Task<void> RealtimeDatabase::remove(RealtimeReference reference) {
  co_await set(std::move(reference), BackendValue());
}

QCoro::Task<bool> RealtimeDatabase::compareAndSet(RealtimeReference, BackendValue, BackendValue) {
  throw backendError(backend_code::kUnimplemented,
                     "This realtime database has no conditional writes.");
  // Never reached, but it makes the function a coroutine, so the error arrives when the task is
  // awaited instead of being thrown by the call.
  co_return false;
}

}  // namespace trevix
