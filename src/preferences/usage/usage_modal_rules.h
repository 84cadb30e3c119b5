#pragma once

#include "agents/usage/usage_backend_capacity.h"
#include "agents/usage/usage_metric_tab.h"
#include "agents/usage/usage_text.h"
#include "base/time.h"
#include "models/rivu_usage_period_snapshot.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// What the weekly usage dialog shows from its inputs.
struct UsageModalInput {
  std::optional<RivuUsagePeriodSnapshot> period;
  bool hasError = false;
  Instant weekStart;
  Instant now;
  // None: no capacity section (no connected host).
  std::optional<std::vector<UsageBackendCapacity>> capacities;
  std::optional<std::string> backendFilter;
  UsageMetricTab tab;
};

struct UsageTabCard {
  UsageMetricTab tab;
  std::string value;
  bool selectable = false;
  bool selected = false;
  std::string key;  // "usage-metric-tab-<id>"
};

struct UsageWeekNavigation {
  UsageText label;
  Instant shown;
  Instant current;
  Instant previous;
  Instant next;
  bool middleEnabled = false;  // the shown week is not the current one
  bool nextEnabled = false;    // the shown week is before the current one
};

struct UsageChartDay {
  std::string calendarDate;
  std::string label;
  std::string value;
  bool hasValue = false;
  double barHeight = 0;
};

// "accent", "claude" or "text": a colour of the palette, or Claude Rivu's own.
struct UsageFilterPill {
  std::optional<std::string> backend;
  UsageText label;
  std::string key;  // "trevix-code-usage-backend-<claude|codex|both>"
  std::string dot;
  bool disabled = false;
  bool selected = false;
};

struct UsageModalContent {
  Instant weekStart;
  bool showsCapacity = false;
  bool showsRetry = false;
  bool filterApplies = true;
  std::vector<UsageTabCard> tabs;  // in rows of two
  UsageWeekNavigation navigation;
  std::vector<UsageChartDay> days;
  std::string barColor;
  std::vector<UsageFilterPill> pills;
};

class UsageModalRules {
 public:
  static constexpr double kMaximumHeightFraction = 0.8;
  // The barrier under the sheet: black at 60 % opacity, as ARGB.
  static constexpr unsigned kBarrierArgb = 0x99000000;
  static constexpr double kSectionGap = 18;
  static constexpr double kFilterGap = 6;
  static constexpr double kTabHeight = 62;
  static constexpr double kTabGap = 7;
  static constexpr double kTabValueSize = 18;
  static constexpr double kTabLabelSize = 10;
  static constexpr int kSelectedTabAlpha = 30;
  static constexpr double kNavigationHeight = 44;
  static constexpr double kNavigationIconSize = 24;
  static constexpr double kChartHeight = 172;
  static constexpr double kBarWidth = 22;
  static constexpr double kBarRadius = 7;
  static constexpr double kBarMaximum = 104;
  static constexpr double kBarMinimum = 4;
  static constexpr double kChartValueSize = 10;
  static constexpr double kChartLabelSize = 11;
  static constexpr double kPillDot = 7;
  static constexpr double kPillTextSize = 12;
  static constexpr double kPillGap = 4;
  static constexpr double kDisabledOpacity = 0.4;

  static UsageModalContent build(const UsageModalInput& input);
};

}  // namespace trevix
