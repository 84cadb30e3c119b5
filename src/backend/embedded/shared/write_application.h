#pragma once

#include "backend/api/document_write.h"
#include "base/time.h"

#include <optional>

namespace trevix {

// How a write turns one document state into the next. The server resolves server timestamps to
// its commit time; the client's local view shows them as null until the server answers.
struct WriteContext {
  std::optional<Instant> serverTime;  // absent on the client: sentinels read as null
  bool strict = true;                 // server: an update of a missing document fails "not-found"
};

// The new state (absent = deleted). Throws BackendError "not-found" for a strict update of a
// missing document and "invalid-argument" for a misplaced sentinel.
std::optional<DocumentData> applyWrite(const std::optional<DocumentData>& before,
                                       const DocumentWrite& write, const WriteContext& context);

}  // namespace trevix
