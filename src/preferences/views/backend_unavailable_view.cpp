/*
 * Keeps a ready-made map of the card for QML. An availability notification rebuilds the map whole
 * and signals the change, while setEnabled leaves it alone, so a switch shows here when the
 * provider notifies.
 */
#include "preferences/views/backend_unavailable_view.h"

#include "agents/availability/agent_availability_provider.h"
#include "base/async/launch.h"
#include "preferences/views/agent_preferences_view_maps.h"

#include <utility>

namespace trevix {

BackendUnavailableView::BackendUnavailableView(std::shared_ptr<AgentAvailabilityProvider> agents,
                                               QObject* parent)
    : QObject(parent), m_agents(std::move(agents)) {
  m_listener = m_agents->addListener([this] { rebuild(); });
  rebuild();
}

BackendUnavailableView::~BackendUnavailableView() {
  // The listener holds a bare this, so it must go first.
  m_agents->removeListener(m_listener);
}

void BackendUnavailableView::rebuild() {
  m_card = AgentPreferencesViewMaps::unavailableCard(*m_agents);
  Q_EMIT changed();
}

void BackendUnavailableView::setEnabled(const QString& backend, bool enabled) {
  launch(m_agents->setBackendEnabled(backend.toStdString(), enabled), "switch the agent backend");
}

}  // namespace trevix
