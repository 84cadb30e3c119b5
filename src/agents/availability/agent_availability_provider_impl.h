#pragma once

// The agent availability provider of one signed-in account. While this machine hosts work it
// adopts the host's agent clients and asks them directly (statuses, install, sign-in, usage,
// events); otherwise it reads what the account's hosts publish: the connected host, else the
// available hosts, else the presence of the account's host. Backend choice and the conversation
// preferences are built on that state; the usage and the conversations' preferences are families
// of their own.
//
// Lifetime: made by create() and held by std::shared_ptr by the account's feature bindings, which
// call dispose() when the account goes. Its coroutines and callbacks (probe passes, usage reads,
// installs, event processing, preference timers and writes, stream listeners) keep only a weak
// guard and end quietly once it is disposed or gone; answers arriving after that are dropped.
// Runs on the engine's event loop; the clock must outlive it.

#include "agents/availability/agent_availability_gateway.h"
#include "agents/availability/agent_availability_provider.h"
#include "agents/availability/agent_availability_usage.h"
#include "agents/availability/agent_conversation_preferences.h"
#include "agents/availability/agent_selection_callbacks.h"
#include "agents/usage/usage_provider.h"
#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/time.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class DebugLog;
class UsageAttributionRegistry;

class AgentAvailabilityProviderImpl final
    : public AgentAvailabilityProvider,
      public std::enable_shared_from_this<AgentAvailabilityProviderImpl> {
 public:
  struct Services {
    std::shared_ptr<AgentAvailabilityGateway> gateway;
    AgentPreferenceActions preferences;
    AgentSelectionCallbacks selection;
    // Off inside a resident preview instance: the catalog and host presence are not observed.
    bool observe = true;
    // Makes the account's usage meter, on first use.
    UsageProviderFactory usageProviders;
    // The engine's table of thread attributions; none resolves nothing.
    std::shared_ptr<UsageAttributionRegistry> attributions{};
    // For background failures; none drops them.
    std::shared_ptr<DebugLog> log{};
  };

  static std::shared_ptr<AgentAvailabilityProviderImpl> create(Services services, Clock& clock);
  ~AgentAvailabilityProviderImpl() override;

  void dispose() override;

  void connectFoundationAgentClients(std::vector<std::shared_ptr<AgentClient>> clients) override;
  void reconcileHostConnection(std::optional<RivuHostIdentity> connectedHost,
                               std::optional<std::string> selectedHostId,
                               bool hostsWorkLocally) override;
  void reconcileAvailableHosts(std::vector<RivuHostIdentity> hosts) override;
  bool canConfigureHost() const override;
  bool hasConnectedHost() const override;
  std::optional<std::string> connectedHostId() const override { return m_selectedHostId; }
  std::shared_ptr<const RivuHostCapabilities> configurationCapabilities() const override;
  std::optional<RivuHostPresence> hostPresence() const override { return m_hostPresence; }

  QCoro::Task<std::vector<AgentBackendStatus>> refreshAgentBackendStatuses() override;
  void recordAgentBackendStatus(AgentBackendStatus status) override;
  QCoro::Task<std::optional<AgentBackendStatus>> installAgentBackend(std::string backend) override;
  std::set<std::string> installingAgentBackends() const override;
  QCoro::Task<std::optional<AgentBackendStatus>> signInAgentBackend(std::string backend) override;
  QCoro::Task<std::optional<AgentBackendStatus>> waitForAgentBackendSignIn(
      std::string backend) override;
  QCoro::Task<void> cancelAgentBackendSignIn(std::string backend) override;
  bool agentBackendAwaitsSignInCode(std::string backend) const override;
  std::vector<std::string> manageableAgentBackends() const override;
  std::optional<std::vector<AgentBackendStatus>> agentBackendStatuses() const override;
  std::vector<AgentBackendStatus> pooledBackendStatuses() const override;

  std::map<std::string, AgentBackendUsage> agentBackendUsageByBackend() const override;
  std::optional<AgentBackendUsage> usageForBackend(std::string backend) override;
  std::optional<AgentBackendUsage> pooledUsageForBackend(std::string backend) override;
  void refreshAgentBackendUsage() override;
  std::shared_ptr<UsageProvider> usageProvider() override;
  UsageAttribution usageAttributionForThread(std::string threadId) const override;
  void handleCodexEvent(AgentEvent event) override;

  std::vector<RivuModelOption> modelCatalog() const override;
  RivuWorkspaceSettings settings() const override;

  bool agentBackendEligible(std::string backend, bool respectsUsageReserve = true) override;
  bool agentBackendOutOfUsage(std::string backend, bool respectsUsageReserve) override;
  bool agentBackendReachedUsageLimit(std::string backend) override;
  bool agentBackendUsesUsageReserve(std::string backend) override;
  bool managerChatMayUseUsageReserve() const override;
  std::optional<std::string> chooseAgentBackend(
      bool respectsUsageReserve,
      std::optional<std::string> preferredBackend = std::nullopt) override;
  std::optional<std::string> agentBackendPreferenceFor(
      const std::optional<RivuConversation>& conversation) const override;
  std::optional<std::string> requestedAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) const override;
  std::optional<std::string> requestedAgentBackend() const override;
  std::string currentAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) override;
  std::string currentAgentBackend() override;
  std::optional<std::string> currentAgentBackendForTicket(const RivuTicket& ticket) const override;
  std::vector<std::string> offeredAgentBackends() const override;
  bool showsAgentBackendChoice() const override;
  std::vector<std::string> unavailableAgentBackends(bool respectsUsageReserve = true) override;
  QCoro::Task<void> selectBackend(std::string backend) override;
  QCoro::Task<void> setBackendEnabled(std::string backend, bool enabled) override;

  void updateConversationAgentBackendPreference(std::optional<std::string> backend,
                                                std::string conversationId) override;
  void reconcileConversationPreference(
      const std::optional<RivuConversation>& conversation) override;

 private:
  friend class AgentAvailabilityUsage;
  friend class AgentConversationPreferences;
  using ClientList = std::shared_ptr<const std::vector<std::shared_ptr<AgentClient>>>;

  AgentAvailabilityProviderImpl(Services services, Clock& clock);

  void observeGateway();
  void notify();
  void logFailure(std::string_view lead, const std::exception_ptr& error) const;
  bool hasAdoptedClients() const;
  // The first adopted client of the normalised backend.
  std::shared_ptr<AgentClient> clientFor(std::string_view backend) const;
  // The connected host once reconciled (even none), else the available hosts once reconciled.
  const std::vector<RivuHostIdentity>* remoteHosts() const;
  void synchronizeRemoteHostCapabilities();

  Services m_services;
  Clock& m_clock;

  StreamSubscription m_catalogSubscription;
  StreamSubscription m_presenceSubscription;
  std::vector<RivuModelOption> m_modelCatalogFromBackend;
  std::optional<RivuHostPresence> m_hostPresence;

  // The adopted list as one object: a probe pass compares it by identity.
  ClientList m_agentClients;
  std::optional<std::vector<StreamSubscription>> m_eventSubscriptions;
  std::optional<std::vector<AgentBackendStatus>> m_backendStatuses;
  std::map<std::string, std::int64_t> m_statusGenerations;
  std::optional<std::set<std::string>> m_installingBackends;

  std::optional<std::vector<RivuHostIdentity>> m_connectedHostIdentities;
  std::optional<std::vector<RivuHostIdentity>> m_availableHosts;
  bool m_hostsWorkLocally = false;
  std::optional<std::string> m_selectedHostId;

  std::optional<std::string> m_lastChosenBackend;

  AgentAvailabilityUsage m_usage;
  AgentConversationPreferences m_preferences;
};

}  // namespace trevix
