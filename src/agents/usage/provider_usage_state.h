#pragma once

// What a host knows of its providers' usage and models, per agent backend: the latest usage map,
// the remaining percentage and reset of its tightest window, when usage was last read and
// observed, a mark when a run here hit the provider's limit, and the model catalog. The rules of
// when to read again live here too; the reads themselves are the coordinator's. Every map is
// keyed by backend and keeps the order in which backends were first stored. Pure state: `now`
// comes from the caller's clock.

#include "base/time.h"
#include "base/value.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_model_option.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

// The result of reading one backend's rate limits.
struct ProviderCapacityReading {
  std::string backend;
  double remainingPercent = 0;
  std::optional<std::string> resetsAtIso8601;
  Value usage;  // the usage map
};

class ProviderUsageState {
 public:
  static constexpr Duration kUsageRefreshInterval = std::chrono::seconds(600);
  // A window's reset is read a little after it, once the provider has moved on.
  static constexpr Duration kAfterReset = std::chrono::seconds(2);
  // A forced read (after a turn) still waits this long after the last check.
  static constexpr Duration kForcedReadSpacing = std::chrono::seconds(5);
  static constexpr Duration kModelRefreshInterval = std::chrono::seconds(600);

  // Usage ---------------------------------------------------------------------------------------

  // The later of the backend's last observation and last read; none before either.
  std::optional<Instant> latestProviderUsageCheck(const std::string& backend) const;
  // Drops the usage, percentage, reset and check times of every backend not listed; exhaustion
  // marks and model catalogs stay.
  void forgetBackendsOtherThan(const std::vector<std::string>& backends);
  // Never checked; forced and checked 5 s ago or more; a stored window reset since the check; or
  // checked 600 s ago or more.
  bool isUsageReadDue(const std::string& backend, const std::set<std::string>& forceBackends,
                      Instant now) const;
  void markUsageRead(const std::string& backend, Instant now);
  // Stores a read's result; its observation time is the usage map's own, else `now`.
  void storeCapacityReading(const ProviderCapacityReading& reading, Instant now);
  // When the backend should be read next: 600 s after its last check (after `now` when never
  // checked), or 2 s after a stored window resets, whichever comes first.
  Instant usageRefreshDueAt(const std::string& backend, Instant now) const;

  // Folds a provider's rate-limit event into the backend's state. None when the event names no
  // window and is ignored; otherwise whether the usage map changed beyond its observation time.
  // Throws Error "invalid_record" for an undecodable reading, changing nothing.
  std::optional<bool> applyUsageEvent(const std::string& backend, const Value& reading,
                                      Instant now);
  // The usage map of a reading, keeping the backend's previous account key when it names none.
  Value decodeProviderUsage(const std::string& backend, const Value& reading, Instant now) const;
  // Lifts the backend's exhaustion mark when the usage, observed after the mark, shows capacity
  // in every window.
  void acceptProviderUsageObservation(const std::string& backend, const Value& usage);
  // Marks the backend exhausted from `now` (a later mark moves it forward).
  void recordProviderExhaustion(const std::string& backend, Instant now);

  const BackendMap<Value>& providerUsageByBackend() const { return m_usageByBackend; }
  const BackendMap<double>& remainingUsagePercentByBackend() const { return m_remainingPercent; }
  const BackendMap<std::string>& usageResetsAtIso8601ByBackend() const { return m_resetsAt; }
  const BackendMap<Instant>& providerExhaustedAt() const { return m_exhaustedAt; }
  std::optional<Instant> usageObservedAt(const std::string& backend) const;
  std::optional<Instant> usageReadAt(const std::string& backend) const;
  // The usage map of every backend that has one or an exhaustion mark, in that order; a marked
  // backend's map carries "exhausted": true.
  BackendMap<Value> agentBackendUsageByBackend() const;

  // Models --------------------------------------------------------------------------------------

  // Never read, or read 600 s ago or more.
  bool isModelReadDue(const std::string& backend, Instant now) const;
  void markModelsRead(const std::string& backend, Instant now);
  // Keeps the listed models with an id; none kept marks the catalog failed and keeps an earlier
  // one. Throws Error "invalid_record" for an entry that is not a model, changing nothing.
  void acceptModelList(const std::string& backend, const std::vector<Value>& entries);
  void recordModelCatalogFailure(const std::string& backend);

  const BackendMap<std::vector<RivuModelOption>>& providerModels() const { return m_models; }
  const std::vector<std::string>& modelCatalogFailures() const { return m_modelCatalogFailures; }
  // The failed backends without a usable catalog, in the order they failed.
  std::vector<std::string> unavailableModelCatalogBackends() const;

 private:
  BackendMap<Value> m_usageByBackend;
  BackendMap<double> m_remainingPercent;
  BackendMap<std::string> m_resetsAt;
  std::map<std::string, Instant> m_observedAt;
  std::map<std::string, Instant> m_readAt;
  BackendMap<Instant> m_exhaustedAt;
  BackendMap<std::vector<RivuModelOption>> m_models;
  std::map<std::string, Instant> m_modelsReadAt;
  std::vector<std::string> m_modelCatalogFailures;  // an ordered set
};

}  // namespace trevix
