/*
 * Turns the backends' capacities into the plain values the usage button draws. Disabled backends
 * are dropped first; the meter, the unknown mark and the content kind are then chosen from those
 * left, and each of them becomes a row of capacity text and compact window lines. Nothing is kept
 * between calls, so a changed capacity shows only after a new build.
 */
#include "preferences/usage/usage_button_rules.h"

#include "agents/usage/usage_format.h"
#include "models/rivu_usage_decoding.h"

#include <algorithm>

namespace trevix {

UsageButtonState UsageButtonRules::build(const std::vector<UsageBackendCapacity>& capacities,
                                         bool hasConnectedHost) {
  std::vector<UsageBackendCapacity> enabled;
  for (const UsageBackendCapacity& capacity : capacities) {
    if (capacity.enabled) enabled.push_back(capacity);
  }
  const bool anyReady = std::any_of(enabled.begin(), enabled.end(),
                                    [](const UsageBackendCapacity& c) { return c.ready; });
  UsageButtonState state;
  if (hasConnectedHost && anyReady) {
    state.meterPercent = UsageBackendCapacity::combinedAvailablePercent(enabled);
  }
  // With a host but no enabled backend nothing is unknown: the content is an empty summary without
  // a meter. One ready backend of two is enough to clear the mark.
  state.showUnknown = !hasConnectedHost || (!enabled.empty() && !anyReady);
  if (!hasConnectedHost) {
    state.content = UsageButtonContent::noHost;
    return state;
  }
  state.content = enabled.size() <= 1 ? UsageButtonContent::summary : UsageButtonContent::stacked;
  for (const UsageBackendCapacity& capacity : enabled) {
    state.rows.push_back({.backend = capacity.backend,
                          .texts = capacityTexts(capacity),
                          .compactLines = backendLines(capacity.usage, true)});
  }
  return state;
}

UsageCapacityText UsageButtonRules::capacityTexts(const UsageBackendCapacity& capacity) {
  UsageCapacityText texts;
  if (!capacity.ready || !capacity.usage) {
    texts.placeholder = true;
    return texts;
  }
  texts.limited = capacity.usage->anyLimited();
  std::optional<double> percent = capacity.bindingRemainingPercent();
  // Headroom stands in only when there is no binding percentage. With neither, an unlimited
  // backend reads OK and a limited one keeps an empty value.
  if (!percent) percent = capacity.usage->headroomPercent();
  if (percent) {
    texts.value = UsageText::of("UsageLabel", "percentValue",
                                {{"percent", RivuUsageDecoding::rounded(*percent)}});
  } else if (!texts.limited) {
    texts.value = UsageText::of("UsageLabel", "capacityOk");
  }
  texts.resetIso8601 = capacity.bindingResetIso8601();
  texts.separator = texts.resetIso8601 && texts.value;
  return texts;
}

UsageBackendLines UsageButtonRules::backendLines(const std::optional<AgentBackendUsage>& usage,
                                                 bool compact) {
  UsageBackendLines lines;
  if (!usage || usage->windows.empty()) {
    lines.noUsage = true;
    return lines;
  }
  const auto add = [&](const AgentBackendUsageWindow& window) {
    lines.lines.push_back({.text = UsageFormat::backendWindow(compact, window),
                           .limited = window.limited,
                           .resetIso8601 = window.resetsAtIso8601});
  };
  if (!compact) {
    for (const AgentBackendUsageWindow& window : usage->windows) add(window);
    return lines;
  }
  // The outer loop sets the order: windows given as five_hour, weekly come out as weekly,
  // five_hour. Usage with other ids only gives no lines, yet noUsage stays false.
  for (const char* id : {"weekly", "five_hour"}) {
    for (const AgentBackendUsageWindow& window : usage->windows) {
      if (window.id == id) add(window);
    }
  }
  return lines;
}

}  // namespace trevix
