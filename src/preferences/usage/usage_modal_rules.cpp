/*
 * Computes everything the weekly usage dialog draws from one input value. The week is bounded and
 * the backend filter settled first, since the navigation, the chart and the pills all build on
 * them. The metric cards, the week navigation, the bars and the pills follow, each as ready texts,
 * flags and sizes. The current time comes with the input, so no clock is read here.
 */
#include "preferences/usage/usage_modal_rules.h"

#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_format.h"

#include <algorithm>

namespace trevix {

namespace {

std::string usageBarColor(const std::optional<std::string>& backend) {
  if (!backend) return "accent";
  return *backend == "claude" ? "claude" : "text";
}

}  // namespace

UsageModalContent UsageModalRules::build(const UsageModalInput& input) {
  UsageModalContent content;
  content.weekStart = UsageAggregation::boundedWeekStart(input.weekStart, input.now);
  content.filterApplies = UsagePeriodAggregation::backendFilterApplies(input.tab);
  // A filter the tab cannot use is ignored here but stays in the input, so it applies again once a
  // fitting tab is chosen.
  const std::optional<std::string> backend =
      content.filterApplies ? input.backendFilter : std::nullopt;
  content.showsCapacity = input.capacities && !input.capacities->empty();
  // An error beside an existing period offers no retry; the figures at hand are shown instead.
  content.showsRetry = !input.period && input.hasError;

  for (const UsageMetricTab& tab : UsageMetricTab::all()) {
    // The card totals take the whole period; the backend filter narrows only the chart below.
    const bool selectable = tab.isChartSelectable();
    content.tabs.push_back(
        {.tab = tab,
         .value = UsageFormat::chartValue(tab, UsagePeriodAggregation::total(tab, input.period)),
         .selectable = selectable,
         .selected = selectable && tab.matches(input.tab),
         .key = "usage-metric-tab-" + tab.id});
  }

  UsageWeekNavigation& navigation = content.navigation;
  navigation.current = UsageAggregation::weekStart(input.now);
  navigation.shown = UsageAggregation::boundedWeekStart(content.weekStart, navigation.current);
  navigation.previous = UsageAggregation::weeksAfter(navigation.shown, -1);
  // Filled in even when the current week is shown; nextEnabled is what tells that this step is not
  // available.
  navigation.next = UsageAggregation::weeksAfter(navigation.shown, 1);
  navigation.label = UsageFormat::relativeWeekLabel(navigation.shown, input.now);
  navigation.middleEnabled = navigation.shown != navigation.current;
  navigation.nextEnabled = navigation.shown < navigation.current;

  const std::vector<UsageDayValue> days =
      UsagePeriodAggregation::days(content.weekStart, input.period, input.tab, backend);
  // Starting at 1 keeps the division below defined when each day is 0 or has no value. With 50 and
  // 200 the bars are 26 and 104 high; a day of 1 beside them would get 0.52 and is raised to 4.
  double maximum = 1;
  for (const UsageDayValue& day : days) {
    if (day.value) maximum = std::max(maximum, *day.value);
  }
  for (const UsageDayValue& day : days) {
    const double height =
        day.value ? std::max(kBarMinimum, *day.value * kBarMaximum / maximum) : kBarMinimum;
    content.days.push_back({.calendarDate = day.calendarDate,
                            .label = day.label,
                            .value = UsageFormat::chartValue(input.tab, day.value),
                            .hasValue = day.value.has_value(),
                            .barHeight = height});
  }
  content.barColor = usageBarColor(backend);

  struct PillSpec {
    std::optional<std::string> backend;
    const char* label;
    const char* key;
  };
  const PillSpec pills[] = {{std::nullopt, "chartBackendBoth", "both"},
                            {std::string("claude"), "chartBackendClaude", "claude"},
                            {std::string("codex"), "chartBackendCodex", "codex"}};
  for (const PillSpec& pill : pills) {
    // The pill for both backends is never disabled, and it is the selected one whenever the filter
    // does not apply.
    const bool disabled = !content.filterApplies && pill.backend.has_value();
    content.pills.push_back({.backend = pill.backend,
                             .label = UsageText::of("UsageLabel", pill.label),
                             .key = std::string("trevix-code-usage-backend-") + pill.key,
                             .dot = usageBarColor(pill.backend),
                             .disabled = disabled,
                             .selected = !disabled && backend == pill.backend});
  }
  return content;
}

}  // namespace trevix
