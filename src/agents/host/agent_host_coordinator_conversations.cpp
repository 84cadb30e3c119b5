// The coordinator's conversation side: the ingress gate and state line kept in step with the
// host's state, messages dispatched by this Mac's own interface, and the workspace's cancel,
// clear and target calls handed to the conversation scheduler and its context cache.

#include "agents/host/agent_host_coordinator.h"

#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/conversation/foundation_conversation_work_queue.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "base/log.h"

#include <utility>

namespace trevix {

namespace {

// Reduces the host's state to two strings and acts when they change: a short gate key decides
// whether pending work is resumed, and a longer state line is written to the log. Both are rebuilt
// from the current fields at each synchronisation and compared with the last ones kept. Main
// Chat's hooks are installed before work is resumed, and the live turns of its changes flow out
// through localLiveTurns. The schedulers may not exist yet when these methods run, so calls meant
// for an absent one are skipped.
std::string ingressJoined(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ",";
    joined += name;
  }
  return joined;
}

std::string ingressFlag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// Holds just what should reopen the queues when it changes. With claiming allowed, healthy
// backends a and b and no enabled list, the key is "true/a,b/a,b"; without capabilities it is
// "false//".
std::string AgentHostCoordinator::conversationIngressGate() const {
  std::vector<std::string> healthy;
  std::vector<std::string> enabled;
  if (capabilities) {
    healthy = capabilities->healthyAgentBackends;
    // An unset enabled list means that the healthy backends count as enabled; a list that is set
    // but empty stays empty.
    enabled = capabilities->enabledAgentBackends.value_or(healthy);
  }
  return ingressFlag(canClaimRuns()) + "/" + ingressJoined(healthy) + "/" + ingressJoined(enabled);
}

std::string AgentHostCoordinator::conversationIngressStateLine() const {
  std::vector<std::string> healthy;
  std::vector<std::string> enabled;
  // Stays "null" when there are no capabilities or they leave the answer open, so the log tells
  // unknown from a plain "false". canClaimRuns treats both as no.
  std::string canExecute = "null";
  if (capabilities) {
    healthy = capabilities->healthyAgentBackends;
    enabled = capabilities->enabledAgentBackends.value_or(healthy);
    if (capabilities->canExecuteRuns) canExecute = ingressFlag(*capabilities->canExecuteRuns);
  }
  std::vector<std::string> clients;
  for (const std::shared_ptr<AgentClient>& client : agentClients) {
    clients.push_back(client->backend() + ":" + ingressFlag(client->isConnected()));
  }
  const bool conversationActive =
      conversationScheduler && conversationScheduler->isClaimingOrRunning();
  // Online here needs a registration and no host error; it says nothing about hosting being on or
  // claiming being paused, which show up in canClaim and queuePaused.
  return "online=" + ingressFlag(isRegistered() && !hostError) +
         " canClaim=" + ingressFlag(canClaimRuns()) +
         " sessionEligible=" + ingressFlag(sessionEligible) +
         " queuePaused=" + ingressFlag(queueClaimingPaused) + " canExecute=" + canExecute +
         " healthy=" + ingressJoined(healthy) + " enabled=" + ingressJoined(enabled) +
         " clients=" + ingressJoined(clients) +
         " conversationActive=" + ingressFlag(conversationActive) +
         " sourceOwner=" + sourceWorkCoordinator->owner().value_or("");
}

void AgentHostCoordinator::synchronizeConversationIngress() {
  if (disposed) return;
  // Comes first so that Main Chat has its eligibility check in place before it is asked to resume
  // below.
  installMainChatConversationHooks();
  // Repeated synchronisations neither resume work nor log again.
  std::string gate = conversationIngressGate();
  if (gate != ingressGateKey) {
    // Kept even when the gate has closed. Going from "true/a/a" to "false/a/a" and back therefore
    // counts as two changes, and the second one resumes the pending work.
    ingressGateKey = std::move(gate);
    if (canClaimRuns()) {
      if (conversationScheduler) conversationScheduler->resumePendingWork();
      if (mainChatScheduler) mainChatScheduler->resumePendingWork();
    }
  }
  std::string line = conversationIngressStateLine();
  if (line != lastIngressStateLine) {
    services.log->write("Trevix Rivu conversation ingress: " + line);
    lastIngressStateLine = std::move(line);
  }
  // Runs at each call, even with an unchanged gate; only the resuming above depends on a change.
  if (conversationScheduler) {
    conversationScheduler->start();
    conversationScheduler->schedule();
  }
  if (mainChatScheduler) mainChatScheduler->schedule();
}

void AgentHostCoordinator::dispatchLocalConversation(FoundationLocalConversationDispatch dispatch) {
  if (conversationScheduler) conversationScheduler->dispatchLocal(std::move(dispatch));
}

QCoro::Task<bool> AgentHostCoordinator::cancelLocalConversationTurn(std::string conversationId) {
  // The copy keeps the scheduler alive across the await, even if the coordinator lets go of it
  // meanwhile.
  const std::shared_ptr<FoundationConversationScheduler> scheduler = conversationScheduler;
  if (!scheduler) co_return false;
  co_return co_await scheduler->cancelConversationTurn(std::move(conversationId));
}

void AgentHostCoordinator::handleConversationCleared(std::string conversationId) {
  if (conversationScheduler) conversationScheduler->handleConversationCleared(conversationId);
}

Stream<std::optional<RivuProjectConversationLiveTurn>>
AgentHostCoordinator::localConversationLiveTurns() {
  // A subscriber may come before the first synchronisation, so the publisher is installed here
  // too; without it Main Chat turns would not reach the stream.
  installMainChatConversationHooks();
  return localLiveTurns.stream();
}

// The Main Chat scheduler's gate for conversation work and the stream its changes publish their
// local live runtime on.
void AgentHostCoordinator::installMainChatConversationHooks() {
  if (!mainChatScheduler) return;
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  mainChatScheduler->setEligibility([weak] {
    const auto self = weak.lock();
    // A coordinator that is gone answers no, so Main Chat takes no conversation work on its
    // behalf.
    return self && self->mayTakeConversationWork();
  });
  mainChatScheduler->setRuntimePublisher(
      [weak](std::optional<RivuProjectConversationLiveTurn> turn) {
        const auto self = weak.lock();
        // Turns can still arrive during teardown; they are dropped once the coordinator is
        // disposed or the stream closed.
        if (self && !self->disposed && !self->localLiveTurns.isClosed()) {
          self->localLiveTurns.add(std::move(turn));
        }
      });
}

void AgentHostCoordinator::targetConversationContext(std::string organizationId,
                                                     std::string projectId) {
  if (conversationContextCache) conversationContextCache->target(organizationId, projectId);
  std::string key = organizationId + "/" + projectId;
  // The cache above is targeted at each call, but the review status is refreshed only for a new
  // pair: targeting o/p twice in a row refreshes once.
  if (key == targetContextKey) return;
  targetContextKey = std::move(key);
  if (runScheduler) runScheduler->refreshReviewStatus();
}

}  // namespace trevix
