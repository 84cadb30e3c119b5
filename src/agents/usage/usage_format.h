#pragma once

#include "agents/runtimes/agent_backend_usage.h"
#include "agents/usage/usage_metric_tab.h"
#include "agents/usage/usage_text.h"
#include "base/time.h"
#include "models/rivu_usage_summary.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// How usage figures are written for the user. Pure; "now" is the caller's. Texts that the text
// tables word come back as `UsageText` values of "UsageLabel", "UsageString" and
// "SettingsString".
class UsageFormat {
 public:
  // The placeholder of a missing value: an em dash.
  static constexpr const char* kMissing = "\u2014";
  // A ticket's share is taken of this when its summary carries no allowance (2^26).
  static constexpr double kDefaultWeeklyAllowance = 67'108'864;

  // 999, 1.0K, 1000.0K, 1.0M, 1.00B.
  static std::string tokens(std::int64_t count);
  // "<0.01%" for a share above 0 and below 0.01, else two decimals less one trailing zero.
  static std::string ticketPlanBudgetPercent(std::optional<double> percent);
  // What is left until the reset: minutes (rounded up) until 36 hours, then days and hours.
  static std::optional<UsageText> resetCountdown(const std::optional<std::string>& resetIso8601,
                                                 Instant now);
  // "1h 0m 5s", "0m 42s".
  static std::string ticketTimerDuration(std::int64_t millis);
  // "{tokens} · {percent}" of a ticket's summary.
  static UsageText ticketUsageDetails(const std::optional<RivuUsageSummary>& summary);
  // A chart value or total of the tab, as a literal text.
  static std::string chartValue(const UsageMetricTab& tab, std::optional<double> value);
  // "45m", "2h", "2h 5m".
  static std::string duration(std::int64_t millis);
  // "This Week", "Last Week" or "{weeks} Weeks Ago", counted in local calendar weeks.
  static UsageText relativeWeekLabel(Instant weekStart, Instant now);
  // "{window}: {state}" of one backend usage window.
  static UsageText backendWindow(bool compact, const AgentBackendUsageWindow& window);
};

}  // namespace trevix
