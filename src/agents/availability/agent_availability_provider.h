#pragma once

// What the screens of an account know about the agent backends: which backends this machine, or
// the account's other hosts, can run, their statuses, install and sign-in, the usage left on each,
// the model catalog, and which backend a conversation or ticket uses. One provider per signed-in
// account, on the engine's event loop; it notifies its listeners on every change until disposed.
// Backend arguments are normalised ("claude" in any case and with blanks is "claude", anything
// else "codex") unless a member says otherwise.
//
// Lifetime: held by std::shared_ptr by the account's feature bindings, which dispose it with the
// account; its tasks do not keep it alive, and answers that arrive after dispose() are dropped.

#include "agents/runtimes/agent_backend.h"
#include "agents/runtimes/agent_backend_usage.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_event.h"
#include "agents/usage/usage_attribution.h"
#include "base/async/listenable.h"
#include "models/rivu_conversation.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_host_identity.h"
#include "models/rivu_host_presence.h"
#include "models/rivu_model_option.h"
#include "models/rivu_ticket.h"
#include "models/rivu_workspace_settings.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class UsageProvider;

class AgentAvailabilityProvider : public Listenable {
 public:
  // Ends every subscription, timer and the usage provider; later changes notify nobody.
  virtual void dispose() = 0;

  // ---- This machine's clients and the account's other hosts
  // The host's clients when hosting turns on, an empty list when it turns off. The same client
  // objects again change nothing.
  virtual void connectFoundationAgentClients(std::vector<std::shared_ptr<AgentClient>> clients) = 0;
  virtual void reconcileHostConnection(std::optional<RivuHostIdentity> connectedHost,
                                       std::optional<std::string> selectedHostId,
                                       bool hostsWorkLocally) = 0;
  virtual void reconcileAvailableHosts(std::vector<RivuHostIdentity> hosts) = 0;
  // This machine hosts work, or a connected host is known.
  virtual bool canConfigureHost() const = 0;
  // The available hosts are known and there is at least one.
  virtual bool hasConnectedHost() const = 0;
  // The connected host's id, else the selected host's, as last reconciled; absent before.
  virtual std::optional<std::string> connectedHostId() const = 0;
  // The capabilities of the connected host, if any.
  virtual std::shared_ptr<const RivuHostCapabilities> configurationCapabilities() const = 0;
  // The workspace's host presence as the backend last reported it; absent before, and where
  // nothing follows it.
  virtual std::optional<RivuHostPresence> hostPresence() const { return std::nullopt; }

  // ---- Statuses, install and sign-in (through the adopted client of the backend)
  // Probes every adopted client and answers the stored statuses.
  virtual QCoro::Task<std::vector<AgentBackendStatus>> refreshAgentBackendStatuses() = 0;
  // A status recorded while a probe pass runs wins over the pass's answer for that backend.
  virtual void recordAgentBackendStatus(AgentBackendStatus status) = 0;
  // None without a client; a failed install clears its mark before the error is passed on.
  virtual QCoro::Task<std::optional<AgentBackendStatus>> installAgentBackend(
      std::string backend) = 0;
  virtual std::set<std::string> installingAgentBackends() const = 0;
  // The client's sign-in status (not recorded here), or none without a client.
  virtual QCoro::Task<std::optional<AgentBackendStatus>> signInAgentBackend(
      std::string backend) = 0;
  virtual QCoro::Task<std::optional<AgentBackendStatus>> waitForAgentBackendSignIn(
      std::string backend) = 0;
  virtual QCoro::Task<void> cancelAgentBackendSignIn(std::string backend) = 0;
  // The client waits for a sign-in code; false without a client.
  virtual bool agentBackendAwaitsSignInCode(std::string backend) const = 0;
  // The backends of the adopted clients that share this machine's files, in adoption order.
  virtual std::vector<std::string> manageableAgentBackends() const = 0;
  // As stored: none until the first probe, remote derivation or recorded status.
  virtual std::optional<std::vector<AgentBackendStatus>> agentBackendStatuses() const = 0;
  // Over the available hosts when they are known, else the stored statuses (empty when none).
  virtual std::vector<AgentBackendStatus> pooledBackendStatuses() const = 0;

  // ---- Usage
  virtual std::map<std::string, AgentBackendUsage> agentBackendUsageByBackend() const = 0;
  virtual std::optional<AgentBackendUsage> usageForBackend(std::string backend) = 0;
  // Pooled by provider account over the available hosts when they are known.
  virtual std::optional<AgentBackendUsage> pooledUsageForBackend(std::string backend) = 0;
  // Starts the reads and returns at once; listeners hear of each answer.
  virtual void refreshAgentBackendUsage() = 0;
  // The account's usage meter, created on first use; null once disposed.
  virtual std::shared_ptr<UsageProvider> usageProvider() = 0;
  // The registered attribution of a provider thread, else the unknown one.
  virtual UsageAttribution usageAttributionForThread(std::string threadId) const = 0;
  // The listener of every adopted client's events: events of one thread are processed in
  // arrival order, different threads independently.
  virtual void handleCodexEvent(AgentEvent event) = 0;

  // ---- Catalog and settings
  virtual std::vector<RivuModelOption> modelCatalog() const = 0;
  // The current workspace settings, read afresh on every use.
  virtual RivuWorkspaceSettings settings() const = 0;

  // ---- Backend choice
  virtual bool agentBackendEligible(std::string backend, bool respectsUsageReserve = true) = 0;
  virtual bool agentBackendOutOfUsage(std::string backend, bool respectsUsageReserve) = 0;
  virtual bool agentBackendReachedUsageLimit(std::string backend) = 0;
  virtual bool agentBackendUsesUsageReserve(std::string backend) = 0;
  virtual bool managerChatMayUseUsageReserve() const = 0;
  // Alternates between two eligible backends while either lacks a headroom.
  virtual std::optional<std::string> chooseAgentBackend(
      bool respectsUsageReserve, std::optional<std::string> preferredBackend = std::nullopt) = 0;
  // A choice not yet stored wins over the conversation's stored preference.
  virtual std::optional<std::string> agentBackendPreferenceFor(
      const std::optional<RivuConversation>& conversation) const = 0;
  // What the user asked for, before availability: the conversation's, else the workspace's.
  virtual std::optional<std::string> requestedAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) const = 0;
  virtual std::optional<std::string> requestedAgentBackend() const = 0;
  // Where the conversation's work goes; never none.
  virtual std::string currentAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) = 0;
  virtual std::string currentAgentBackend() = 0;
  // The backend of the ticket's current job, else the ticket's own; no availability test.
  virtual std::optional<std::string> currentAgentBackendForTicket(
      const RivuTicket& ticket) const = 0;
  // Empty while no client is adopted.
  virtual std::vector<std::string> offeredAgentBackends() const = 0;
  virtual bool showsAgentBackendChoice() const = 0;
  virtual std::vector<std::string> unavailableAgentBackends(bool respectsUsageReserve = true) = 0;
  // Fail with an argument error on "backend" before any settings change.
  virtual QCoro::Task<void> selectBackend(std::string backend) = 0;
  virtual QCoro::Task<void> setBackendEnabled(std::string backend, bool enabled) = 0;

  // ---- A conversation's preference: visible at once, persisted 350 ms after the latest change
  // None records that the preference is to be cleared.
  virtual void updateConversationAgentBackendPreference(std::optional<std::string> backend,
                                                        std::string conversationId) = 0;
  // Called whenever the selected conversation's stored record arrives.
  virtual void reconcileConversationPreference(
      const std::optional<RivuConversation>& conversation) = 0;
};

}  // namespace trevix
