#pragma once

#include "backend/api/document_write.h"
#include "base/time.h"

#include <cstddef>
#include <optional>

namespace trevix {

// How a write turns one document state into the next. The server resolves server timestamps to
// its commit time; the client's local view shows them as null until the server answers.
struct WriteContext {
  std::optional<Instant> serverTime;  // absent on the client: sentinels read as null
  bool strict = true;                 // server: an update of a missing document fails "not-found"
};

// The deepest nesting a document may have (see nestingDepth): more is refused before anything
// recursive touches the write.
inline constexpr std::size_t kMaximumDocumentDepth = 20;

// The new state (absent = deleted). Throws BackendError "not-found" for a strict update of a
// missing document, and "invalid-argument" for a misplaced sentinel or a write that would nest
// the document more than kMaximumDocumentDepth levels deep (checked first).
std::optional<DocumentData> applyWrite(const std::optional<DocumentData>& before,
                                       const DocumentWrite& write, const WriteContext& context);

}  // namespace trevix
