/*
 * Holds a dialog's selection and tells listeners when it changes. Each setter compares with the
 * effective value, defaults included, before it stores and notifies.
 */
#include "preferences/usage/usage_modal_controller.h"

#include "agents/usage/usage_aggregation.h"
#include "base/clock.h"

namespace trevix {

UsageModalController::UsageModalController(Clock& clock, std::optional<UsageMetricTab> tab,
                                           std::optional<Instant> weekStart)
    : m_clock(clock), m_tab(std::move(tab)), m_weekStart(weekStart) {}

Instant UsageModalController::weekStart() {
  if (!m_weekStart) m_weekStart = UsageAggregation::weekStart(m_clock.now());
  return *m_weekStart;
}

void UsageModalController::selectMetric(const UsageMetricTab& tab) {
  // Picking the default tab while none is stored counts as no change, so the stored tab stays
  // empty.
  if (tab.id == selectedTab().id) return;
  m_tab = tab;
  notifyListeners();
}

void UsageModalController::selectLegacyMetric(UsageMetric metric) {
  selectMetric(UsageMetricTab::fromId(metric == UsageMetric::time ? "time-working" : "tokens-used"));
}

void UsageModalController::selectBackendFilter(std::optional<std::string> backend) {
  if (backend == m_backendFilter) return;
  m_backendFilter = std::move(backend);
  notifyListeners();
}

void UsageModalController::selectWeek(Instant date) {
  // Bounding comes before the comparison, so another day of the shown week does not notify.
  const Instant week = UsageAggregation::boundedWeekStart(date, m_clock.now());
  if (week == weekStart()) return;
  m_weekStart = week;
  notifyListeners();
}

}  // namespace trevix
