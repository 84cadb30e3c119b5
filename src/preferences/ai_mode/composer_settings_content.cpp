/*
 * Builds the sheet's content in one pass from the provider's state and the agents' availability.
 * Without an availability provider it falls back on the stored preference and the caller's list of
 * unavailable backends. Without a connected host it returns before the notices are made, so they
 * stay empty while the fields set earlier are kept.
 */
#include "preferences/ai_mode/composer_settings_content.h"

#include "agents/availability/agent_availability_provider.h"
#include "agents/runtimes/agent_backend.h"
#include "preferences/ai_mode/ai_mode_provider.h"
#include "preferences/ai_mode/settings_sheet_text.h"

namespace trevix {

namespace {

// One source ruling the backend out is enough: the settings, a pooled status that is not ready, or
// a reached usage limit. A backend with neither status nor usage does not count as unavailable.
// `backend` must already be normalized, since just the status's name is normalized before
// comparing.
bool knownUnavailable(AgentAvailabilityProvider& agents, const std::string& backend) {
  if (!agents.settings().backendEnabled(backend)) return true;
  for (const AgentBackendStatus& status : agents.pooledBackendStatuses()) {
    if (AgentBackend::normalized(std::string_view(status.backend)) == backend && !status.isReady()) return true;
  }
  const std::optional<AgentBackendUsage> usage = agents.pooledUsageForBackend(backend);
  return usage && usage->anyLimited();
}

}  // namespace

ComposerSettingsContent ComposerSettingsContent::of(const AiModeProvider& provider,
                                                    const Inputs& inputs) {
  ComposerSettingsContent content;
  const std::optional<std::string> preference = provider.backend();
  AgentAvailabilityProvider* agents = inputs.agents;
  content.benefit = SettingsSheetText::benefit(provider.presetIndex());
  content.selectedBackend =
      agents ? std::optional(agents->currentAgentBackendForConversation(inputs.conversation))
             : preference;
  content.requestedBackend =
      agents ? agents->requestedAgentBackendForConversation(inputs.conversation) : std::nullopt;
  // With no request known for the conversation, the stored preference stands in for it.
  if (!content.requestedBackend) content.requestedBackend = preference;
  if (!agents) {
    content.unavailableBackends = inputs.unavailableBackends;
    content.showsBackendToggle = inputs.choosesBackend && inputs.showsBackendChoice;
    content.providerNotice =
        SettingsSheetText::providerNotice(content.selectedBackend, false, content.requestedBackend);
    return content;
  }
  // The dereference holds because selectedBackend is always filled above when `agents` is set.
  const std::string selected = AgentBackend::normalized(std::string_view(*content.selectedBackend));
  const RivuWorkspaceSettings settings = agents->settings();
  // An unset setting counts as permission to use the reserve.
  const bool mayUseReserve = settings.managerChatMayUseUsageReserve.value_or(true);
  content.noHost = !agents->hasConnectedHost();
  content.selectedBackendKnownUnavailable = knownUnavailable(*agents, selected);
  content.selectedBackendUsesReserve =
      mayUseReserve && agents->agentBackendUsesUsageReserve(selected);
  content.unavailableBackends = agents->unavailableAgentBackends(!mayUseReserve);
  // With one of the two backends disabled there is nothing to switch between.
  content.showsBackendToggle = inputs.choosesBackend && inputs.showsBackendChoice &&
                               settings.backendEnabled(AgentBackend::kCodex) &&
                               settings.backendEnabled(AgentBackend::kClaude);
  if (content.noHost) return content;
  content.providerNotice = SettingsSheetText::providerNotice(
      content.selectedBackend, content.selectedBackendKnownUnavailable, content.requestedBackend);
  if (content.selectedBackendUsesReserve) {
    content.reserveWarning = SettingsSheetText::reserveWarning(agents->usageForBackend(selected));
  }
  return content;
}

}  // namespace trevix
