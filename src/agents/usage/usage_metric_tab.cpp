/*
 * Turns a tab id into one counter of a usage period and lays a week out as seven chart days. Ids
 * are normalized before they are compared or dispatched on, except in fromId(), which looks for an
 * exact match. total() and days() both read through value(), so a tab's sum and its bars come from
 * the same counter.
 */
#include "agents/usage/usage_metric_tab.h"

#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_time.h"

namespace trevix {

// The list is built on first use and the reference stays valid afterwards. It must never become
// empty, because defaultTab() takes its front without a check.
const std::vector<UsageMetricTab>& UsageMetricTab::all() {
  static const std::vector<UsageMetricTab> kTabs = {
      {"tokens-used", "tokensUsed", UsageMetric::tokens},
      {"time-working", "timeWorking", UsageMetric::time},
      {"messages-sent", "messagesSent", UsageMetric::tokens},
      {"tickets-completed", "ticketsCompleted", UsageMetric::tokens},
  };
  return kTabs;
}

// Aliases are not resolved here: "remaining" matches no listed id and gives the default tab, not
// "usage".
UsageMetricTab UsageMetricTab::fromId(std::string_view id) {
  for (const UsageMetricTab& tab : all()) {
    if (tab.id == id) return tab;
  }
  return defaultTab();
}

std::string UsageMetricTab::normalizedId(std::string_view id) {
  if (id == "remaining") return "usage";
  if (id == "amount-used") return "tokens-used";
  return std::string(id);
}

bool UsageMetricTab::matches(const UsageMetricTab& other) const {
  return normalizedId(id) == normalizedId(other.id);
}

// Accepts more ids than all() lists, for example "usage" and "tickets-created", and takes aliases
// too: "remaining" becomes "usage" and passes.
bool UsageMetricTab::isChartSelectable() const {
  static constexpr std::array<std::string_view, 7> kSelectable = {
      "usage",         "tokens-used",     "cost",           "time-working",
      "messages-sent", "tickets-created", "tickets-completed"};
  const std::string normalized = normalizedId(id);
  for (std::string_view selectable : kSelectable) {
    if (normalized == selectable) return true;
  }
  return false;
}

std::string UsageMetricTab::metricText(UsageMetric metric) {
  return "UsageMetric." + std::string(enumName(metric));
}

double UsagePeriodAggregation::value(const RivuUsageCounters& counters, const UsageMetricTab& tab) {
  const std::string id = UsageMetricTab::normalizedId(tab.id);
  if (id == "usage") return counters.planPercent;
  if (id == "time-working") return static_cast<double>(counters.workingMillis);
  if (id == "messages-sent") return static_cast<double>(counters.messages);
  if (id == "tickets-created") return static_cast<double>(counters.ticketsCreated);
  if (id == "tickets-completed") return static_cast<double>(counters.ticketsCompleted);
  // An id without a branch above, "tokens-used" among them, reads the token count.
  return static_cast<double>(counters.tokens);
}

std::optional<double> UsagePeriodAggregation::total(
    const UsageMetricTab& tab, const std::optional<RivuUsagePeriodSnapshot>& week) {
  // A missing week yields no value instead of 0, so callers can tell it from a week without usage.
  if (!week) return std::nullopt;
  return value(week->countersFor(std::nullopt), tab);
}

std::vector<UsageDayValue> UsagePeriodAggregation::days(
    Instant weekStart, const std::optional<RivuUsagePeriodSnapshot>& week,
    const UsageMetricTab& tab, const std::optional<std::string>& backend) {
  std::vector<UsageDayValue> days;
  const LocalDateTime monday = toLocal(weekStart);
  for (int offset = 0; offset < 7; ++offset) {
    // Stepping by calendar day at noon keeps each entry on its own date when a clock change makes
    // a day shorter or longer than 24 hours. The day number may run past the month: from Monday 29
    // April, offset 4 asks for day 33, which fromLocal has to carry to 3 May.
    const LocalDateTime day =
        toLocal(fromLocal(monday.year, monday.month, monday.day + offset, 12));
    std::optional<double> value;
    // The qualified name is needed because the local variable hides the static method.
    if (week) value = UsagePeriodAggregation::value(week->countersFor(backend, day), tab);
    days.push_back({.calendarDate = RivuUsagePeriodSnapshot::calendarDate(day),
                    .label = UsageAggregation::weekdayDateLabel(day),
                    .value = value});
  }
  return days;
}

// days() applies whatever backend it is given, so a caller has to ask here before passing one.
bool UsagePeriodAggregation::backendFilterApplies(const UsageMetricTab& tab) {
  const std::string id = UsageMetricTab::normalizedId(tab.id);
  return id != "usage" && id != "tickets-created";
}

}  // namespace trevix
