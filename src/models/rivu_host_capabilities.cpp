/*
 * Converts a host's report of what it can do between map and record, and answers two questions
 * about it. Decoding is lenient inside the maps keyed by backend, where entries of the wrong kind
 * are skipped, but strict about the maps themselves. Encoding is not an exact mirror: it fills
 * unset values with defaults, so a decoded and re-encoded report can say more than the first one
 * did. The two queries work on the record as decoded, where unset values are still visible.
 */
#include "models/rivu_host_capabilities.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

#include <algorithm>

namespace trevix {
namespace {

// Compares exactly, without trimming or changing case, so "Codex" does not match "codex".
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The map under `key`, or null when absent; any kind other than a map fails the decode.
const Value& backendMap(const FieldReader& r, const char* key) {
  const Value& map = r.value(key);
  // Null gets through on purpose, and each caller returns an empty result for it before it walks
  // the items.
  if (!map.is_null() && !map.is_object()) r.fail("map", key);
  return map;
}

BackendMap<double> remainingPercents(const FieldReader& r) {
  BackendMap<double> out;
  const Value& map = backendMap(r, "remainingUsagePercentByBackend");
  if (map.is_null()) return out;
  for (const auto& [backend, value] : map.items()) {
    // One bad value costs only its own backend: {"a": 40, "b": "n/a"} gives a = 40 and no entry
    // for b, which reads as unknown rather than as zero.
    if (value.is_number()) out.emplace(backend, value.get<double>());
  }
  return out;
}

BackendMap<std::string> resetTimes(const FieldReader& r) {
  BackendMap<std::string> out;
  const Value& map = backendMap(r, "usageResetsAtIso8601ByBackend");
  if (map.is_null()) return out;
  for (const auto& [backend, value] : map.items()) {
    // The text is kept as it came, without the time reading that updatedAtIso8601 goes through.
    if (value.is_string()) out.emplace(backend, value.get<std::string>());
  }
  return out;
}

BackendMap<Value> usageDetails(const FieldReader& r) {
  BackendMap<Value> out;
  const Value& map = backendMap(r, "agentBackendUsageByBackend");
  if (map.is_null()) return out;
  for (const auto& [backend, value] : map.items()) {
    // Each backend's details stay an undecoded map, so toMap can write them back unchanged.
    if (value.is_object()) out.emplace(backend, Value(value));
  }
  return out;
}

BackendMap<std::vector<RivuModelOption>> modelCatalog(const FieldReader& r) {
  const char* key = "availableModelsByBackend";
  BackendMap<std::vector<RivuModelOption>> out;
  const Value& map = backendMap(r, key);
  if (map.is_null()) return out;
  const ValuePath mapPath = r.path().child(key);
  for (const auto& [backend, list] : map.items()) {
    // A backend whose value is not a list gets no entry, whereas one with an empty list, or with
    // no usable option, keeps an entry with an empty vector.
    if (!list.is_array()) continue;
    const ValuePath listPath = mapPath.child(backend);
    std::vector<RivuModelOption> options;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) continue;
      // The index is the place in the list as received, not among the kept options. In [null,
      // {"id": "a"}] the option "a" is decoded under index 1 although it becomes the first one
      // kept.
      auto option = RivuModelOption::fromMap(list[i], listPath.index(i));
      // The id can be tested only after decoding, so an option without a usable id is still
      // decoded and then dropped.
      if (!text::isBlank(option.id)) options.push_back(std::move(option));
    }
    out.emplace(backend, std::move(options));
  }
  return out;
}

// Keeps "not reported" apart from "none enabled": nullopt means the key is absent, and toMap then
// writes the healthy backends in its place.
std::optional<std::vector<std::string>> enabledBackends(const FieldReader& r) {
  const char* key = "enabledAgentBackends";
  if (!r.has(key)) return std::nullopt;
  // Present with null: the host said that nothing is enabled.
  return r.optionalTextList(key).value_or(std::vector<std::string>{});
}

template <typename T, typename Encode>
Value encodeMap(const BackendMap<T>& map, Encode encode) {
  // Starts as a map so that no backends are written as {} and not as null.
  Value out = Value::object();
  for (const auto& [backend, value] : map) out[backend] = encode(value);
  return out;
}

}  // namespace

