/*
 * Runs one cache prune at a time, with the file work handed off the event loop. prune() awaits the
 * policy source, which receives the environment policy, then passes the work to a blocking call
 * and turns the returned map into a summary. m_running covers the whole span, including the wait
 * for the policy, and is cleared on success and failure alike.
 */
#include "platform/cache/rivu_cache_retention_service.h"

#include "base/async/blocking.h"
#include "base/clock.h"
#include "platform/cache/cache_retention_policy_source.h"
#include "platform/cache/rivu_cache_retention_worker.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

// The worker gets copies only and answers with a map; nothing is shared with it but the clock,
// which it only reads. Built outside the coroutine on purpose: GCC 12 miscopies the captures of
// a lambda created inside a coroutine body.
std::function<Value()> workerRun(const Clock& clock, const CacheLocations& locations,
                                 const RivuCachePolicyResolution& resolution) {
  // The policy travels as its toMap() form and execute parses it again, so a new policy field must
  // be handled on both sides or it is lost here.
  return [clock = &clock, support = locations.applicationSupportDirectory,
          cache = locations.cacheDirectory, managed = locations.isManagedDefaultRoot(),
          policy = resolution.policy.toMap(), source = resolution.source]() {
    return RivuCacheRetentionWorker::execute(*clock, support, cache, managed, policy, source);
  };
}

}  // namespace

RivuCacheRetentionService::RivuCacheRetentionService(
    Clock& clock, CacheLocations locations, RivuCacheRetentionPolicy environmentPolicy,
    std::shared_ptr<CacheRetentionPolicySource> policySource)
    : m_clock(clock),
      m_locations(std::move(locations)),
      m_environmentPolicy(std::move(environmentPolicy)),
      m_policySource(std::move(policySource)) {}

std::shared_ptr<RivuCacheRetentionService> RivuCacheRetentionService::fromEnvironment(
    Clock& clock, std::shared_ptr<CacheRetentionDocumentReader> reader) {
  CacheLocations locations = CacheLocations::fromEnvironment();
  return std::make_shared<RivuCacheRetentionService>(
      clock, std::move(locations), RivuCacheRetentionPolicy::fromEnvironment(),
      std::make_shared<RivuFirestoreCacheRetentionPolicySource>(clock, std::move(reader)));
}

QCoro::Task<RivuCachePruneSummary> RivuCacheRetentionService::prune() {
  if (m_running) {
    throw RivuPlatformFoundationException("cache_maintenance_already_running",
                                          "Cache maintenance is already running.");
  }
  // Set before the first co_await, so a second call made while this one is suspended sees it.
  m_running = true;
  const std::shared_ptr<RivuCacheRetentionService> self = shared_from_this();
  try {
    RivuCachePolicyResolution resolution = co_await m_policySource->resolve(m_environmentPolicy);
    // Stored before the run starts, so it stays set even when the run fails.
    m_lastResolvedPolicy = resolution.policy;
    Value answer = co_await runBlocking(workerRun(m_clock, m_locations, resolution));
    RivuCachePruneSummary summary = RivuCachePruneSummary::fromMap(answer);
    m_running = false;
    co_return summary;
  } catch (...) {
    m_running = false;
    throw;
  }
}

}  // namespace trevix
