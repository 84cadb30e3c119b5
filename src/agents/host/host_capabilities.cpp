/*
 * Turns what the host found out into the capability record it publishes, or carries an earlier
 * record over with newer usage. Both ways end in applyUsage, so the usage part has the same form
 * whichever one made the record. The fingerprint is the text of that record without its times, so
 * two records can be compared as strings. The other functions keep the record's lists stable by
 * giving them a fixed order and dropping duplicates.
 */
#include "agents/host/host_capabilities.h"

#include "base/text.h"
#include "models/rivu_number_text.h"
#include "models/rivu_repository.h"

#include <algorithm>
#include <map>

namespace trevix::host_capabilities {
namespace {

bool listHolds(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void appendOnce(std::vector<std::string>& list, std::string_view value) {
  if (!listHolds(list, value)) list.emplace_back(value);
}

template <std::size_t N>
std::vector<std::string> textsOf(const std::array<std::string_view, N>& values) {
  return {values.begin(), values.end()};
}

bool presentText(const std::optional<std::string>& value) {
  return value && !text::isBlank(*value);
}

// A copy, assigned by move: the map's entries have constant keys and cannot be copy-assigned.
template <typename T>
BackendMap<T> copyOf(const BackendMap<T>& map) {
  return BackendMap<T>(map.begin(), map.end());
}

// Copies the usage, models, capacity and time of `usage` into `out`.
void applyUsage(RivuHostCapabilities& out, const HostUsageSnapshot& usage) {
  out.remainingUsagePercentByBackend = copyOf(usage.remainingUsagePercentByBackend);
  out.usageResetsAtIso8601ByBackend = copyOf(usage.usageResetsAtIso8601ByBackend);
  out.agentBackendUsageByBackend = BackendMap<Value>();
  // Backends with a usage record first, then those only marked exhausted.
  std::vector<std::string> backends;
  for (const auto& [backend, record] : usage.providerUsageByBackend) appendOnce(backends, backend);
  for (const auto& backend : usage.exhaustedBackends) appendOnce(backends, backend);
  for (const auto& backend : backends) {
    const auto record = usage.providerUsageByBackend.find(backend);
    // A record that is not an object is replaced by an empty one, because the mark below needs an
    // object to be set on. A backend that is only marked exhausted therefore ends as {"exhausted":
    // true}.
    Value entry = record != usage.providerUsageByBackend.end() && record->second.is_object()
                      ? record->second
                      : Value::object();
    if (listHolds(usage.exhaustedBackends, backend)) entry["exhausted"] = true;
    out.agentBackendUsageByBackend.emplace(backend, std::move(entry));
  }
  out.availableModelsByBackend = copyOf(usage.availableModelsByBackend);
  out.modelCatalogUnavailableBackends = usage.modelCatalogUnavailableBackends;
  out.maxConcurrentRuns = usage.maxConcurrentRuns;
  out.updatedAtIso8601 = usage.now.toIso8601();
}

}  // namespace

// Saturating keeps a number too large for 64 bits a large number, so it ends at 16 and not at the
// default. "40" gives 16, "0" gives 1, "abc" gives 10. The clamp works on 64 bits, before the
// value is narrowed to int.
int sourceWorkerCapacity(const std::optional<std::string>& variable) {
  std::int64_t workers = kDefaultSourceWorkers;
  if (variable) {
    if (const auto parsed = numbertext::parseInteger(*variable, numbertext::Overflow::Saturate)) {
      workers = *parsed;
    }
  }
  return static_cast<int>(std::clamp<std::int64_t>(workers, kMinSourceWorkers, kMaxSourceWorkers));
}

RivuHostCapabilities build(const HostCapabilityFindings& findings, const HostUsageSnapshot& usage) {
  RivuHostCapabilities out;
  out.hostId = findings.hostId;
  out.accountId = findings.accountId;
  out.capabilityKeys = textsOf(kCapabilityKeys);
  std::vector<std::string> enabled;
  // Each check narrows the one before it: an enabled backend is also healthy, and a healthy one is
  // also linked.
  for (const auto& status : findings.statuses) {
    if (!status.installed) continue;
    out.linkedAgentBackends.push_back(status.backend);
    if (!status.signedIn) continue;
    out.healthyAgentBackends.push_back(status.backend);
    if (findings.settings.backendEnabled(status.backend)) enabled.push_back(status.backend);
  }
  // Set even when empty: an empty list means that no backend is enabled, while an absent one is
  // read by withCurrentUsage as all healthy backends being enabled.
  out.enabledAgentBackends = std::move(enabled);
  out.materializedRepositoryIds = sortedRepositoryIds(findings.materializedRepositoryIds);
  out.previewAdapterKeys = textsOf(kPreviewAdapterKeys);
  applyUsage(out, usage);
  // Asks for a healthy backend, not an enabled one, so the settings do not change this flag.
  out.canExecuteRuns = !out.healthyAgentBackends.empty();
  out.canIntegrate = !out.materializedRepositoryIds.empty();
  out.canPublish = out.canIntegrate;
  out.canHostPreviews = true;
  out.canDeployPreviews = false;
  return out;
}

RivuHostCapabilities withCurrentUsage(const RivuHostCapabilities& capabilities,
                                      const HostUsageSnapshot& usage) {
  RivuHostCapabilities out;
  out.hostId = capabilities.hostId;
  out.accountId = capabilities.accountId;
  out.capabilityKeys = capabilities.capabilityKeys;
  for (const auto key : kCapabilityKeys) appendOnce(out.capabilityKeys, key);
  out.linkedAgentBackends = capabilities.linkedAgentBackends;
  out.healthyAgentBackends = capabilities.healthyAgentBackends;
  out.enabledAgentBackends =
      capabilities.enabledAgentBackends.value_or(capabilities.healthyAgentBackends);
  out.materializedRepositoryIds = capabilities.materializedRepositoryIds;
  out.previewAdapterKeys = capabilities.previewAdapterKeys;
  applyUsage(out, usage);
  out.canExecuteRuns = capabilities.canExecuteRuns;
  out.canIntegrate = capabilities.canIntegrate;
  out.canPublish = capabilities.canPublish;
  out.canHostPreviews = capabilities.canHostPreviews;
  out.canDeployPreviews = capabilities.canDeployPreviews;
  return out;
}

std::string fingerprint(const RivuHostCapabilities& capabilities) {
  Value map = capabilities.toMap();
  map.erase("updatedAtIso8601");
  // Changes the copy made by toMap, never the record itself. A time of observation moves with each
  // reading, and leaving it in would make equal usage look new.
  for (auto& [backend, record] : map["agentBackendUsageByBackend"].items()) {
    if (record.is_object()) record.erase("observedAtIso8601");
  }
  return map.dump();
}

std::vector<RepositoryPair> repositoryPairs(const std::vector<RepositoryPair>& attached,
                                            const std::vector<RepositoryPair>& remote) {
  std::vector<RepositoryPair> pairs;
  std::map<std::string, std::size_t> indexById;
  for (const auto* source : {&attached, &remote}) {
    for (const auto& pair : *source) {
      // The index offered is the place the pair will get if its id is new; for a known id it is
      // ignored and the old place is kept. Attached (a, r1), (a, r2) and remote (b, r1) give (b,
      // r1), (a, r2).
      const auto [found, added] = indexById.try_emplace(pair.second, pairs.size());
      if (added) {
        pairs.push_back(pair);
      } else {
        pairs[found->second] = pair;
      }
    }
  }
  return pairs;
}

std::vector<std::string> sortedRepositoryIds(std::vector<std::string> ids) {
  // UTF-16 order differs from byte order above U+FFFF: U+1F600 starts with the unit D83D and so
  // sorts before U+FF5E, while its UTF-8 bytes sort after. The fingerprint contains this list, so
  // a changed order would change it too.
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return text::compareUtf16(a, b) < 0;
  });
  // unique drops only neighbours that are equal, which is why the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool isAccessibleRemoteRepository(const RivuRepository& repository) {
  // Both provider ids are optional fields, and a blank one counts as missing.
  return !repository.isArchived() && repository.sourceControlProvider == "github" &&
         !text::isBlank(repository.remoteUrl) && presentText(repository.providerRepositoryId) &&
         presentText(repository.providerInstallationId);
}

}  // namespace trevix::host_capabilities
