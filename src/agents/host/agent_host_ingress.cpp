/*
 * Keeps the conversation schedulers in step with the host's claim state and retires a host session
 * that was replaced. A synchronization installs the Main Chat hooks, compares a short gate string
 * with the previous one to decide whether pending work resumes, logs a changed state line, and
 * then schedules both queues. The class itself keeps just the last gate, state line and target
 * key, as change detectors; everything else is read from or written to the coordinator. Code that
 * runs after a wait or from a scheduler callback must take the coordinator back from a weak
 * pointer first.
 */
#include "agents/host/agent_host_ingress.h"

#include "agents/host/agent_host_cleanups.h"
#include "agents/host/agent_host_coordinator.h"
#include "agents/host/agent_host_reports.h"
#include "agents/host/agent_host_switch.h"
#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/conversation/foundation_conversation_work_queue.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runtimes/agent_client.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "base/log.h"
#include "gateway/core/rivu_host_gateway_exception.h"

#include <utility>
#include <vector>

namespace trevix {

namespace {

// Both the code and the marker must match before a session is retired, since the code alone also
// covers other failed preconditions.
constexpr std::string_view kReplacedSessionCode = "failed-precondition";
constexpr std::string_view kReplacedSessionMarker = "session is no longer registered";

// The separator depends on the text joined so far: {"a","b"} gives "a,b", and an empty list gives
// an empty string.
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

AgentHostIngress::AgentHostIngress(AgentHostCoordinator& host) : m_host(host) {}

AgentHostIngress::~AgentHostIngress() = default;

std::string AgentHostIngress::conversationIngressGate() const {
  std::vector<std::string> healthy;
  std::vector<std::string> enabled;
  if (const std::optional<RivuHostCapabilities>& capabilities = m_host.state().capabilities) {
    healthy = capabilities->healthyAgentBackends;
    // A missing enabled list means that the healthy backends count as enabled, while a present but
    // empty list stays empty.
    enabled = capabilities->enabledAgentBackends.value_or(healthy);
  }
  // Backend order is part of the key. A host that may claim, with a and b healthy and just a
  // enabled, yields "true/a,b/a".
  return ingressFlag(m_host.canClaimRuns()) + "/" + ingressJoined(healthy) + "/" +
         ingressJoined(enabled);
}

std::string AgentHostIngress::conversationIngressStateLine() const {
  const AgentHostState& state = m_host.state();
  std::vector<std::string> healthy;
  std::vector<std::string> enabled;
  // Three outcomes are kept apart: "null" when the capabilities or their flag are absent,
  // otherwise "true" or "false".
  std::string canExecute = "null";
  if (state.capabilities) {
    healthy = state.capabilities->healthyAgentBackends;
    enabled = state.capabilities->enabledAgentBackends.value_or(healthy);
    if (state.capabilities->canExecuteRuns) {
      canExecute = ingressFlag(*state.capabilities->canExecuteRuns);
    }
  }
  std::vector<std::string> clients;
  for (const std::shared_ptr<AgentClient>& client : m_host.clients()) {
    clients.push_back(client->backend() + ":" + ingressFlag(client->isConnected()));
  }
  const bool conversationActive =
      m_host.conversations() && m_host.conversations()->isClaimingOrRunning();
  return "online=" + ingressFlag(state.isRegistered() && !state.hostError) +
         " canClaim=" + ingressFlag(state.canClaimRuns()) +
         " sessionEligible=" + ingressFlag(state.sessionEligible) +
         " queuePaused=" + ingressFlag(state.queueClaimingPaused) + " canExecute=" + canExecute +
         " healthy=" + ingressJoined(healthy) + " enabled=" + ingressJoined(enabled) +
         " clients=" + ingressJoined(clients) +
         " conversationActive=" + ingressFlag(conversationActive) +
         " sourceOwner=" + m_host.sourceWork()->owner().value_or("");
}

void AgentHostIngress::synchronizeConversationIngress() {
  if (m_host.isDisposed()) return;
  installMainChatConversationHooks();
  const auto& conversations = m_host.conversations();
  const auto& mainChat = m_host.mainChat();
  // Repeated synchronisations neither resume work nor log again.
  std::string gate = conversationIngressGate();
  if (gate != m_ingressGateKey) {
    // The key is stored even while the host may not claim, so the later change is noticed:
    // "false/a/a" followed by "true/a/a" resumes work, a second "true/a/a" does not. On the first
    // call the stored key is unset and differs from any gate.
    m_ingressGateKey = std::move(gate);
    if (m_host.canClaimRuns()) {
      if (conversations) conversations->resumePendingWork();
      if (mainChat) mainChat->resumePendingWork();
    }
  }
  std::string line = conversationIngressStateLine();
  if (line != m_lastIngressStateLine) {
    m_host.context().services.log->write("Trevix Rivu conversation ingress: " + line);
    m_lastIngressStateLine = std::move(line);
  }
  // Outside the gate check on purpose: new work can arrive while the gate stays the same, so
  // scheduling happens on each synchronization.
  if (conversations) {
    conversations->start();
    conversations->schedule();
  }
  if (mainChat) mainChat->schedule();
}

void AgentHostIngress::dispatchLocalConversation(FoundationLocalConversationDispatch dispatch) {
  if (m_host.conversations()) m_host.conversations()->dispatchLocal(std::move(dispatch));
}

QCoro::Task<bool> AgentHostIngress::cancelLocalConversationTurn(std::string conversationId) {
  // The copied pointer keeps the scheduler alive across the await, even if the coordinator lets go
  // of it meanwhile.
  const std::shared_ptr<FoundationConversationScheduler> scheduler = m_host.conversations();
  if (!scheduler) co_return false;
  co_return co_await scheduler->cancelConversationTurn(std::move(conversationId));
}

void AgentHostIngress::handleConversationCleared(std::string conversationId) {
  if (m_host.conversations()) m_host.conversations()->handleConversationCleared(conversationId);
}

Stream<std::optional<RivuProjectConversationLiveTurn>>
AgentHostIngress::localConversationLiveTurns() {
  installMainChatConversationHooks();
  return m_host.schedulers().localLiveTurns();
}

// The Main Chat scheduler's gate for conversation work and the stream its changes publish their
// local live runtime on.
void AgentHostIngress::installMainChatConversationHooks() {
  const std::shared_ptr<FoundationMainChatChangeScheduler>& mainChat = m_host.mainChat();
  if (!mainChat) return;
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  // A coordinator that is gone answers false, so the scheduler gets no permission from a dead
  // host. A strong capture would keep the coordinator alive as long as the scheduler holds this
  // hook.
  mainChat->setEligibility([weak] {
    const auto self = weak.lock();
    return self && self->state().mayTakeConversationWork();
  });
  mainChat->setRuntimePublisher([weak](std::optional<RivuProjectConversationLiveTurn> turn) {
    // Disposal is checked as well, because a disposed coordinator can still be locked while
    // someone else holds it.
    const auto self = weak.lock();
    if (self && !self->isDisposed()) self->schedulers().publishLocalLiveTurn(std::move(turn));
  });
}

void AgentHostIngress::targetConversationContext(std::string organizationId,
                                                 std::string projectId) {
  if (m_host.conversationContext()) {
    m_host.conversationContext()->target(organizationId, projectId);
  }
  std::string key = organizationId + "/" + projectId;
  // Guards the review status refresh alone; the context cache above is given its target on each
  // call, repeated or not.
  if (key == m_targetContextKey) return;
  m_targetContextKey = std::move(key);
  if (m_host.runs()) m_host.runs()->refreshReviewStatus();
}

QCoro::Task<void> AgentHostIngress::setHostSessionEligibility(bool eligible, std::string reason) {
  AgentHostState& state = m_host.state();
  state.sessionEligible = eligible;
  state.sessionIneligibilityReason = eligible ? std::nullopt : std::optional(std::move(reason));
  // Listeners hear of the change before the report is awaited, so they need not wait for it to
  // finish.
  m_host.notifyListeners();
  co_await m_host.reports().reportHostState();
}

QCoro::Task<bool> AgentHostIngress::retireReplacedHostSession(std::exception_ptr error) {
  bool replaced = false;
  try {
    // Rethrowing is how the type behind an exception_ptr is inspected. A null pointer, or an
    // exception of another type, leaves the answer false and the session untouched.
    if (error) std::rethrow_exception(error);
  } catch (const RivuHostGatewayException& failure) {
    replaced = failure.code() == kReplacedSessionCode &&
               failure.message().find(kReplacedSessionMarker) != std::string::npos;
  } catch (...) {
  }
  if (!replaced) co_return false;
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  co_await m_host.cleanups().stopPresence();
  std::shared_ptr<AgentPreviewAdapter> previews;
  {
    // The strong reference ends with this block, so the next wait does not keep the coordinator
    // alive. The result is true even when the coordinator is gone, because it tells what the
    // failure meant, not how far the cleanup got.
    const auto self = weak.lock();
    if (!self) co_return true;
    AgentHostState& state = self->state();
    self->cleanups().forgetReachability();
    state.queueClaimingPaused = true;
    // Without an identity, ensureHostFolders and synchronizeLivePreviews in the registration class
    // do nothing until a new registration stores one.
    state.identity.reset();
    self->reports().cancelUsageRefresh();
    state.hostError = std::string(kReplacedSessionText);
    previews = self->context().previewAdapter;
  }
  // Runs on the local copy of the adapter pointer, which stays valid if the coordinator ends
  // during this wait.
  co_await previews->stopLivePreviews();
  if (!weak.lock()) co_return true;
  co_await m_host.hostingSwitch().terminateProviderProcesses(Duration::zero());
  if (const auto self = weak.lock()) self->notifyListeners();
  co_return true;
}

}  // namespace trevix
