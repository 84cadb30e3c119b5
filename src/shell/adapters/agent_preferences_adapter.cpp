/*
 * Writes the agent backend preferences through the preferences provider while keeping the other
 * workspace settings it has to resend.
 */
#include "shell/adapters/agent_preferences_adapter.h"

namespace trevix {

QCoro::Task<void> AgentPreferencesAdapter::update(bool claudeEnabled, bool codexEnabled,
                                                  bool managerChatMayUseUsageReserve,
                                                  std::optional<std::int64_t> reservePercent) {
  // Read at the time of the call, because the provider's update also takes the notification,
  // review and work fields and is handed their present values unchanged.
  const RivuWorkspaceSettings current = m_preferences->settings();
  PreferencesChange change{
      .agentBackendReservePercent = reservePercent,
      .claudeBackendEnabled = claudeEnabled,
      .clearAgentBackendReserve = !reservePercent.has_value(),
      .codexBackendEnabled = codexEnabled,
      .managerChatMayUseUsageReserve = managerChatMayUseUsageReserve,
  };
  return m_preferences->update(current.notificationPreference, current.skipReviews,
                               current.workModel, current.workReasoningEffort,
                               current.workServiceTier, std::move(change));
}

}  // namespace trevix
