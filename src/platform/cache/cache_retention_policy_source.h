#pragma once

// Resolves the cache retention policy from the backend configuration document. Runs on the
// event loop of its caller; the clock and the document reader must outlive every resolve().

#include "base/backend_root.h"
#include "base/value.h"
#include "platform/cache/rivu_cache_retention_policy.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;

// One backend document read, from the server with the local cache as stand-by. Implemented by
// the backend layer. Answers the document's data, or nothing when the document is missing or has
// no data; throws for any failure.
class CacheRetentionDocumentReader {
 public:
  virtual ~CacheRetentionDocumentReader() = default;
  virtual QCoro::Task<std::optional<Value>> readDocument(std::string documentPath) = 0;
};

class CacheRetentionPolicySource {
 public:
  virtual ~CacheRetentionPolicySource() = default;
  // Never fails: anything short of a document with data yields (fallback, "builtIn").
  virtual QCoro::Task<RivuCachePolicyResolution> resolve(RivuCacheRetentionPolicy fallback) = 0;
};

class RivuFirestoreCacheRetentionPolicySource final : public CacheRetentionPolicySource {
 public:
  static inline const std::string kDocumentPath =
      std::string(kBackendRoot) + "/configuration/cacheRetention";
  static constexpr std::chrono::seconds kReadLimit{3};

  RivuFirestoreCacheRetentionPolicySource(Clock& clock,
                                          std::shared_ptr<CacheRetentionDocumentReader> reader);

  QCoro::Task<RivuCachePolicyResolution> resolve(RivuCacheRetentionPolicy fallback) override;

 private:
  Clock& m_clock;
  std::shared_ptr<CacheRetentionDocumentReader> m_reader;
};

}  // namespace trevix
