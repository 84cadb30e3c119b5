/*
 * Derives the usage button's state from the agents' capacities and rebuilds it when the agents or
 * the capacity source notify. The dialogs it opens ask the same capacities() for their numbers, so
 * button and dialog share one calculation.
 */
#include "preferences/views/usage_scope.h"

#include "agents/availability/agent_availability_provider.h"
#include "preferences/usage/usage_button_rules.h"
#include "preferences/views/usage_modal_view.h"
#include "preferences/views/usage_view_maps.h"

namespace trevix {

UsageScope::UsageScope(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_deps(std::move(dependencies)) {
  m_agentsListener = m_deps.agents->addListener([this] { rebuild(); });
  if (m_deps.capacitySource) {
    m_sourceListener = m_deps.capacitySource->addListener([this] { rebuild(); });
  }
  rebuild();
}

UsageScope::~UsageScope() {
  m_deps.agents->removeListener(m_agentsListener);
  if (m_deps.capacitySource) m_deps.capacitySource->removeListener(m_sourceListener);
}

std::vector<UsageBackendCapacity> UsageScope::capacities() const {
  const std::shared_ptr<AgentAvailabilityProvider>& agents = m_deps.agents;
  if (!agents->hasConnectedHost()) return {};
  const RivuWorkspaceSettings settings = agents->settings();
  // The lambdas borrow the local settings and the provider reference, so they may be used only
  // during this call.
  return UsageBackendCapacity::list(
      [&settings](std::string_view backend) { return settings.backendEnabled(backend); },
      agents->pooledBackendStatuses(),
      [&agents](const std::string& backend) { return agents->pooledUsageForBackend(backend); });
}

void UsageScope::rebuild() {
  m_button = UsageViewMaps::button(
      UsageButtonRules::build(capacities(), m_deps.agents->hasConnectedHost()));
  Q_EMIT changed();
}

void UsageScope::refresh() {
  m_deps.agents->refreshAgentBackendUsage();
}

QObject* UsageScope::openModal(bool managesProviders) {
  const std::shared_ptr<UsageProvider> usage = m_deps.agents->usageProvider();
  // Without a meter there is no week to open, and QML gets null.
  if (!usage) return nullptr;
  // The dialog calls back into this scope for capacities, so it must not outlive it; parenting it
  // here ties the two.
  return new UsageModalView({.usage = usage,
                             .capacitySource = m_deps.capacitySource,
                             .capacitiesOf = [this] { return capacities(); },
                             .managesProviders = managesProviders,
                             .clock = m_deps.clock},
                            this);
}

void UsageScope::modalClosed(QObject* modal) {
  // Passes over null, other types and dialogs owned elsewhere, such as those showSheet() gives to
  // a route.
  if (auto* view = qobject_cast<UsageModalView*>(modal); view && view->parent() == this) {
    view->close();
    // Listening has ended by now, but deletion waits for the event loop, so QML code still running
    // can finish with the object.
    view->deleteLater();
  }
}

}  // namespace trevix
