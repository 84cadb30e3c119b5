#pragma once

// What chat needs of the agent backends: which backend a conversation or ticket uses, the usage
// reserve, the model catalog and the AI mode stops. The shell's adapter forwards to the agent
// availability provider; it owns nothing and is never disposed. Runs on the engine's event loop.

#include "agents/availability/agent_availability_provider.h"
#include "agents/availability/agent_selection_callbacks.h"
#include "models/rivu_conversation.h"
#include "models/rivu_model_option.h"
#include "models/rivu_ticket.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatAgentAccess {
 public:
  virtual ~ChatAgentAccess() = default;
  virtual std::string currentAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) = 0;
  virtual std::optional<std::string> currentAgentBackendForTicket(
      const RivuTicket& ticket) const = 0;
  virtual void reconcileConversationPreference(
      const std::optional<RivuConversation>& conversation) = 0;
  virtual bool showsAgentBackendChoice() const = 0;
  virtual bool agentBackendUsesUsageReserve(std::string backend) = 0;
  virtual bool managerChatMayUseUsageReserve() const = 0;
  virtual std::vector<RivuModelOption> modelCatalog() const = 0;
  virtual QCoro::Task<void> selectBackend(std::string backend) = 0;
  // None clears the conversation's preference.
  virtual void updateConversationAgentBackendPreference(std::optional<std::string> backend,
                                                        std::string conversationId) = 0;
  virtual RivuWorkspaceSettings settings() const = 0;
  // Respecting the usage reserve.
  virtual std::vector<std::string> unavailableAgentBackends() = 0;
  // The AI mode stop (0 to 4) of an effort and model for the selected conversation's backend.
  virtual int performancePresetIndex(std::string reasoningEffort, std::string model) = 0;
  virtual std::string performanceKey(std::string reasoningEffort, std::string model) = 0;
};

class ChatAgentAdapter final : public ChatAgentAccess {
 public:
  ChatAgentAdapter(std::shared_ptr<AgentAvailabilityProvider> agents,
                   AgentSelectionCallbacks selection)
      : m_agents(std::move(agents)), m_selection(std::move(selection)) {}

  std::string currentAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) override;
  std::optional<std::string> currentAgentBackendForTicket(const RivuTicket& ticket) const override;
  void reconcileConversationPreference(
      const std::optional<RivuConversation>& conversation) override;
  bool showsAgentBackendChoice() const override;
  bool agentBackendUsesUsageReserve(std::string backend) override;
  bool managerChatMayUseUsageReserve() const override;
  std::vector<RivuModelOption> modelCatalog() const override;
  QCoro::Task<void> selectBackend(std::string backend) override;
  void updateConversationAgentBackendPreference(std::optional<std::string> backend,
                                                std::string conversationId) override;
  RivuWorkspaceSettings settings() const override;
  std::vector<std::string> unavailableAgentBackends() override;
  int performancePresetIndex(std::string reasoningEffort, std::string model) override;
  std::string performanceKey(std::string reasoningEffort, std::string model) override;

 private:
  std::shared_ptr<AgentAvailabilityProvider> m_agents;
  AgentSelectionCallbacks m_selection;
};

}  // namespace trevix
