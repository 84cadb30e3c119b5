#pragma once

// What one weekly usage dialog (or the series of dialogs a caller opens with it) has selected:
// the metric tab, the week and the backend filter. Each change notifies once; a selection equal
// to the current one does not. Plain C++ on the engine's event loop; the clock must outlive it.

#include "agents/usage/usage_metric_tab.h"
#include "base/async/listenable.h"
#include "base/time.h"

#include <optional>
#include <string>

namespace trevix {

class Clock;

class UsageModalController final : public Listenable {
 public:
  explicit UsageModalController(Clock& clock, std::optional<UsageMetricTab> tab = std::nullopt,
                                std::optional<Instant> weekStart = std::nullopt);

  // None stands for the default tab.
  const std::optional<UsageMetricTab>& tab() const { return m_tab; }
  UsageMetricTab selectedTab() const { return m_tab.value_or(UsageMetricTab::defaultTab()); }
  UsageMetric metric() const { return selectedTab().metric; }
  // The selected week, fixed at the current week's start when first read without one.
  Instant weekStart();
  const std::optional<std::string>& backendFilter() const { return m_backendFilter; }

  void selectMetric(const UsageMetricTab& tab);
  // The time metric selects "time-working", any other "tokens-used".
  void selectLegacyMetric(UsageMetric metric);
  void selectBackendFilter(std::optional<std::string> backend);
  // The week of `date`, never one after the current week.
  void selectWeek(Instant date);

 private:
  Clock& m_clock;
  std::optional<UsageMetricTab> m_tab;
  std::optional<Instant> m_weekStart;
  std::optional<std::string> m_backendFilter;
};

}  // namespace trevix
