/*
 * Turns token counts, percentages, durations, reset times and week starts into short display
 * texts. Compact figures come back as finished strings, while worded texts come back as a label
 * key with parameters. No state is kept: the current time is an argument, and the larger
 * formatters build on the smaller ones, as chart values do by tab.
 */
#include "agents/usage/usage_format.h"

#include "agents/usage/usage_aggregation.h"
#include "models/rivu_usage_decoding.h"

#include <cmath>
#include <cstdio>

namespace trevix {

namespace {

constexpr const char* kUsageLabel = "UsageLabel";

std::string usageDecimals(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::int64_t usageCeilDiv(std::int64_t value, std::int64_t by) {
  // Only a positive remainder rounds up, so 61 by 60 gives 2 and 60 by 60 gives 1. A negative
  // value is already cut toward zero, which is its ceiling.
  return value / by + (value % by > 0 ? 1 : 0);
}

UsageText usageLabel(const char* value, std::vector<std::pair<std::string, UsageTextParam>> p) {
  return UsageText::of(kUsageLabel, value, std::move(p));
}

}  // namespace

// 1,500 gives 1.5K, 1,500,000 gives 1.5M and 2,500,000,000 gives 2.50B, the one unit with two
// decimals.
std::string UsageFormat::tokens(std::int64_t count) {
  if (count > 999'999'999) return usageDecimals(static_cast<double>(count) / 1e9, 2) + "B";
  if (count > 999'999) return usageDecimals(static_cast<double>(count) / 1e6, 1) + "M";
  if (count < 1000) return std::to_string(count);
  return usageDecimals(static_cast<double>(count) / 1e3, 1) + "K";
}

std::string UsageFormat::ticketPlanBudgetPercent(std::optional<double> percent) {
  const double x = percent.value_or(0);
  if (x > 0 && x < 0.01) return "<0.01%";
  std::string written = usageDecimals(x, 2);
  // At most one zero goes, so 12.50 becomes 12.5% and 12.00 becomes 12.0%; a missing value ends as
  // 0.0%.
  if (written.ends_with('0')) written.pop_back();
  return written + "%";
}

std::optional<UsageText> UsageFormat::resetCountdown(const std::optional<std::string>& resetIso8601,
                                                     Instant now) {
  if (!resetIso8601) return std::nullopt;
  const std::optional<Instant> reset = parseIso8601(*resetIso8601);
  if (!reset) return std::nullopt;
  const std::int64_t left = (*reset - now).count();
  // These constants count microseconds, so the difference of two instants has to be in that unit.
  constexpr std::int64_t kMinute = 60'000'000;
  constexpr std::int64_t kHour = 60 * kMinute;
  if (left <= 0) return usageLabel("resetMinutesCompact", {{"minutes", std::int64_t{0}}});
  if (left <= 36 * kHour) {
    // Rounding up before the split lets minutes carry into hours: 59 minutes 30 seconds become 60
    // minutes, shown as 1 hour. It also means 0 minutes appears only once the reset is reached.
    const std::int64_t minutes = usageCeilDiv(left, kMinute);
    const std::int64_t hours = minutes / 60;
    const std::int64_t rest = minutes % 60;
    if (hours == 0) return usageLabel("resetMinutesCompact", {{"minutes", rest}});
    if (rest == 0) {
      return usageLabel("resetHoursCompact", {{"hours", hours}, {"minutes", std::int64_t{0}}});
    }
    return usageLabel("resetHoursAndMinutesCompact", {{"hours", hours}, {"minutes", rest}});
  }
  // Beyond 36 hours both parts are cut instead: 50 hours 30 minutes give 2 days and 2 hours.
  const std::int64_t days = left / (24 * kHour);
  const std::int64_t hours = (left - days * 24 * kHour) / kHour;
  if (hours == 0) return usageLabel("resetsInDays", {{"days", days}, {"hours", std::int64_t{0}}});
  return usageLabel("resetDaysAndHoursCompact", {{"days", days}, {"hours", hours}});
}

std::string UsageFormat::ticketTimerDuration(std::int64_t millis) {
  // A negative time shows as 0m 0s. 3,725,000 ms are 3,725 seconds, hence 1h 2m 5s; hours keep
  // growing past 24.
  const std::int64_t seconds = std::max<std::int64_t>(0, millis) / 1000;
  const std::int64_t hours = seconds / 3600;
  const std::string rest =
      std::to_string(seconds / 60 % 60) + "m " + std::to_string(seconds % 60) + "s";
  return hours > 0 ? std::to_string(hours) + "h " + rest : rest;
}

UsageText UsageFormat::ticketUsageDetails(const std::optional<RivuUsageSummary>& summary) {
  const bool used = summary && summary->totalTokens >= 1;
  std::string percent = kMissing;
  if (summary && summary->totalTokens > 0) {
    // A summary without an allowance is measured against the default. With an allowance of
    // 1,000,000, 5,000 tokens give 0.5%.
    const double allowance = summary->weeklyTokenAllowance().value_or(kDefaultWeeklyAllowance);
    percent = ticketPlanBudgetPercent(static_cast<double>(summary->totalTokens) / allowance * 100);
  }
  return UsageText::of("UsageString", "ticketUsageDetails",
                       {{"tokens", used ? tokens(summary->totalTokens) : std::string(kMissing)},
                        {"percent", std::move(percent)}});
}

std::string UsageFormat::chartValue(const UsageMetricTab& tab, std::optional<double> value) {
  if (!value) return kMissing;
  if (tab.id == "remaining" || tab.id == "usage") return ticketPlanBudgetPercent(value);
  if (tab.id == "time-working") return duration(RivuUsageDecoding::rounded(*value));
  // These counts are written in full: 1,500 messages stay 1500, where the token format below would
  // give 1.5K.
  if (tab.id == "messages-sent" || tab.id == "tickets-created") {
    return std::to_string(RivuUsageDecoding::rounded(*value));
  }
  return tokens(RivuUsageDecoding::rounded(*value));
}

std::string UsageFormat::duration(std::int64_t millis) {
  // Seconds are dropped, so 119,999 ms give 1m and 5,400,000 ms give 1h 30m.
  const std::int64_t minutes = millis / 60'000;
  if (minutes < 60) return std::to_string(minutes) + "m";
  const std::int64_t hours = minutes / 60;
  const std::int64_t rest = minutes - 60 * hours;
  if (rest == 0) return std::to_string(hours) + "h";
  return std::to_string(hours) + "h " + std::to_string(rest) + "m";
}

UsageText UsageFormat::relativeWeekLabel(Instant weekStart, Instant now) {
  const Instant current = UsageAggregation::weekStart(now);
  const Instant shown = UsageAggregation::boundedWeekStart(weekStart, current);
  // Whole local weeks: a week holding a clock change has an hour more or less.
  const std::int64_t hours = std::chrono::duration_cast<std::chrono::hours>(current - shown).count();
  // Half a day of slack absorbs clock changes: a week of 167 hours gives 179 / 168 = 1, where 167
  // / 168 would give 0.
  const std::int64_t weeks = (hours + 12) / (24 * 7);
  if (weeks == 0) return usageLabel("thisWeek", {});
  if (weeks == 1) return usageLabel("lastWeek", {});
  return usageLabel("weeksAgo", {{"weeks", weeks}});
}

UsageText UsageFormat::backendWindow(bool compact, const AgentBackendUsageWindow& window) {
  UsageText state;
  // The limit is tested first, so a limited window shows as limited even when it reports a
  // remaining percentage.
  if (window.limited) {
    state = UsageText::of("SettingsString", "agentBackendLimited");
  } else if (!window.remainingPercent) {
    state = UsageText::of("SettingsString", "agentBackendOk");
  } else {
    state = usageLabel(compact ? "percentValue" : "capacityPercentLeft",
                       {{"percent", RivuUsageDecoding::rounded(*window.remainingPercent)}});
  }
  // Any id other than weekly takes the five-hour name.
  const bool weekly = window.id == "weekly";
  UsageText name = compact ? usageLabel(weekly ? "capacityWeeklyTag" : "capacityFiveHourTag", {})
                           : UsageText::of("SettingsString", weekly ? "agentBackendWeeklyWindow"
                                                                    : "agentBackendFiveHourWindow");
  return usageLabel("capacityWindowState",
                    {{"window", UsageText::nested(std::move(name))},
                     {"state", UsageText::nested(std::move(state))}});
}

}  // namespace trevix
