#pragma once

#include "base/value.h"
#include "platform/cache/rivu_cache_family.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace trevix {

struct RivuCacheFamilyPolicy {
  std::int64_t maximumBytes = 0;
  std::chrono::hours timeToLive{0};

  bool operator==(const RivuCacheFamilyPolicy&) const = default;
};

// How much rebuildable output may stay under the cache root. Immutable; the families map always
// holds all three families.
class RivuCacheRetentionPolicy {
 public:
  static constexpr const char* kEnvironmentVariable = "TREVIX_RIVU_CACHE_RETENTION_POLICY_JSON";

  RivuCacheRetentionPolicy(std::int64_t globalMaximumBytes, std::chrono::hours minimumEntryAge,
                           std::chrono::minutes maintenanceInterval,
                           std::map<RivuCacheFamily, RivuCacheFamilyPolicy> families);

  static RivuCacheRetentionPolicy defaults();

  // Takes each key on its own and keeps the fallback's value for any key that is missing or out
  // of bounds; a "schemaVersion" other than 1 returns the fallback whole. Never throws.
  static RivuCacheRetentionPolicy fromConfiguration(const Value& configuration,
                                                    const RivuCacheRetentionPolicy& fallback);
  static RivuCacheRetentionPolicy fromConfiguration(const Value& configuration);

  // TREVIX_RIVU_CACHE_RETENTION_POLICY_JSON from the application's environment; the defaults
  // when it is unset, blank, not JSON or not a JSON object.
  static RivuCacheRetentionPolicy fromEnvironment();
  // The same rule over a given value of the variable.
  static RivuCacheRetentionPolicy fromEnvironmentValue(const std::optional<std::string>& json);

  // The value when it is a finite integral number within [minimum, maximum], else the fallback.
  static std::int64_t validatedInteger(const Value& value, std::int64_t fallback,
                                       std::int64_t minimum, std::int64_t maximum);

  std::int64_t globalMaximumBytes() const { return m_globalMaximumBytes; }
  std::chrono::hours minimumEntryAge() const { return m_minimumEntryAge; }
  std::chrono::minutes maintenanceInterval() const { return m_maintenanceInterval; }
  const std::map<RivuCacheFamily, RivuCacheFamilyPolicy>& families() const { return m_families; }
  const RivuCacheFamilyPolicy& family(RivuCacheFamily family) const;

  Value toMap() const;

  bool operator==(const RivuCacheRetentionPolicy&) const = default;

 private:
  static RivuCacheFamilyPolicy resolveFamilyPolicy(const Value& families, RivuCacheFamily family,
                                                   const RivuCacheFamilyPolicy& fallback);

  std::int64_t m_globalMaximumBytes;
  std::chrono::hours m_minimumEntryAge;
  std::chrono::minutes m_maintenanceInterval;
  std::map<RivuCacheFamily, RivuCacheFamilyPolicy> m_families;
};

// A resolved policy and where it came from: "server" or "builtIn".
struct RivuCachePolicyResolution {
  RivuCacheRetentionPolicy policy;
  std::string source;
};

}  // namespace trevix
