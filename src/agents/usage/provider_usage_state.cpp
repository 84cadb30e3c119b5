/*
 * Keeps, per backend, the latest usage map, its tightest window, the times it was observed and
 * read, an exhaustion mark and the model catalogue. Readings come in through storeCapacityReading
 * or as events through applyUsageEvent; both replace the stored window figures and may lift the
 * exhaustion mark. The due checks work from the recorded times and the stored resets, so a caller
 * has to mark a read for the next one to be spaced out. Time is passed in as `now`, and nothing
 * here starts a read itself.
 */
#include "agents/usage/provider_usage_state.h"

#include "agents/usage/provider_usage_reading.h"
#include "base/text.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// Returns a copy, so the result stays usable after the map entry is overwritten; applyUsageEvent
// depends on that to compare the old usage with the new.
template <typename Map>
std::optional<typename Map::mapped_type> usageStateEntry(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// The time a usage field holds, when it is text that reads as one.
std::optional<Instant> usageFieldTime(const Value& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto found = map.find(key);
  if (found == map.end() || !found->is_string()) return std::nullopt;
  return parseIso8601(found->get_ref<const std::string&>());
}

// The reset of every window map of a usage map that reads as a time.
std::vector<Instant> storedWindowResets(const Value& usage) {
  std::vector<Instant> resets;
  if (!usage.is_object()) return resets;
  const auto windows = usage.find("windows");
  if (windows == usage.end() || !windows->is_array()) return resets;
  for (const Value& window : *windows) {
    if (const auto reset = usageFieldTime(window, "resetsAtIso8601")) resets.push_back(*reset);
  }
  return resets;
}

// Every window is a map, not limited, with a percentage above 0.
bool usageShowsCapacity(const Value& usage) {
  const auto windows = usage.find("windows");
  // An empty list is ruled out here because all_of would answer true for it, and no windows is no
  // evidence of capacity.
  if (windows == usage.end() || !windows->is_array() || windows->empty()) return false;
  return std::all_of(windows->begin(), windows->end(), [](const Value& window) {
    if (!window.is_object()) return false;
    const auto limited = window.find("limited");
    if (limited != window.end() && limited->is_boolean() && limited->get<bool>()) return false;
    const auto remaining = window.find("remainingPercent");
    // A missing or null percentage counts as no capacity shown, so a single unknown window is
    // enough to keep an exhaustion mark.
    return remaining != window.end() && remaining->is_number() && remaining->get<double>() > 0;
  });
}

}  // namespace

// The later of two clocks: when the data says it was observed, and when a read was marked. A
// marked read counts even if it stored no usage, which keeps a failing backend from being due
// again at once.
std::optional<Instant> ProviderUsageState::latestProviderUsageCheck(
    const std::string& backend) const {
  const std::optional<Instant> observed = usageStateEntry(m_observedAt, backend);
  const std::optional<Instant> read = usageStateEntry(m_readAt, backend);
  if (observed && read) return std::max(*observed, *read);
  return observed ? observed : read;
}

void ProviderUsageState::forgetBackendsOtherThan(const std::vector<std::string>& backends) {
  const auto kept = [&](const std::string& backend) {
    return std::find(backends.begin(), backends.end(), backend) != backends.end();
  };
  const auto forget = [&](auto& map) {
    // The names are collected first and erased afterwards, because erasing from the map while
    // looping over it could invalidate the iteration.
    std::vector<std::string> gone;
    for (const auto& [backend, value] : map) {
      if (!kept(backend)) gone.push_back(backend);
    }
    for (const std::string& backend : gone) map.erase(backend);
  };
  // Only the usage figures and their times are dropped. Exhaustion marks, model lists and model
  // read times stay for backends that are not in the list.
  forget(m_remainingPercent);
  forget(m_resetsAt);
  forget(m_usageByBackend);
  forget(m_observedAt);
  forget(m_readAt);
}

