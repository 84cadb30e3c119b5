#include "backend/api/realtime_database.h"

#include <utility>

namespace trevix {

QCoro::Task<void> RealtimeDatabase::remove(RealtimeReference reference) {
  co_await set(std::move(reference), BackendValue());
}

}  // namespace trevix
