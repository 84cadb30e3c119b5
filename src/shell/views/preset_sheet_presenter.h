#pragma once

// The composer settings sheet preset to an AI mode stop, opened on the root navigator of the
// place `place` answers (the launch surface, a preview's view); without a shown place nothing
// opens. Closing the top route asks `popTopRoute`, when given.
//
// Lifetime: held by std::shared_ptr by the inspection that opens sheets; a sheet it opened goes
// with its route. Runs on the engine's loop.

#include "agents/availability/agent_sheet_presenter.h"

#include <QtCore/QUrl>

#include <functional>

class QQuickItem;

namespace trevix {

class PresetSheetPresenter final : public AgentSheetPresenter {
 public:
  PresetSheetPresenter(std::function<void()> popTopRoute, std::function<QQuickItem*()> place,
                       QUrl view);
  Future<void> showComposerSettingsSheet(AgentPresetSheet sheet) override;
  void closeTopRouteIfPossible() override;

 private:
  std::function<void()> m_popTopRoute;
  std::function<QQuickItem*()> m_place;
  QUrl m_view;
};

}  // namespace trevix
