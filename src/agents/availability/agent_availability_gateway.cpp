/*
 * Narrows the account's RivuGateway to the four calls the availability provider needs, passing
 * each straight to the method of the same name and keeping no state but the shared pointer.
 */
#include "agents/availability/agent_availability_gateway.h"

#include <utility>

namespace trevix {

namespace {

class WorkspaceAvailabilityGateway final : public AgentAvailabilityGateway {
 public:
  explicit WorkspaceAvailabilityGateway(std::shared_ptr<RivuGateway> gateway)
      : m_gateway(std::move(gateway)) {}

  Stream<std::vector<RivuModelOption>> observeModelCatalog() override {
    return m_gateway->observeModelCatalog();
  }
  Stream<std::optional<RivuHostPresence>> observeHostPresence() override {
    return m_gateway->observeHostPresence();
  }
  // Not a coroutine itself: it returns the inner gateway's own task, so no frame here holds the
  // argument or this adapter while the read runs.
  QCoro::Task<std::optional<RivuConversation>> readConversation(
      std::string conversationId) override {
    return m_gateway->readConversation(std::move(conversationId));
  }
  QCoro::Task<void> updateConversationSettings(
      RivuWorkspaceConversationSettings settings) override {
    return m_gateway->updateConversationSettings(std::move(settings));
  }

 private:
  // Must not be null, as the methods dereference it unchecked; shared ownership keeps the gateway
  // alive as long as this adapter.
  std::shared_ptr<RivuGateway> m_gateway;
};

}  // namespace

// Each call makes a new adapter, and adapters over one gateway share it.
std::shared_ptr<AgentAvailabilityGateway> AgentAvailabilityGateway::over(
    std::shared_ptr<RivuGateway> gateway) {
  return std::make_shared<WorkspaceAvailabilityGateway>(std::move(gateway));
}

}  // namespace trevix