bool ProviderUsageState::isUsageReadDue(const std::string& backend,
                                        const std::set<std::string>& forceBackends,
                                        Instant now) const {
  const std::optional<Instant> checked = latestProviderUsageCheck(backend);
  if (!checked) return true;
  // Forcing shortens the wait but does not remove it. A forced backend checked too recently falls
  // through to the ordinary rules below.
  if (forceBackends.contains(backend) && now - *checked >= kForcedReadSpacing) return true;
  if (const auto usage = m_usageByBackend.find(backend); usage != m_usageByBackend.end()) {
    for (const Instant reset : storedWindowResets(usage->second)) {
      // A reset that passed since the last check makes the stored percentages stale. Checked at
      // 10:00 with a reset at 10:05, the backend is due at 10:06; once that read is marked, the
      // reset lies before the check and no longer triggers.
      if (reset > *checked && reset <= now) return true;
    }
  }
  return now - *checked >= kUsageRefreshInterval;
}

void ProviderUsageState::markUsageRead(const std::string& backend, Instant now) {
  m_readAt[backend] = now;
}

void ProviderUsageState::storeCapacityReading(const ProviderCapacityReading& reading, Instant now) {
  m_remainingPercent[reading.backend] = reading.remainingPercent;
  if (reading.resetsAtIso8601) {
    m_resetsAt[reading.backend] = *reading.resetsAtIso8601;
  } else {
    // Without this the reset of an earlier reading would stay paired with the new percentage.
    m_resetsAt.erase(reading.backend);
  }
  m_usageByBackend[reading.backend] = reading.usage;
  acceptProviderUsageObservation(reading.backend, reading.usage);
  m_observedAt[reading.backend] = usageFieldTime(reading.usage, "observedAtIso8601").value_or(now);
}

Instant ProviderUsageState::usageRefreshDueAt(const std::string& backend, Instant now) const {
  // A backend that was never checked is counted from `now`, so its due time moves along with each
  // call until a check is recorded.
  const Instant base = latestProviderUsageCheck(backend).value_or(now);
  Instant due = base + kUsageRefreshInterval;
  if (const auto usage = m_usageByBackend.find(backend); usage != m_usageByBackend.end()) {
    for (const Instant reset : storedWindowResets(usage->second)) {
      // Resets at or before the last check are ignored, as that check already saw their effect. A
      // later one can only bring the due time forward, to kAfterReset past the reset, and the
      // earliest of them wins.
      if (reset > base) due = std::min(due, reset + kAfterReset);
    }
  }
  return due;
}

Value ProviderUsageState::decodeProviderUsage(const std::string& backend, const Value& reading,
                                              Instant now) const {
  Value previousAccountKey;
  if (const auto previous = m_usageByBackend.find(backend);
      previous != m_usageByBackend.end() && previous->second.is_object()) {
    // Carries the known account key forward, so a reading that omits it does not blank it out in
    // the stored usage.
    previousAccountKey = previous->second.value("accountKey", Value());
  }
  return ProviderUsageReading::decodeProviderUsage(backend, reading, previousAccountKey, now);
}

std::optional<bool> ProviderUsageState::applyUsageEvent(const std::string& backend,
                                                        const Value& reading, Instant now) {
  Value usage = decodeProviderUsage(backend, reading, now);
  // None means the event held no usable window and nothing was stored. True and false both mean it
  // was stored, and tell whether anything besides the observation time differs. Both decoding
  // calls come before the first change, so a malformed percentage throws with the state untouched.
  if (usage["windows"].empty()) return std::nullopt;
  const std::optional<ProviderUsageTightestWindow> tightest =
      ProviderUsageReading::decodeProviderCapacity(reading);
  acceptProviderUsageObservation(backend, usage);
  const std::optional<Value> previous = usageStateEntry(m_usageByBackend, backend);
  if (tightest && tightest->remaining) {
    m_remainingPercent[backend] = *tightest->remaining;
  } else {
    m_remainingPercent.erase(backend);
  }
  if (tightest && tightest->resetsAt) {
    m_resetsAt[backend] = *tightest->resetsAt;
  } else {
    m_resetsAt.erase(backend);
  }
  // An observation time that does not read as a time leaves the earlier one standing, whereas
  // storeCapacityReading falls back to `now`.
  if (const auto observed = usageFieldTime(usage, "observedAtIso8601")) {
    m_observedAt[backend] = *observed;
  }
  const bool changed = ProviderUsageReading::providerUsageFingerprint(previous) !=
                       ProviderUsageReading::providerUsageFingerprint(usage);
  m_usageByBackend[backend] = std::move(usage);
  return changed;
}

