#pragma once

#include "base/time.h"
#include "base/value.h"
#include "platform/cache/rivu_cache_family.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// One removed cache entry as the audit shows it: never a path, only an opaque id.
struct RivuCacheRemovalRecord {
  std::string entryId;
  RivuCacheFamily family = RivuCacheFamily::agentPreviewBuilds;
  std::string reason;  // "ttl", "familyQuota" or "globalQuota"
  std::int64_t bytes = 0;
  Instant lastAccessedAt;

  Value toMap() const;
  // Throws RecordDecodeError ("invalid_record") for a missing or malformed "lastAccessedAt" or a
  // value of the wrong type.
  static RivuCacheRemovalRecord fromMap(const Value& map);

  bool operator==(const RivuCacheRemovalRecord&) const = default;
};

// What one prune run did. Immutable once built.
struct RivuCachePruneSummary {
  std::string runId;
  Instant startedAt;
  Instant completedAt;
  std::string status;        // "completed" or "failed"
  std::string policySource;  // "server" or "builtIn"
  std::int64_t totalBytesBefore = 0;
  std::int64_t totalBytesAfter = 0;
  std::int64_t knownEntryCount = 0;
  std::int64_t unsafeEntryCount = 0;
  std::int64_t activeEntryCount = 0;
  std::int64_t recentEntryCount = 0;
  std::vector<RivuCacheRemovalRecord> removedEntries;
  std::int64_t unresolvedGlobalBytes = 0;
  std::optional<std::string> failureCode;  // only in failed runs

  std::int64_t removedBytes() const;

  Value toMap() const;
  // Throws RecordDecodeError ("invalid_record"; see RivuCacheRemovalRecord::fromMap).
  static RivuCachePruneSummary fromMap(const Value& map);

  bool operator==(const RivuCachePruneSummary&) const = default;
};

}  // namespace trevix
