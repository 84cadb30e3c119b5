#pragma once

// The file-system side of cache retention: root ownership, entry discovery and inspection,
// removal, and the gates, markers and audit through which prunes and activity leases of any
// process coordinate. Everything is static and synchronous, and keeps no state between calls:
// execute() runs on a worker thread with copied inputs; the leases call the same rules from the
// event loop. The clock is only read (now()), so it must be safe to read from any thread.

#include "base/time.h"
#include "base/value.h"
#include "platform/cache/rivu_cache_family.h"
#include "platform/cache/rivu_cache_prune_summary.h"
#include "platform/cache/rivu_cache_retention_policy.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;

struct RivuCacheEntrySnapshot {
  RivuCacheFamily family = RivuCacheFamily::repositoryLaneBuilds;
  std::string path;          // absolute, below the root
  std::string relativePath;  // after the root and the following "/"
  std::int64_t bytes = 0;
  Instant lastUsedAt;
  bool isActive = false;
  bool isUnsafe = false;

  // lastUsedAt is not after now minus the minimum age.
  bool isOldEnough(Duration minimumAge, Instant now) const {
    return lastUsedAt <= now - minimumAge;
  }
};

struct CacheOperationGate {
  std::string directory;
  std::string token;
};

struct CacheControlMarker {
  Instant expiresAt;
  std::string token;
};

enum class CacheActivityState { inForce, notInForce, invalid };

struct CacheActivityInspection {
  bool isActive = false;
  bool isUnsafe = false;
};

struct CachePreparedRoot {
  std::string rootDirectory;  // canonical
  std::string rootId;
};

struct CacheDiscovery {
  std::vector<std::string> directories;
  std::int64_t rejectedCount = 0;
};

class RivuCacheRetentionWorker {
 public:
  RivuCacheRetentionWorker() = delete;

  static constexpr const char* kRootMarkerName = ".trevix-code-cache-root.json";
  static constexpr const char* kEntryMetadataName = ".trevix-code-cache-entry.json";
  static constexpr const char* kActivityFolderName = ".trevix-code-cache-active";
  static constexpr const char* kLockMarkerName = ".trevix-code-cache.lock";
  static constexpr const char* kPruneMarkerSuffix = ".trevix-code-pruning.json";
  static constexpr const char* kGateSuffix = ".trevix-code-operation-gate";
  static constexpr const char* kGateOwnerName = "owner.json";
  static constexpr const char* kProduct = "Trevix Rivu";
  static constexpr std::size_t kControlFileLimit = 16384;
  static constexpr std::chrono::seconds kGateValidity{120};
  static constexpr std::chrono::seconds kGateWait{2};
  static constexpr std::chrono::milliseconds kGateRetry{25};
  static constexpr std::chrono::seconds kPruneMarkerValidity{900};
  static constexpr std::chrono::hours kActivityMarkerHorizon{48};

  // --- Prune run ---

  // The background worker's entry point: one whole prune, its audit, and the summary's map form.
  // Never throws.
  static Value execute(const Clock& clock, std::string applicationSupportPath,
                       std::string cacheRootPath, bool isManagedDefaultRoot, Value policyMap,
                       std::string policySource);

  static CachePreparedRoot prepareCacheRoot(const Clock& clock,
                                                const std::string& cacheRootPath,
                                                bool isManagedDefaultRoot);

  // One prune run over a prepared root: where it runs and what its summary records.
  struct PruneRun {
    std::string root;
    std::string rootId;
    std::string runId;
    std::string policySource;
    Instant startedAt;
  };

  static RivuCachePruneSummary pruneOwnedFamilies(const Clock& clock,
                                                  const RivuCacheRetentionPolicy& policy,
                                                  const PruneRun& run);

  static std::vector<std::string> entryPattern(RivuCacheFamily family);
  static CacheDiscovery discoverEntryDirectories(const std::vector<std::string>& pattern,
                                                     const std::string& root);
  static RivuCacheEntrySnapshot inspectEntry(const std::string& root, const std::string& entry,
                                             RivuCacheFamily family, Instant now);
  static bool isEligibleEntry(const RivuCacheEntrySnapshot& snapshot, Instant now,
                              const RivuCacheRetentionPolicy& policy);
  // Strict weak order: earlier last use first, then relative path by UTF-16 code units.
  static bool compareLeastRecentlyUsed(const RivuCacheEntrySnapshot& a,
                                       const RivuCacheEntrySnapshot& b);
  static void deleteDirectorySafely(const std::string& root, const std::string& entry);
  static std::int64_t measureDirectoryBytes(const std::string& path);
  // Empty apart from entries named like the ownership marker.
  static bool directoryIsEmpty(const std::string& path);
  // The marker's "rootId". Throws "unsafe_cache_ownership_marker" for anything but a regular
  // file, "invalid_cache_ownership_marker" for invalid content and trevix::Error "invalid_json"
  // for undecodable JSON.
  static std::string readRootOwnershipMarker(const std::string& markerPath);
  static bool isReservedCacheControlPath(const std::string& path);

  // --- Identifiers ---

  static std::string createOpaqueIdentifier();
  static std::string createRunId(Instant startedAt);
  static std::string opaqueEntryId(const std::string& relativePath, const std::string& rootId);

  // --- Operation gate ---

  // One attempt without waiting; an expired gate is broken for the next attempt, not this one.
  // Throws when the owner file cannot be written (the half-made gate is removed first).
  static std::optional<CacheOperationGate> tryAcquireOperationGate(const Clock& clock,
                                                                       const std::string& entry,
                                                                       const std::string& purpose);
  // With `wait`, retries every 25 ms for up to 2 s (on the clock's timers).
  static QCoro::Task<std::optional<CacheOperationGate>> acquireOperationGate(
      Clock& clock, std::string entry, std::string purpose, bool wait);
  static void releaseOperationGate(const CacheOperationGate& gate);
  static void removeExpiredOperationGate(const Clock& clock, const std::string& gateDirectory);

  // --- Markers ---

  static bool claimPruneMarker(const std::string& entry, Instant now, const std::string& token);
  static void releasePruneMarker(const std::string& entry, const std::string& token);
  static bool hasActivePruneMarker(const std::string& entry, Instant now);
  static std::optional<CacheControlMarker> readControlMarker(const std::string& file);
  static CacheActivityState readActivityMarker(const std::string& file, Instant now);
  static std::optional<Instant> readEntryMetadata(const std::string& file);
  static CacheActivityInspection inspectActivityDirectory(const std::string& folder,
                                                              Instant now);

  // --- Audit ---

  static void persistAuditSummary(const std::string& applicationSupportPath,
                                  const RivuCachePruneSummary& summary);
  // Throws "unsafe_audit_file" when the file or its ".writing" name is anything but missing or a
  // regular file.
  static void writeAtomically(const std::string& text, const std::string& file);
};

}  // namespace trevix
