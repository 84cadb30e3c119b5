/*
 * Serves the provider interface from plain fields, so code under test can run without real agent
 * backends or hosts. Calls that change something store their arguments in the fields later queries
 * read: a reconciled host feeds the configuration answers, a recorded status feeds the install and
 * sign-in answers, and an updated preference feeds the preference lookup. Assigning a field
 * directly tells no listener; recordAgentBackendStatus and
 * updateConversationAgentBackendPreference do. Lookups by backend normalize the name asked for but
 * not the stored one, so a test has to fill the sets and maps with normalized names.
 */
#pragma once

// A stand-in for the agent availability provider, for code that uses one (the shell's adapters,
// the inspection commands): every call is written down as "name(arguments)" in `calls`, and
// answers come from the public fields, which a test sets. Nothing is computed: eligibility,
// choice and usage answer what the test put there. A script, where a test gives one, answers an
// install, sign-in, wait or cancel in place of the stored status, when and how the test decides.

#include "agents/availability/agent_availability_provider.h"
#include "agents/usage/usage_provider.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

class RecordingAgentAvailabilityProvider final : public AgentAvailabilityProvider {
 public:
  void dispose() override {
    record("dispose()");
    Listenable::dispose();
  }

  void connectFoundationAgentClients(std::vector<std::shared_ptr<AgentClient>> adopted) override {
    // Joins the backends with commas, so two clients give "codex,claude" and an empty list gives
    // "()". Each pointer is dereferenced, so none may be null.
    std::string backends;
    for (const auto& client : adopted)
      backends += (backends.empty() ? "" : ",") + client->backend();
    record("connectFoundationAgentClients(" + backends + ")");
    clients = std::move(adopted);
  }
  void reconcileHostConnection(std::optional<RivuHostIdentity> connectedHost,
                               std::optional<std::string> selectedHostId,
                               bool hostsWorkLocally) override {
    // The text is built before selectedHostId is moved from below. An absent host or id is written
    // as "none", as in "(none,none,true)".
    record("reconcileHostConnection(" + (connectedHost ? connectedHost->id : "none") + "," +
           selectedHostId.value_or("none") + "," + (hostsWorkLocally ? "true" : "false") + ")");
    // No connected host stores an empty list rather than nullopt, so a test can tell "reconciled
    // to nothing" from "not reconciled yet".
    connectedHosts = connectedHost ? std::vector{*connectedHost} : std::vector<RivuHostIdentity>{};
    reconciledHostId = std::move(selectedHostId);
    worksLocally = hostsWorkLocally;
  }
  void reconcileAvailableHosts(std::vector<RivuHostIdentity> hosts) override {
    record("reconcileAvailableHosts(" + std::to_string(hosts.size()) + ")");
    availableHosts = std::move(hosts);
  }
  bool canConfigureHost() const override {
    // Working locally is enough by itself. Otherwise a connected host is needed, and both nullopt
    // and an empty list count as none.
    return worksLocally || (connectedHosts && !connectedHosts->empty());
  }
  // Reads availableHosts, not connectedHosts, so reconcileHostConnection alone does not change
  // this answer; reconcileAvailableHosts does.
  bool hasConnectedHost() const override { return availableHosts && !availableHosts->empty(); }
  std::optional<std::string> connectedHostId() const override { return reconciledHostId; }
  std::shared_ptr<const RivuHostCapabilities> configurationCapabilities() const override {
    return connectedHosts && !connectedHosts->empty() ? connectedHosts->front().capabilities
                                                      : nullptr;
  }

  QCoro::Task<std::vector<AgentBackendStatus>> refreshAgentBackendStatuses() override {
    record("refreshAgentBackendStatuses()");
    // Reports the stored statuses as they are: a refresh neither changes them nor notifies
    // listeners. Unset statuses come back as an empty list, while agentBackendStatuses keeps the
    // difference.
    co_return statuses.value_or(std::vector<AgentBackendStatus>{});
  }
  void recordAgentBackendStatus(AgentBackendStatus status) override {
    record("recordAgentBackendStatus(" + status.backend + ")");
    if (!statuses) statuses.emplace();
    // Drops the earlier status of the same backend, so recording twice leaves one entry, moved to
    // the end. Names are compared exactly as given. This has to run before the push_back, which
    // moves `status` away.
    std::erase_if(*statuses, [&](const auto& s) { return s.backend == status.backend; });
    statuses->push_back(std::move(status));
    notifyListeners();
  }
  QCoro::Task<std::optional<AgentBackendStatus>> installAgentBackend(std::string backend) override {
    record("installAgentBackend(" + backend + ")");
    // A script's result goes to the caller only. A script that wants later queries to see it must
    // also call recordAgentBackendStatus or set `statuses`.
    if (installScript) co_return co_await installScript(backend);
    co_return clientStatus(backend);
  }
  std::set<std::string> installingAgentBackends() const override { return installing; }
  QCoro::Task<std::optional<AgentBackendStatus>> signInAgentBackend(std::string backend) override {
    record("signInAgentBackend(" + backend + ")");
    if (signInScript) co_return co_await signInScript(backend);
    co_return clientStatus(backend);
  }
  QCoro::Task<std::optional<AgentBackendStatus>> waitForAgentBackendSignIn(
      std::string backend) override {
    record("waitForAgentBackendSignIn(" + backend + ")");
    if (waitScript) co_return co_await waitScript(backend);
    co_return clientStatus(backend);
  }
  QCoro::Task<void> cancelAgentBackendSignIn(std::string backend) override {
    record("cancelAgentBackendSignIn(" + backend + ")");
    // Without a script a cancel is only written down; stored statuses and awaitingSignInCode stay
    // as they were.
    if (cancelScript) co_await cancelScript(backend);
  }
  bool agentBackendAwaitsSignInCode(std::string backend) const override {
    return awaitingSignInCode.contains(AgentBackend::normalized(std::string_view(backend)));
  }
  std::vector<std::string> manageableAgentBackends() const override { return manageable; }
  std::optional<std::vector<AgentBackendStatus>> agentBackendStatuses() const override {
    return statuses;
  }
  std::vector<AgentBackendStatus> pooledBackendStatuses() const override {
    return statuses.value_or(std::vector<AgentBackendStatus>{});
  }

