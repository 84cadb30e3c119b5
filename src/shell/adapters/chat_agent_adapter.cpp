/*
 * Answers chat's questions about agent backends by forwarding them to the availability provider,
 * while the workspace settings and the selected conversation come from the selection callbacks.
 * The one piece of work done here is placing an effort and a model on the list of AI mode stops:
 * performanceKey asks performancePresetIndex for a position and reads the key found there. The
 * position depends on the selected conversation's backend and on the saved work profile, so the
 * same effort and model can give another stop once either changes.
 */
#include "shell/adapters/chat_agent_adapter.h"

#include "agents/runtimes/backend_resolution.h"
#include "agents/runtimes/ticket_work_catalog.h"

#include <algorithm>

namespace trevix {

std::string ChatAgentAdapter::currentAgentBackendForConversation(
    const std::optional<RivuConversation>& conversation) {
  return m_agents->currentAgentBackendForConversation(conversation);
}

std::optional<std::string> ChatAgentAdapter::currentAgentBackendForTicket(
    const RivuTicket& ticket) const {
  return m_agents->currentAgentBackendForTicket(ticket);
}

void ChatAgentAdapter::reconcileConversationPreference(
    const std::optional<RivuConversation>& conversation) {
  m_agents->reconcileConversationPreference(conversation);
}

bool ChatAgentAdapter::showsAgentBackendChoice() const {
  return m_agents->showsAgentBackendChoice();
}

bool ChatAgentAdapter::agentBackendUsesUsageReserve(std::string backend) {
  return m_agents->agentBackendUsesUsageReserve(std::move(backend));
}

bool ChatAgentAdapter::managerChatMayUseUsageReserve() const {
  return m_agents->managerChatMayUseUsageReserve();
}

std::vector<RivuModelOption> ChatAgentAdapter::modelCatalog() const {
  return m_agents->modelCatalog();
}

QCoro::Task<void> ChatAgentAdapter::selectBackend(std::string backend) {
  return m_agents->selectBackend(std::move(backend));
}

void ChatAgentAdapter::updateConversationAgentBackendPreference(std::optional<std::string> backend,
                                                                std::string conversationId) {
  m_agents->updateConversationAgentBackendPreference(std::move(backend), std::move(conversationId));
}

RivuWorkspaceSettings ChatAgentAdapter::settings() const {
  return m_selection.settings();
}

std::vector<std::string> ChatAgentAdapter::unavailableAgentBackends() {
  return m_agents->unavailableAgentBackends(true);
}

int ChatAgentAdapter::performancePresetIndex(std::string reasoningEffort, std::string model) {
  const std::string backend =
      m_agents->currentAgentBackendForConversation(m_selection.selectedConversation());
  const RivuWorkspaceSettings settings = m_selection.settings();
  // A stop resolved from the saved work profile comes first. If there is none, or its key is not
  // in the list, the nearest preset decides.
  const std::optional<std::string> saved = TicketWorkCatalog::savedAiModeStop(
      backend, model, reasoningEffort, settings.ticketWorkProfile);
  if (saved) {
    const auto& stops = TicketWorkCatalog::stops();
    const auto found =
        std::find_if(stops.begin(), stops.end(),
                     [&](const TicketWorkCatalog::Stop& stop) { return stop.key == *saved; });
    // The distance from the start is the index: a match on the third stop gives 2.
    if (found != stops.end()) return static_cast<int>(found - stops.begin());
  }
  return BackendResolution::nearestPerformancePreset(reasoningEffort, model);
}

std::string ChatAgentAdapter::performanceKey(std::string reasoningEffort, std::string model) {
  const auto& stops = TicketWorkCatalog::stops();
  // Keeps the index inside the list: with five stops, 7 would become 4 and -1 would become 0. The
  // list must hold at least one stop, or the upper bound would fall below the lower.
  const int index = std::clamp(performancePresetIndex(std::move(reasoningEffort), std::move(model)),
                               0, static_cast<int>(stops.size()) - 1);
  return std::string(stops[static_cast<std::size_t>(index)].key);
}

}  // namespace trevix