void ProviderUsageState::acceptProviderUsageObservation(const std::string& backend,
                                                        const Value& usage) {
  const auto mark = m_exhaustedAt.find(backend);
  if (mark == m_exhaustedAt.end()) return;
  const std::optional<Instant> observed = usageFieldTime(usage, "observedAtIso8601");
  // The mark falls only to newer evidence that every window has room. With a mark at 12:00, data
  // observed at 12:00 changes nothing; data from 12:01 lifts it if all windows are above 0 and
  // unlimited, but not if one of them is at 0.
  if (!observed || *observed <= mark->second || !usageShowsCapacity(usage)) return;
  m_exhaustedAt.erase(backend);
}

void ProviderUsageState::recordProviderExhaustion(const std::string& backend, Instant now) {
  // A repeated exhaustion moves the mark forward, so data observed between the two no longer lifts
  // it.
  m_exhaustedAt[backend] = now;
}

std::optional<Instant> ProviderUsageState::usageObservedAt(const std::string& backend) const {
  return usageStateEntry(m_observedAt, backend);
}

std::optional<Instant> ProviderUsageState::usageReadAt(const std::string& backend) const {
  return usageStateEntry(m_readAt, backend);
}

BackendMap<Value> ProviderUsageState::agentBackendUsageByBackend() const {
  BackendMap<Value> published;
  for (const auto& [backend, usage] : m_usageByBackend) published[backend] = usage;
  for (const auto& [backend, mark] : m_exhaustedAt) {
    // Creates the entry when the backend has no stored usage, which then publishes as just
    // {"exhausted": true}. The flag goes on the copy; the stored usage maps do not carry it.
    Value& usage = published[backend];
    if (!usage.is_object()) usage = Value::object();
    usage["exhausted"] = true;
  }
  return published;
}

bool ProviderUsageState::isModelReadDue(const std::string& backend, Instant now) const {
  const std::optional<Instant> read = usageStateEntry(m_modelsReadAt, backend);
  return !read || now - *read >= kModelRefreshInterval;
}

void ProviderUsageState::markModelsRead(const std::string& backend, Instant now) {
  m_modelsReadAt[backend] = now;
}

void ProviderUsageState::acceptModelList(const std::string& backend,
                                         const std::vector<Value>& entries) {
  std::vector<RivuModelOption> options;
  for (const Value& entry : entries) {
    RivuModelOption option = RivuModelOption::fromMap(entry);
    if (!text::trim(option.id).empty()) options.push_back(std::move(option));
  }
  // A list with no usable id counts as a failed read, and the catalogue from an earlier read is
  // kept rather than replaced by nothing.
  if (options.empty()) {
    recordModelCatalogFailure(backend);
    return;
  }
  m_models[backend] = std::move(options);
  std::erase(m_modelCatalogFailures, backend);
}

void ProviderUsageState::recordModelCatalogFailure(const std::string& backend) {
  // Checked first so that repeated failures list a backend once, and one erase on success is
  // enough.
  if (std::find(m_modelCatalogFailures.begin(), m_modelCatalogFailures.end(), backend) ==
      m_modelCatalogFailures.end()) {
    m_modelCatalogFailures.push_back(backend);
  }
}

std::vector<std::string> ProviderUsageState::unavailableModelCatalogBackends() const {
  std::vector<std::string> unavailable;
  for (const std::string& backend : m_modelCatalogFailures) {
    const auto catalog = m_models.find(backend);
    // A failure matters here only when there is no catalogue to fall back on; a backend with
    // models from an earlier read is not reported.
    if (catalog == m_models.end() || catalog->second.empty()) unavailable.push_back(backend);
  }
  return unavailable;
}

}  // namespace trevix
