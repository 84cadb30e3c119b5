#pragma once

// What the document client and the document server exchange, whatever carries it: document
// states with the commit version that wrote them, a transaction's read preconditions, and the
// targets and updates of watches.

#include "backend/api/backend_value.h"
#include "backend/api/query.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One document state as the server holds it. The version is the commit that wrote it; for a
// missing document, the last commit before the read, so states of one path order by version.
struct StoredDocument {
  std::string path;
  std::optional<DocumentData> data;
  std::int64_t version = 0;
};

// A transaction's read: the commit fails "aborted" when the document's version moved since.
struct ReadPrecondition {
  std::string path;
  bool exists = false;
  std::int64_t version = 0;  // when it existed
};

// What a watch reports: document states to take into the cache, and for a query the paths of
// its result in order.
struct WatchUpdate {
  std::vector<StoredDocument> documents;
  std::optional<std::vector<std::string>> membership;
};

struct WatchTarget {
  std::optional<std::string> documentPath;
  std::optional<Query> query;
};

}  // namespace trevix
