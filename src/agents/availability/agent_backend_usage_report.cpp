/*
 * Builds a backend's usage from the two shapes one report may carry, joining listed windows and
 * rate limits into a single list. The readers work on loosely typed values: an absent or mistyped
 * rate-limit field drops that field or its window, while a malformed listed window throws.
 * decodeAgentBackendUsage() combines both paths, and rateLimitUsageWindows() also serves callers
 * that hold bare limits.
 */
#include "agents/availability/agent_backend_usage_report.h"

#include "agents/usage/usage_time.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace trevix {

namespace {

// Rate-limit windows up to six hours long are the short window; anything longer, or of unknown
// length, the weekly one.
constexpr double kLongestShortWindowMinutes = 360;

// Numbers written as strings are not converted: "80" counts as absent.
std::optional<double> usageReportNumber(const Value& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<AgentBackendUsageWindow> rateLimitWindow(const Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::optional<double> used = usageReportNumber(entry, "usedPercent");
  if (!used) return std::nullopt;
  std::optional<double> minutes = usageReportNumber(entry, "windowDurationMins");
  if (!minutes) minutes = usageReportNumber(entry, "windowDurationMinutes");
  // The fraction is cut before the comparison, so 360.9 minutes becomes 360 and still counts as
  // the short window, while 361 does not.
  if (minutes) minutes = std::trunc(*minutes);
  AgentBackendUsageWindow window;
  // The condition groups as (no length or above the limit), then the choice: 300 gives
  // "five_hour", 10080 or no length gives "weekly".
  window.id = !minutes || *minutes > kLongestShortWindowMinutes ? "weekly" : "five_hour";
  window.remainingPercent = std::clamp(100.0 - *used, 0.0, 100.0);
  // Judged from the raw value: 99.6 used leaves 0.4 percent and is not limited, while 130 used is
  // limited with the remainder clamped from -30 to 0.
  window.limited = *used >= 100;
  if (const auto resets = entry.find("resetsAt"); resets != entry.end()) {
    if (const auto at = UsageTime::dateTimeFromUnixSeconds(*resets)) {
      window.resetsAtIso8601 = at->toIso8601();
    }
  }
  return window;
}

// "rateLimitsByLimitId"'s "codex" map when there is one, else "rateLimits" when it is a map.
const Value* reportRateLimits(const Value& report) {
  // Entries under other limit ids are ignored, and a missing or non-map "codex" falls through to
  // "rateLimits". The returned pointer refers into the report, which must outlive it.
  if (const auto byId = report.find("rateLimitsByLimitId");
      byId != report.end() && byId->is_object()) {
    if (const auto codex = byId->find("codex"); codex != byId->end() && codex->is_object()) {
      return &*codex;
    }
  }
  if (const auto limits = report.find("rateLimits");
      limits != report.end() && limits->is_object()) {
    return &*limits;
  }
  return nullptr;
}

}  // namespace

std::vector<AgentBackendUsageWindow> rateLimitUsageWindows(const Value& rateLimits) {
  std::vector<AgentBackendUsageWindow> windows;
  if (!rateLimits.is_object()) return windows;
  for (const char* key : {"primary", "secondary"}) {
    const auto entry = rateLimits.find(key);
    if (entry == rateLimits.end()) continue;
    if (auto window = rateLimitWindow(*entry)) windows.push_back(std::move(*window));
  }
  return windows;
}

// None means there was no list at all; an empty vector means a list without any map entries.
std::optional<std::vector<AgentBackendUsageWindow>> listedUsageWindows(const Value& report) {
  if (!report.is_object()) return std::nullopt;
  const auto listed = report.find("windows");
  if (listed == report.end() || !listed->is_array()) return std::nullopt;
  std::vector<AgentBackendUsageWindow> windows;
  for (const Value& entry : *listed) {
    if (entry.is_object()) windows.push_back(AgentBackendUsageWindow::fromMap(entry));
  }
  return windows;
}

std::optional<AgentBackendUsage> decodeAgentBackendUsage(const Value& report) {
  if (!report.is_object()) return std::nullopt;
  AgentBackendUsage usage;
  if (auto listed = listedUsageWindows(report)) usage.windows = std::move(*listed);
  if (const Value* limits = reportRateLimits(report)) {
    // Appended without removing duplicates, so two windows with the same id can appear when both
    // shapes are present.
    for (auto& window : rateLimitUsageWindows(*limits)) usage.windows.push_back(std::move(window));
  }
  if (usage.windows.empty()) return std::nullopt;
  return usage;
}

}  // namespace trevix
