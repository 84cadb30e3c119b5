/*
 * Gathers what is known of each agent backend and derives whether it can take work, which window
 * counts and what share is left. The list builder fills the records through the caller's
 * functions, and the other methods work from those records alone. The period share prefers the
 * weekly window and falls back to the nearest one; the combined share averages the period shares
 * over backends.
 */
#include "agents/usage/usage_backend_capacity.h"

#include "base/time.h"

#include <algorithm>

namespace trevix {

namespace {

std::optional<AgentBackendUsageWindow> capacityWindowWithId(const std::optional<AgentBackendUsage>& usage,
                                                          std::string_view id) {
  if (!usage) return std::nullopt;
  for (const AgentBackendUsageWindow& window : usage->windows) {
    if (window.id == id) return window;
  }
  return std::nullopt;
}

}  // namespace

std::vector<UsageBackendCapacity> UsageBackendCapacity::list(
    const std::function<bool(std::string_view backend)>& enabled,
    const std::vector<AgentBackendStatus>& statuses,
    const std::function<std::optional<AgentBackendUsage>(const std::string& backend)>& usage) {
  std::vector<UsageBackendCapacity> capacities;
  for (const char* backend : {AgentBackend::kCodex, AgentBackend::kClaude}) {
    const auto status = std::find_if(statuses.begin(), statuses.end(),
                                     [backend](const auto& s) { return s.backend == backend; });
    // An empty function is not called: without a test the backend counts as disabled, without a
    // lookup its usage is unknown.
    capacities.push_back({.backend = backend,
                          .enabled = enabled ? enabled(backend) : false,
                          .ready = status != statuses.end() && status->isReady(),
                          .usage = usage ? usage(backend) : std::nullopt});
  }
  return capacities;
}

bool UsageBackendCapacity::canTakeWork() const {
  // Unknown usage counts as no capacity, not as an unlimited backend.
  return enabled && ready && usage && !usage->anyLimited();
}

std::optional<AgentBackendUsageWindow> UsageBackendCapacity::nextResetWindow() const {
  if (!usage) return std::nullopt;
  std::optional<AgentBackendUsageWindow> first;
  std::optional<Instant> firstReset;
  for (const AgentBackendUsageWindow& window : usage->windows) {
    const std::optional<Instant> reset =
        window.resetsAtIso8601 ? parseIso8601(*window.resetsAtIso8601) : std::nullopt;
    // A missing or unreadable reset drops the window from the choice, so a backend can have
    // windows and still yield none here.
    if (!reset) continue;
    if (!firstReset || *reset < *firstReset) {
      first = window;
      firstReset = reset;
    }
  }
  return first;
}

std::optional<AgentBackendUsageWindow> UsageBackendCapacity::nearestWindow() const {
  if (auto fiveHour = capacityWindowWithId(usage, "five_hour")) return fiveHour;
  return nextResetWindow();
}

double UsageBackendCapacity::periodAvailablePercent() const {
  std::optional<AgentBackendUsageWindow> window = capacityWindowWithId(usage, "weekly");
  if (!window) window = nearestWindow();
  if (!window) return canTakeWork() ? 100 : 0;
  if (window->remainingPercent) return *window->remainingPercent;
  return window->limited ? 0 : 100;
}

std::optional<std::string> UsageBackendCapacity::bindingResetIso8601() const {
  const std::optional<AgentBackendUsageWindow> window = nextResetWindow();
  return window ? window->resetsAtIso8601 : std::nullopt;
}

// Taken from the same window as bindingResetIso8601, so the two describe one window even when
// another has less left.
std::optional<double> UsageBackendCapacity::bindingRemainingPercent() const {
  const std::optional<AgentBackendUsageWindow> window = nextResetWindow();
  return window ? window->remainingPercent : std::nullopt;
}

std::optional<double> UsageBackendCapacity::combinedAvailablePercent(
    const std::vector<UsageBackendCapacity>& capacities) {
  double weighted = 0;
  double weights = 0;
  for (const UsageBackendCapacity& capacity : capacities) {
    if (!capacity.enabled || !capacity.ready || !capacity.usage) continue;
    // The floor of 1 keeps a backend with an account count of 0 in the mean. With 3 accounts at 80
    // percent and 1 at 40 the result is (240 + 40) / 4 = 70.
    const double weight =
        static_cast<double>(std::max<std::int64_t>(1, capacity.usage->accountCount.value_or(1)));
    weighted += capacity.periodAvailablePercent() * weight;
    weights += weight;
  }
  if (weights == 0) return std::nullopt;
  return weighted / weights;
}

}  // namespace trevix
