/*
 * Turns JSON settings into limits for cache size, entry age and maintenance interval, and back
 * into JSON. Environment text is trimmed and parsed, then takes the same path as any other
 * configuration: each value is checked against its bounds by validatedInteger and replaced by its
 * fallback when it fails. The constructor fills in families the caller left out, which lets later
 * lookups rely on all three. toMap writes the same keys that fromConfiguration reads, so a policy
 * can travel as a plain map.
 */
#include "platform/cache/rivu_cache_retention_policy.h"

#include "base/text.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace trevix {

namespace {

constexpr std::int64_t kMiB = 1024LL * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr std::int64_t kTiB = 1024 * kGiB;
constexpr std::int64_t kMaximumHours = 8760;

// Returns a reference into map, or to a shared null when map is not an object or lacks the key, so
// callers treat missing and null alike. The map must outlive the result.
const Value& member(const Value& map, const char* key) {
  static const Value kNull;  // immutable
  if (!map.is_object()) return kNull;
  const auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

}  // namespace

RivuCacheRetentionPolicy::RivuCacheRetentionPolicy(
    std::int64_t globalMaximumBytes, std::chrono::hours minimumEntryAge,
    std::chrono::minutes maintenanceInterval,
    std::map<RivuCacheFamily, RivuCacheFamilyPolicy> families)
    : m_globalMaximumBytes(globalMaximumBytes),
      m_minimumEntryAge(minimumEntryAge),
      m_maintenanceInterval(maintenanceInterval),
      m_families(std::move(families)) {
  // Every policy holds all three families; a missing one takes its default.
  for (const RivuCacheFamily family : kRivuCacheFamilies) {
    // This does not recurse endlessly: defaults() passes all three families, so the constructor it
    // calls finds none missing.
    if (m_families.count(family) == 0) m_families.emplace(family, defaults().family(family));
  }
}

// The family limits add up to 12 + 6 + 4 = 22 GiB, above the global 20 GiB, so the global limit
// can bite while each family is within its own. The lifetimes are 30, 14 and 7 days.
RivuCacheRetentionPolicy RivuCacheRetentionPolicy::defaults() {
  return RivuCacheRetentionPolicy(
      20 * kGiB, std::chrono::hours(6), std::chrono::minutes(360),
      {{RivuCacheFamily::repositoryLaneBuilds, {12 * kGiB, std::chrono::hours(720)}},
       {RivuCacheFamily::agentPreviewBuilds, {6 * kGiB, std::chrono::hours(336)}},
       {RivuCacheFamily::hostedPreviewDependencies, {4 * kGiB, std::chrono::hours(168)}}});
}

const RivuCacheFamilyPolicy& RivuCacheRetentionPolicy::family(RivuCacheFamily family) const {
  return m_families.at(family);
}

// 6 and 6.0 both give 6; 6.5, true and the string "6" give the fallback. The fallback itself is
// not checked against the bounds, which lets callers pass 0 as a mark for a rejected value.
std::int64_t RivuCacheRetentionPolicy::validatedInteger(const Value& value, std::int64_t fallback,
                                                        std::int64_t minimum,
                                                        std::int64_t maximum) {
  std::int64_t candidate = 0;
  if (value.is_number_integer()) {
    const std::optional<std::int64_t> integer = integerValue(value);
    if (!integer) return fallback;
    candidate = *integer;
  } else if (value.is_number_float()) {
    const double real = value.get<double>();
    if (!std::isfinite(real) || std::trunc(real) != real) return fallback;
    // Out of the 64-bit range means out of bounds as well.
    if (real < static_cast<double>(minimum) || real > static_cast<double>(maximum)) return fallback;
    // The bounds test has to come before this cast, because converting a double that does not fit
    // the integer type is undefined.
    candidate = static_cast<std::int64_t>(real);
  } else {
    return fallback;
  }
  return candidate >= minimum && candidate <= maximum ? candidate : fallback;
}

// Each limit falls back alone: {"timeToLiveHours": 48} changes the lifetime and keeps the
// fallback's size, while a maximumBytes of 1000 lies below 1 MiB and is ignored.
RivuCacheFamilyPolicy RivuCacheRetentionPolicy::resolveFamilyPolicy(
    const Value& families, RivuCacheFamily family, const RivuCacheFamilyPolicy& fallback) {
  const Value& map = member(families, std::string(rivuCacheFamilyName(family)).c_str());
  if (!map.is_object()) return fallback;
  return RivuCacheFamilyPolicy{
      validatedInteger(member(map, "maximumBytes"), fallback.maximumBytes, kMiB, kTiB),
      std::chrono::hours(validatedInteger(member(map, "timeToLiveHours"),
                                          fallback.timeToLive.count(), 1, kMaximumHours))};
}

RivuCacheRetentionPolicy RivuCacheRetentionPolicy::fromConfiguration(
    const Value& configuration, const RivuCacheRetentionPolicy& fallback) {
  if (!configuration.is_object()) return fallback;
  const Value& schema = member(configuration, "schemaVersion");
  // An absent or null version is accepted as current; 2 or the string "1" rejects the whole
  // configuration.
  if (!schema.is_null() && validatedInteger(schema, 0, 1, 1) != 1) return fallback;

  const std::int64_t global = validatedInteger(member(configuration, "globalMaximumBytes"),
                                               fallback.globalMaximumBytes(), 256 * kMiB, kTiB);
  const std::int64_t minimumAge =
      validatedInteger(member(configuration, "minimumEntryAgeHours"),
                       fallback.minimumEntryAge().count(), 1, kMaximumHours);
  const std::int64_t interval =
      validatedInteger(member(configuration, "maintenanceIntervalMinutes"),
                       fallback.maintenanceInterval().count(), 15, 1440);
  const Value& families = member(configuration, "families");
  std::map<RivuCacheFamily, RivuCacheFamilyPolicy> resolved;
  for (const RivuCacheFamily family : kRivuCacheFamilies) {
    resolved.emplace(family, resolveFamilyPolicy(families, family, fallback.family(family)));
  }
  return RivuCacheRetentionPolicy(global, std::chrono::hours(minimumAge),
                                  std::chrono::minutes(interval), std::move(resolved));
}

RivuCacheRetentionPolicy RivuCacheRetentionPolicy::fromConfiguration(const Value& configuration) {
  return fromConfiguration(configuration, defaults());
}

RivuCacheRetentionPolicy RivuCacheRetentionPolicy::fromEnvironmentValue(
    const std::optional<std::string>& json) {
  if (!json) return defaults();
  const std::string trimmed = text::trim(*json);
  if (trimmed.empty()) return defaults();
  const std::optional<Value> parsed = tryParseJson(trimmed);
  if (!parsed || !parsed->is_object()) return defaults();
  return fromConfiguration(*parsed, defaults());
}

RivuCacheRetentionPolicy RivuCacheRetentionPolicy::fromEnvironment() {
  const char* value = std::getenv(kEnvironmentVariable);
  // getenv returns null for an unset variable, and building a string from null is undefined, hence
  // the optional.
  return fromEnvironmentValue(value ? std::optional<std::string>(value) : std::nullopt);
}

Value RivuCacheRetentionPolicy::toMap() const {
  Value families = Value::object();
  for (const RivuCacheFamily family : kRivuCacheFamilies) {
    const RivuCacheFamilyPolicy& policy = m_families.at(family);
    families[std::string(rivuCacheFamilyName(family))] = {
        {"maximumBytes", policy.maximumBytes}, {"timeToLiveHours", policy.timeToLive.count()}};
  }
  Value map = Value::object();
  map["schemaVersion"] = 1;
  map["globalMaximumBytes"] = m_globalMaximumBytes;
  map["minimumEntryAgeHours"] = m_minimumEntryAge.count();
  map["maintenanceIntervalMinutes"] = m_maintenanceInterval.count();
  map["families"] = std::move(families);
  return map;
}

}  // namespace trevix