// The flags and the run limit stay optional here, so a host that did not report one differs from a
// host that said false. That difference ends at toMap.
RivuHostCapabilities RivuHostCapabilities::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuHostCapabilities{
      .hostId = r.text("hostId"),
      .accountId = r.text("accountId"),
      .capabilityKeys = r.textList("capabilityKeys"),
      .linkedAgentBackends = r.textList("linkedAgentBackends"),
      .healthyAgentBackends = r.textList("healthyAgentBackends"),
      .enabledAgentBackends = enabledBackends(r),
      .materializedRepositoryIds = r.textList("materializedRepositoryIds"),
      .previewAdapterKeys = r.textList("previewAdapterKeys"),
      .remainingUsagePercentByBackend = remainingPercents(r),
      .usageResetsAtIso8601ByBackend = resetTimes(r),
      .agentBackendUsageByBackend = usageDetails(r),
      .availableModelsByBackend = modelCatalog(r),
      .modelCatalogUnavailableBackends = r.textList("modelCatalogUnavailableBackends"),
      .canExecuteRuns = r.optionalFlag("canExecuteRuns"),
      .canIntegrate = r.optionalFlag("canIntegrate"),
      .canPublish = r.optionalFlag("canPublish"),
      .canHostPreviews = r.optionalFlag("canHostPreviews"),
      .canDeployPreviews = r.optionalFlag("canDeployPreviews"),
      .maxConcurrentRuns = r.optionalNumber("maxConcurrentRuns"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

// Unset flags are written as false. Unset enabled backends take the healthy list: with healthy
// ["codex"] the output enables "codex", and reading it back gives a set list. The run limit is at
// least 1, so unset, 0 and -3 are all written as 1, while 4 stays 4. The 20 equals the number of
// fields chained here.
Value RivuHostCapabilities::toMap() const {
  return FieldWriter(20)
      .text("hostId", hostId)
      .text("accountId", accountId)
      .textList("capabilityKeys", capabilityKeys)
      .textList("linkedAgentBackends", linkedAgentBackends)
      .textList("healthyAgentBackends", healthyAgentBackends)
      .textList("enabledAgentBackends", enabledAgentBackends.value_or(healthyAgentBackends))
      .textList("materializedRepositoryIds", materializedRepositoryIds)
      .textList("previewAdapterKeys", previewAdapterKeys)
      .value("remainingUsagePercentByBackend",
             encodeMap(remainingUsagePercentByBackend, [](double v) { return Value(v); }))
      .value(
          "usageResetsAtIso8601ByBackend",
          encodeMap(usageResetsAtIso8601ByBackend, [](const std::string& v) { return Value(v); }))
      .value("agentBackendUsageByBackend",
             encodeMap(agentBackendUsageByBackend, [](const Value& v) { return v; }))
      .value("availableModelsByBackend", encodeMap(availableModelsByBackend,
                                                   [](const std::vector<RivuModelOption>& options) {
                                                     // Starts as an array so that a backend without
                                                     // options is written as [] and keeps its entry when
                                                     // read again.
                                                     Value list = Value::array();
                                                     for (const auto& option : options)
                                                       list.push_back(option.toMap());
                                                     return list;
                                                   }))
      .textList("modelCatalogUnavailableBackends", modelCatalogUnavailableBackends)
      .flag("canExecuteRuns", canExecuteRuns.value_or(false))
      .flag("canIntegrate", canIntegrate.value_or(false))
      .flag("canPublish", canPublish.value_or(false))
      .flag("canHostPreviews", canHostPreviews.value_or(false))
      .flag("canDeployPreviews", canDeployPreviews.value_or(false))
      .integer("maxConcurrentRuns", std::max<std::int64_t>(1, maxConcurrentRuns.value_or(1)))
      .text("updatedAtIso8601", updatedAtIso8601)
      .take();
}

// A backend needs to be in both lists; one reported healthy but not linked gives false. The
// enabled list plays no part, so a caller that cares about it has to check it separately.
bool RivuHostCapabilities::backendIsHealthy(std::string_view backend) const {
  return contains(linkedAgentBackends, backend) && contains(healthyAgentBackends, backend);
}

// An unset canExecuteRuns counts as no, even when the repository is present on the host.
bool RivuHostCapabilities::canServeRepository(std::string_view repositoryId) const {
  return canExecuteRuns.value_or(false) && contains(materializedRepositoryIds, repositoryId);
}

}  // namespace trevix
