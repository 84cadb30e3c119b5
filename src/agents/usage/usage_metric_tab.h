#pragma once

#include "base/enum_names.h"
#include "base/time.h"
#include "models/rivu_usage_period_snapshot.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// The kind of value a metric tab shows.
enum class UsageMetric { tokens, time };

template <>
struct EnumNames<UsageMetric> {
  static constexpr std::string_view type = "UsageMetric";
  static constexpr std::array<std::string_view, 2> names = {"tokens", "time"};
};

// A metric tab of the weekly usage dialog. `label` names its `UsageLabel` text value.
struct UsageMetricTab {
  std::string id;
  std::string label;
  UsageMetric metric = UsageMetric::tokens;

  static constexpr std::string_view kDefaultId = "tokens-used";
  // The dialog's four tabs, in order; the first is the default.
  static const std::vector<UsageMetricTab>& all();
  static UsageMetricTab defaultTab() { return all().front(); }
  // The tab with exactly that id, else the default one.
  static UsageMetricTab fromId(std::string_view id);
  // "remaining" stands for "usage" and "amount-used" for "tokens-used".
  static std::string normalizedId(std::string_view id);
  bool matches(const UsageMetricTab& other) const;
  bool isChartSelectable() const;
  // "UsageMetric." and the metric's name.
  static std::string metricText(UsageMetric metric);
  friend bool operator==(const UsageMetricTab&, const UsageMetricTab&) = default;
};

// One bar of the week chart.
struct UsageDayValue {
  std::string calendarDate;
  std::string label;
  std::optional<double> value;
};

// The values the tabs read from a week's usage period.
class UsagePeriodAggregation {
 public:
  static double value(const RivuUsageCounters& counters, const UsageMetricTab& tab);
  // The week's total of every backend.
  static std::optional<double> total(const UsageMetricTab& tab,
                                     const std::optional<RivuUsagePeriodSnapshot>& week);
  // Monday to Sunday from `weekStart` by local calendar days; the values of one backend, or of
  // all when none; no values without a week.
  static std::vector<UsageDayValue> days(Instant weekStart,
                                         const std::optional<RivuUsagePeriodSnapshot>& week,
                                         const UsageMetricTab& tab,
                                         const std::optional<std::string>& backend);
  // Whether the backend filter applies to the tab (never to plan share nor tickets created).
  static bool backendFilterApplies(const UsageMetricTab& tab);
};

}  // namespace trevix
