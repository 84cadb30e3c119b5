#pragma once

#include "base/time.h"
#include "base/value_fwd.h"
#include "models/rivu_usage_rate_limit_snapshot.h"

#include <cstdint>
#include <optional>

namespace trevix {

// The plan window that binds the account at a moment: the one of the provider's windows closest
// to its limit.
struct UsageBindingWindow {
  std::int64_t usedPercent = 0;  // 0..100
  std::int64_t remainingPercent = 100;
  std::optional<Instant> resetsAt;
  std::optional<std::int64_t> windowDurationMinutes;
  double usedPercentPrecise = 0;  // 0..100
  double remainingPercentPrecise = 100;

  // Both windows are the same plan period: equal reset times and equal lengths.
  bool hasSamePeriod(const UsageBindingWindow& other) const {
    return resetsAt == other.resetsAt && windowDurationMinutes == other.windowDurationMinutes;
  }
  friend bool operator==(const UsageBindingWindow&, const UsageBindingWindow&) = default;
};

// What the providers' rate-limit payloads say ("primary" and "secondary" windows with
// "usedPercent", "resetsAt" in Unix seconds and "windowDurationMins"; "limitId", "limitName",
// "planType"; "credits" with "balance"; token budgets under several names). Pure.
class UsageRateLimits {
 public:
  // Reset times further ahead than this are held at it.
  static constexpr Duration kLatestReset = std::chrono::hours(24 * 366);

  static std::optional<UsageBindingWindow> bindingWindow(const Value& rateLimits, Instant now);
  // What a turn used of a plan window: the completion's used share less the start's, when both
  // are known and of the same period (a window that reset meanwhile attributes nothing).
  static std::optional<std::int64_t> attributablePercent(
      const std::optional<UsageBindingWindow>& completion,
      const std::optional<UsageBindingWindow>& start);
  static std::optional<double> attributablePercentPrecise(
      const std::optional<UsageBindingWindow>& completion,
      const std::optional<UsageBindingWindow>& start);
  // The first positive integer under a budget key of the map, its "primary" or its "secondary".
  static std::optional<std::int64_t> planTokenBudget(const Value& map);
  // Today's snapshot (its id the local calendar date) of the binding window; none without one.
  static std::optional<RivuUsageRateLimitSnapshot> durableSnapshot(const Value& rateLimits,
                                                                   Instant now);
  // `current` with `update` laid over it: absent and null entries keep the current values, and
  // maps on both sides merge the same way.
  static Value mergeSparse(const Value& current, const Value& update);
  static std::optional<double> creditBalance(const Value& rateLimits);
};

}  // namespace trevix
