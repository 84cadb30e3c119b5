/*
 * Feeds QML two values, the week's content and the capacity list, from the meter's selected week,
 * the controller's choices and the capacities. QML's choices go to the controller, whose
 * notification first moves the meter to the chosen week and then rebuilds; retry goes straight to
 * the meter. Each rebuild starts afresh from the current state and ends in changed(). The
 * constructor opens the week and close() gives it back, with m_open keeping the pair to one each.
 */
#include "preferences/views/usage_modal_view.h"

#include "agents/usage/usage_provider.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "preferences/usage/usage_button_rules.h"
#include "preferences/usage/usage_modal_controller.h"
#include "preferences/usage/usage_modal_rules.h"
#include "preferences/views/usage_view_maps.h"
#include "quilm/sheet/modal_sheet.h"
#include "quilm/sheet/modal_sheet_route.h"

#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

UsageModalView::UsageModalView(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_deps(std::move(dependencies)) {
  // The clock is dereferenced here and in each rebuild, so it must be set even when a controller
  // is given.
  if (!m_deps.controller) m_deps.controller = std::make_shared<UsageModalController>(*m_deps.clock);
  // Opened before any listener is added, so a notification sent during this call cannot run
  // rebuild() on a half-built view.
  m_deps.usage->openSelectedWeek(m_deps.controller->weekStart());
  m_open = true;
  m_controllerListener = m_deps.controller->addListener([this] {
    // The meter ignores a selection equal to its live one.
    m_deps.usage->selectWeek(m_deps.controller->weekStart());
    // Needed for a change of tab or backend, which leaves the week as it was and gives the meter
    // nothing to report.
    rebuild();
  });
  m_usageListener = m_deps.usage->addListener([this] { rebuild(); });
  if (m_deps.capacitySource) {
    m_capacityListener = m_deps.capacitySource->addListener([this] { rebuild(); });
  }
  rebuild();
}

UsageModalView::~UsageModalView() {
  close();
}

// Unique pointers hold the component and the dialog until open() returns, so a throw from it frees
// both and closes the week. After that the route owns them.
Future<void> UsageModalView::showSheet(QQuickItem* place, Dependencies dependencies) {
  QQmlEngine* engine = place ? qmlEngine(place) : nullptr;
  // Leaves before a dialog is made, so no week is opened without a sheet.
  if (!engine) return Future<void>::ready();
  auto builder = std::make_unique<QQmlComponent>(engine, QUrl(QString::fromLatin1(kSheet)),
                                                 QQmlComponent::PreferSynchronous);
  auto modal = std::make_unique<UsageModalView>(std::move(dependencies));
  ModalSheetOptions options;
  options.barrierColor = QColor::fromRgba(UsageModalRules::kBarrierArgb);
  options.useRootNavigator = true;
  options.maximumHeightFraction = UsageModalRules::kMaximumHeightFraction;
  options.properties = {{QStringLiteral("modal"), QVariant::fromValue<QObject*>(modal.get())}};
  ModalSheetRoute* route = ModalSheet::open(place, builder.get(), std::move(options));
  // The builder and the dialog go with the sheet; the dialog closes its week with it.
  builder.release()->setParent(route);
  // Becomes null if the route deletes the dialog before its result arrives, which the callback
  // checks.
  const QPointer<UsageModalView> shown = modal.release();
  shown->setParent(route);
  const Completer<void> closed;
  route->result().whenDone([closed, shown] {
    if (shown) shown->close();
    closed.tryComplete();
  });
  return closed.future();
}

void UsageModalView::close() {
  if (!m_open) return;
  // Cleared first, so a nested call or the destructor's later one returns at once. The listeners
  // go before the week closes, so closing it cannot start a rebuild.
  m_open = false;
  m_deps.controller->removeListener(m_controllerListener);
  m_deps.usage->removeListener(m_usageListener);
  if (m_deps.capacitySource) m_deps.capacitySource->removeListener(m_capacityListener);
  m_deps.usage->closeSelectedWeek();
}

void UsageModalView::rebuild() {
  const UsageSelectedWeek week = m_deps.usage->selectedWeek();
  UsageModalInput input{.hasError = week.error != nullptr,
                        .weekStart = m_deps.controller->weekStart(),
                        .now = m_deps.clock->now(),
                        .backendFilter = m_deps.controller->backendFilter(),
                        .tab = m_deps.controller->selectedTab()};
  if (week.snapshot) input.period.emplace(*week.snapshot);
  // Without a source the optional stays unset, which the rules can tell from a list with no
  // backends; m_capacities is empty in both cases.
  if (m_deps.capacitiesOf) input.capacities = m_deps.capacitiesOf();
  m_content = UsageViewMaps::modal(UsageModalRules::build(input));
  m_capacities.clear();
  if (input.capacities) {
    for (const UsageBackendCapacity& capacity : *input.capacities) {
      // Skipped only in this list: the rules above still receive the disabled backends.
      if (!capacity.enabled) continue;
      m_capacities.append(QVariantMap{
          {QStringLiteral("backend"), QString::fromStdString(capacity.backend)},
          {QStringLiteral("lines"),
           UsageViewMaps::backendLines(UsageButtonRules::backendLines(capacity.usage, true))}});
    }
  }
  Q_EMIT changed();
}

void UsageModalView::selectTab(const QString& id) {
  m_deps.controller->selectMetric(UsageMetricTab::fromId(id.toStdString()));
}

void UsageModalView::selectWeek(double millisecondsSinceEpoch) {
  m_deps.controller->selectWeek(
      Instant::fromMillisecondsSinceEpoch(static_cast<std::int64_t>(millisecondsSinceEpoch)));
}

void UsageModalView::selectBackend(const QString& backend) {
  m_deps.controller->selectBackendFilter(backend.isEmpty() ? std::nullopt
                                                           : std::optional(backend.toStdString()));
}

void UsageModalView::retry() {
  m_deps.usage->refreshSelectedWeek();
}

}  // namespace trevix
