#pragma once

// Resolves the retention policy and runs one prune on a worker thread with copies of its inputs.
// Lives on the event loop of its owner and is held by std::shared_ptr; a prune in progress keeps
// the service alive until it ends. The clock must outlive the service and be safe to read from
// the worker thread.

#include "platform/cache/cache_locations.h"
#include "platform/cache/rivu_cache_prune_summary.h"
#include "platform/cache/rivu_cache_retention_policy.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace trevix {

class Clock;
class CacheRetentionDocumentReader;
class CacheRetentionPolicySource;

class RivuCacheRetentionService : public std::enable_shared_from_this<RivuCacheRetentionService> {
 public:
  RivuCacheRetentionService(Clock& clock, CacheLocations locations,
                            RivuCacheRetentionPolicy environmentPolicy,
                            std::shared_ptr<CacheRetentionPolicySource> policySource);

  // Folders and the environment policy from the application's environment; the policy document
  // through `reader`. Throws the path-safety failures of the folders.
  static std::shared_ptr<RivuCacheRetentionService> fromEnvironment(
      Clock& clock, std::shared_ptr<CacheRetentionDocumentReader> reader);

  // One prune. A second call while one runs throws RivuPlatformFoundationException
  // "cache_maintenance_already_running".
  QCoro::Task<RivuCachePruneSummary> prune();

  const std::string& cacheDirectory() const { return m_locations.cacheDirectory; }
  const std::string& applicationSupportDirectory() const {
    return m_locations.applicationSupportDirectory;
  }
  const std::string& managedCacheDirectory() const { return m_locations.managedCacheDirectory; }
  const RivuCacheRetentionPolicy& environmentPolicy() const { return m_environmentPolicy; }
  const std::optional<RivuCacheRetentionPolicy>& lastResolvedPolicy() const {
    return m_lastResolvedPolicy;
  }
  bool isRunning() const { return m_running; }

 private:
  Clock& m_clock;
  CacheLocations m_locations;
  RivuCacheRetentionPolicy m_environmentPolicy;
  std::shared_ptr<CacheRetentionPolicySource> m_policySource;
  std::optional<RivuCacheRetentionPolicy> m_lastResolvedPolicy;
  bool m_running = false;
};

}  // namespace trevix