  std::map<std::string, AgentBackendUsage> agentBackendUsageByBackend() const override {
    return usage;
  }
  std::optional<AgentBackendUsage> usageForBackend(std::string backend) override {
    const auto found = usage.find(AgentBackend::normalized(std::string_view(backend)));
    return found == usage.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<AgentBackendUsage> pooledUsageForBackend(std::string backend) override {
    // Pooled and single usage share one map here, so a test cannot give them different answers.
    return usageForBackend(std::move(backend));
  }
  void refreshAgentBackendUsage() override { record("refreshAgentBackendUsage()"); }
  std::shared_ptr<UsageProvider> usageProvider() override { return meter; }
  UsageAttribution usageAttributionForThread(std::string threadId) const override {
    const auto found = attributions.find(threadId);
    return found == attributions.end() ? UsageAttribution::unknown() : found->second;
  }
  // Events are kept whole in `events` and leave no entry in `calls`.
  void handleCodexEvent(AgentEvent event) override { events.push_back(std::move(event)); }

  std::vector<RivuModelOption> modelCatalog() const override { return catalog; }
  RivuWorkspaceSettings settings() const override { return workspaceSettings; }

  bool agentBackendEligible(std::string backend, bool respectsUsageReserve = true) override {
    // The flag picks one of two independent sets. A backend found only in eligibleIgnoringReserve
    // is eligible with false and not eligible with true, which is how a test models a backend down
    // to its reserve. Neither set implies the other, so a backend eligible both ways belongs in
    // both.
    return (respectsUsageReserve ? eligible : eligibleIgnoringReserve)
        .contains(AgentBackend::normalized(std::string_view(backend)));
  }
  bool agentBackendOutOfUsage(std::string backend, bool respectsUsageReserve) override {
    // The exact opposite of eligibility: a backend missing from the chosen set counts as out of
    // usage, even if it is not in `limited`.
    return !agentBackendEligible(std::move(backend), respectsUsageReserve);
  }
  bool agentBackendReachedUsageLimit(std::string backend) override {
    return limited.contains(AgentBackend::normalized(std::string_view(backend)));
  }
  bool agentBackendUsesUsageReserve(std::string backend) override {
    return usingReserve.contains(AgentBackend::normalized(std::string_view(backend)));
  }
  bool managerChatMayUseUsageReserve() const override {
    // A setting left unset counts as permission.
    return workspaceSettings.managerChatMayUseUsageReserve.value_or(true);
  }
  std::optional<std::string> chooseAgentBackend(
      bool respectsUsageReserve, std::optional<std::string> preferredBackend) override {
    record("chooseAgentBackend(" + std::string(respectsUsageReserve ? "true" : "false") + "," +
           preferredBackend.value_or("none") + ")");
    // The arguments affect only the log; the same `chosen` is returned whatever backend is
    // preferred.
    return chosen;
  }
  std::optional<std::string> agentBackendPreferenceFor(
      const std::optional<RivuConversation>& conversation) const override {
    if (!conversation) return std::nullopt;
    // A pending entry wins over the conversation's own preference even when it holds nullopt. That
    // lets a cleared preference hide the stored one instead of falling back to it.
    if (const auto pending = pendingPreferences.find(conversation->id);
        pending != pendingPreferences.end()) {
      return pending->second;
    }
    return conversation->agentBackendPreference;
  }
  std::optional<std::string> requestedAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) const override {
    // Only the presence of a conversation matters, not which one, so all conversations share one
    // answer.
    return conversation ? requestedForConversation : requestedForWorkspace;
  }
  std::optional<std::string> requestedAgentBackend() const override {
    return requestedAgentBackendForConversation(selectedConversation);
  }
  std::string currentAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) override {
    return conversation ? currentForConversation : currentForNewConversation;
  }
  std::string currentAgentBackend() override {
    return currentAgentBackendForConversation(selectedConversation);
  }
  std::optional<std::string> currentAgentBackendForTicket(const RivuTicket& ticket) const override {
    const auto found = ticketBackends.find(ticket.id);
    return found == ticketBackends.end() ? std::nullopt : std::optional(found->second);
  }
  std::vector<std::string> offeredAgentBackends() const override { return offered; }
  // One offered backend is no choice, so the list needs at least two entries.
  bool showsAgentBackendChoice() const override { return offered.size() >= 2; }
  std::vector<std::string> unavailableAgentBackends(bool respectsUsageReserve = true) override {
    std::vector<std::string> unavailable;
    // Checks these two backends in fixed order whatever `offered` holds. With the chosen
    // eligibility set empty the result is both, Codex first.
    for (const char* backend : {AgentBackend::kCodex, AgentBackend::kClaude}) {
      if (!agentBackendEligible(backend, respectsUsageReserve)) unavailable.emplace_back(backend);
    }
    return unavailable;
  }
  QCoro::Task<void> selectBackend(std::string backend) override {
    // Selecting changes no answer: currentAgentBackend still reads the current* fields, which the
    // test sets.
    record("selectBackend(" + backend + ")");
    co_return;
  }
  QCoro::Task<void> setBackendEnabled(std::string backend, bool enabled) override {
    record("setBackendEnabled(" + backend + "," + (enabled ? "true" : "false") + ")");
    co_return;
  }

  void updateConversationAgentBackendPreference(std::optional<std::string> backend,
                                                std::string conversationId) override {
    record("updateConversationAgentBackendPreference(" + backend.value_or("none") + "," +
           conversationId + ")");
    // Stored before notifying, so a listener that asks agentBackendPreferenceFor at once gets the
    // new value. A nullopt backend is kept as an entry rather than erasing it.
    pendingPreferences[conversationId] = std::move(backend);
    notifyListeners();
  }
  void reconcileConversationPreference(
      const std::optional<RivuConversation>& conversation) override {
    // Only logs; the entry in pendingPreferences stays, so it goes on overriding the conversation
    // until the test removes it.
    record("reconcileConversationPreference(" + (conversation ? conversation->id : "none") + ")");
  }

  // What was called, in order; `onRecord` sees each call as it is written down.
  std::vector<std::string> calls;
  // Runs before the call is appended, so inside it `calls` still ends with the previous call. It
  // also runs before the method does its work, and sees the fields as they were.
  std::function<void(const std::string& call)> onRecord;
  std::vector<AgentEvent> events;

  // Scripts of a test's own; each called with the backend.
  using StatusScript =
      std::function<QCoro::Task<std::optional<AgentBackendStatus>>(std::string backend)>;
  // An empty script means the stored status is the answer; this holds for sign-in and wait as
  // well.
  StatusScript installScript;
  StatusScript signInScript;
  StatusScript waitScript;
  std::function<QCoro::Task<void>(std::string backend)> cancelScript;

  // Answers.
  std::vector<std::shared_ptr<AgentClient>> clients;
  std::optional<std::vector<RivuHostIdentity>> connectedHosts;
  std::optional<std::vector<RivuHostIdentity>> availableHosts;
  bool worksLocally = false;
  std::optional<std::string> reconciledHostId;
  std::optional<std::vector<AgentBackendStatus>> statuses;
  std::set<std::string> installing;
  std::set<std::string> awaitingSignInCode;
  std::vector<std::string> manageable;
  std::map<std::string, AgentBackendUsage> usage;
  std::shared_ptr<UsageProvider> meter;
  std::map<std::string, UsageAttribution> attributions;
  std::vector<RivuModelOption> catalog;
  // Built from an empty object, so a test starts with whatever settings fromMap gives when no key
  // is present.
  RivuWorkspaceSettings workspaceSettings = RivuWorkspaceSettings::fromMap(Value::object());
  std::optional<RivuConversation> selectedConversation;
  std::set<std::string> eligible;
  std::set<std::string> eligibleIgnoringReserve;
  std::set<std::string> limited;
  std::set<std::string> usingReserve;
  std::optional<std::string> chosen;
  // The inner optional separates "changed to no preference" from "no change pending", which is a
  // missing key.
  std::map<std::string, std::optional<std::string>> pendingPreferences;
  std::optional<std::string> requestedForConversation;
  std::optional<std::string> requestedForWorkspace;
  std::string currentForConversation = AgentBackend::kCodex;
  std::string currentForNewConversation = AgentBackend::kCodex;
  std::map<std::string, std::string> ticketBackends;
  std::vector<std::string> offered;

 private:
  void record(std::string call) {
    if (onRecord) onRecord(call);
    calls.push_back(std::move(call));
  }
  // The status a client of the backend would answer: the stored one, if any.
  std::optional<AgentBackendStatus> clientStatus(const std::string& backend) const {
    if (!statuses) return std::nullopt;
    for (const auto& status : *statuses) {
      // Only the asked name is normalized. A status stored under another spelling is not found,
      // and the caller gets nullopt as if none were stored.
      if (status.backend == AgentBackend::normalized(std::string_view(backend))) return status;
    }
    return std::nullopt;
  }
};

}  // namespace trevix::test
