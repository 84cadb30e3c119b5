#pragma once

// Reads the backend configuration document of the cache retention policy through the backend's
// document store, for RivuFirestoreCacheRetentionPolicySource.
//
// Lifetime: held by std::shared_ptr by the policy source; it shares ownership of the document
// store. A read keeps its own reference to the store for as long as it runs, so the reader may
// go away while a read is in flight. Runs on the engine's event loop, where the store answers.

#include "platform/cache/cache_retention_policy_source.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class DocumentStore;

class BackendCacheRetentionDocumentReader final : public CacheRetentionDocumentReader {
 public:
  explicit BackendCacheRetentionDocumentReader(std::shared_ptr<DocumentStore> documents);

  // The document's fields, or nothing when it does not exist. One read from the server, with the
  // local cache standing in when the server cannot be reached; the store's failures
  // (BackendError) propagate.
  QCoro::Task<std::optional<Value>> readDocument(std::string documentPath) override;

 private:
  std::shared_ptr<DocumentStore> m_documents;
};

}  // namespace trevix
