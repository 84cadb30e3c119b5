/*
 * Opens the preset sheet over whatever item the place callback answers at that moment, and reports
 * its closing as a future that the caller can await.
 */
#include "shell/views/preset_sheet_presenter.h"

#include "quilm/sheet/modal_sheet.h"
#include "quilm/sheet/modal_sheet_route.h"

#include <QtGui/QColor>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

PresetSheetPresenter::PresetSheetPresenter(std::function<void()> popTopRoute,
                                           std::function<QQuickItem*()> place, QUrl view)
    : m_popTopRoute(std::move(popTopRoute)), m_place(std::move(place)), m_view(std::move(view)) {}

Future<void> PresetSheetPresenter::showComposerSettingsSheet(AgentPresetSheet sheet) {
  QQuickItem* place = m_place ? m_place() : nullptr;
  QQmlEngine* engine = place ? qmlEngine(place) : nullptr;
  // No place, or an item without a QML engine, counts as closed already, so a caller awaiting the
  // sheet isn't left hanging.
  if (!engine) return Future<void>::ready();
  // Held by a unique_ptr until the route exists to take it over as its parent.
  auto builder = std::make_unique<QQmlComponent>(engine, m_view, QQmlComponent::PreferSynchronous);
  ModalSheetOptions options;
  options.barrierColor = QColor::fromRgba(AgentPresetSheet::kBarrierArgb);
  options.useRootNavigator = true;
  options.properties = {
      {QStringLiteral("model"), QString::fromStdString(sheet.model)},
      {QStringLiteral("reasoningEffort"), QString::fromStdString(sheet.reasoningEffort)},
      {QStringLiteral("selectedStopIndex"), sheet.selectedStopIndex},
      {QStringLiteral("fastMode"), sheet.fastMode}};
  ModalSheetRoute* route = ModalSheet::open(place, builder.get(), std::move(options));
  // The builder goes with the sheet.
  builder.release()->setParent(route);
  // The callback's copy shares its state with this one, so the returned future completes when the
  // route has its result, whatever that result is.
  const Completer<void> closed;
  route->result().whenDone([closed] { closed.tryComplete(); });
  return closed.future();
}

void PresetSheetPresenter::closeTopRouteIfPossible() {
  if (m_popTopRoute) m_popTopRoute();
}

}  // namespace trevix
