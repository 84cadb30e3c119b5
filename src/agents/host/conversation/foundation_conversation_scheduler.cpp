// The conversation scheduler's queue and claim: signals in, one claim at a time, retries and
// deferrals of what could not be claimed, and the release of leases that cannot start.

#include "agents/host/conversation/foundation_conversation_scheduler.h"

#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using Scheduler = FoundationConversationScheduler;
using Signals = FoundationConversationWorkSignals;

}  // namespace

std::shared_ptr<Scheduler> Scheduler::create(FoundationConversationSchedulerSetup setup,
                                             Clock& clock, DebugLog& log) {
  // The constructor is private, so std::make_shared cannot reach it and a plain new is used.
  // Shared ownership from the first moment is required: claims take weak_from_this() to notice
  // that the scheduler is gone.
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(setup), clock, log));
}

// The queue's callback holds a plain this, not a weak pointer, so the queue must not call back
// once destruction has begun; the destructor disposes it for that reason.
Scheduler::FoundationConversationScheduler(FoundationConversationSchedulerSetup setup, Clock& clock,
                                           DebugLog& log)
    : m_setup(std::move(setup)),
      m_clock(clock),
      m_log(log),
      m_queue(clock, [this] { schedule(); }),
      m_claims(*this),
      m_steering(*this),
      m_sketches(*this),
      m_watches(*this) {}

Scheduler::~FoundationConversationScheduler() {
  m_queue.dispose();
}

// ---- keys and reads ----

std::string Scheduler::conversationKey(std::string_view organizationId, std::string_view projectId,
                                       std::string_view conversationId) {
  // Organization "o1", project "p1" and conversation "c1" give "o1/p1/c1", the key under which the
  // watches are asked for a conversation.
  std::string key;
  key.append(organizationId).append("/").append(projectId).append("/").append(conversationId);
  return key;
}

std::string Scheduler::scopeForLease(const RivuProjectConversationTurnLease& lease) {
  // A ticket turn gets "o1/p1/c1/t7" and a turn without a ticket "o1/p1/c1/project", so the two
  // can be active side by side while each scope holds one turn.
  return conversationKey(lease.organizationId, lease.projectId, lease.conversationId) + "/" +
         lease.targetTicketId.value_or("project");
}

std::string Scheduler::executorKeyFor(const RivuProjectConversationTurnLease& lease) {
  return scopeForLease(lease) + "/" + lease.provider;
}

const std::vector<std::string>& Scheduler::pendingWorkSignals() const {
  return m_queue.pendingWorkSignals();
}

const std::vector<std::string>& Scheduler::deferredWorkSignals() const {
  return m_queue.deferredWorkSignals();
}

std::optional<Instant> Scheduler::retryDueTime(const std::string& messageId) const {
  return m_queue.retryDueTime(messageId);
}

Scheduler::TurnPointer Scheduler::activeTurn(const std::string& scope) const {
  // A linear scan, since the list is a vector kept in insertion order. Null means the scope is
  // idle, which callers use as their busy test.
  for (const auto& [key, turn] : m_activeTurns) {
    if (key == scope) return turn;
  }
  return nullptr;
}

std::vector<Scheduler::TurnPointer> Scheduler::runningTurns() const {
  std::vector<TurnPointer> turns;
  turns.reserve(m_activeTurns.size());
  for (const auto& entry : m_activeTurns) turns.push_back(entry.second);
  return turns;
}

void Scheduler::storeActiveTurn(const std::string& scope, TurnPointer turn) {
  // Replacing in place keeps one entry per scope and leaves the scope's position in the order
  // unchanged.
  for (auto& entry : m_activeTurns) {
    if (entry.first == scope) {
      entry.second = std::move(turn);
      return;
    }
  }
  m_activeTurns.emplace_back(scope, std::move(turn));
}

void Scheduler::removeActiveTurn(const std::string& scope, const TurnPointer& turn) {
  // Scope and pointer must both match, so a turn that ends late cannot remove the one that has
  // since taken its scope.
  std::erase_if(m_activeTurns,
                [&](const auto& entry) { return entry.first == scope && entry.second == turn; });
}

bool Scheduler::mayClaim() const {
  // Without a permission function nothing is ever claimed.
  return m_setup.claimPermission && m_setup.claimPermission();
}

std::shared_ptr<AgentClient> Scheduler::clientFor(std::string_view provider) const {
  // The first client with a matching backend wins and null entries are skipped. A null result
  // makes the claim release its lease and raise the provider error.
  for (const std::shared_ptr<AgentClient>& client : m_setup.clients) {
    if (client && client->backend() == provider) return client;
  }
  return nullptr;
}

// ---- the queue ----

void Scheduler::enqueueWorkSignal(std::string signal) {
  // A signal without a readable scope skips the steering offer but is still queued. An offered
  // signal is queued too, so it is not lost if the running turn does not take it.
  if (const auto scope = Signals::scopeForSignal(signal)) {
    if (const TurnPointer turn = activeTurn(*scope)) m_steering.reserveSteeringSignal(turn, signal);
  }
  m_queue.enqueueWorkSignal(signal);
}

int Scheduler::nextClaimableSignalIndex() const {
  // The queue does not know the running turns, so it asks through this callback which scopes are
  // busy. A negative index means no signal can be claimed now.
  return m_queue.nextClaimableSignalIndex(
      [this](const std::string& scope) { return activeTurn(scope) != nullptr; });
}

bool Scheduler::workSignalRetryReady(const std::string& signal) const {
  return m_queue.workSignalRetryReady(signal);
}

void Scheduler::retainWorkSignalForRetry(const std::string& signal) {
  // A claim can outlive disposal and still reach this from its error handling; the check keeps it
  // from filling the queue again.
  if (m_disposed) return;
  if (const auto scope = Signals::scopeForSignal(signal)) {
    if (const TurnPointer turn = activeTurn(*scope)) m_steering.reserveSteeringSignal(turn, signal);
  }
  m_queue.retainWorkSignalForRetry(signal);
}

void Scheduler::scheduleWorkSignalRetry() {
  if (m_disposed) return;
  m_queue.scheduleWorkSignalRetry();
}

void Scheduler::deferWorkSignalUntilEvent(const std::string& signal) {
  if (m_disposed || signal.empty()) return;
  m_queue.deferWorkSignalUntilEvent(signal);
}

bool Scheduler::hasObservedStopForWorkSignal(const std::string& signal) const {
  const auto message = Signals::messageFromWorkSignal(signal);
  if (!message) return false;
  // Only the locally watched conversation is consulted, with no read from the gateway. An
  // unwatched conversation or a missing control counts as not stopped.
  const RivuProjectConversation* observed = m_watches.observedConversation(
      conversationKey(message->organizationId, message->projectId, message->conversationId));
  if (!observed || !observed->executionControls) return false;
  const auto& controls = *observed->executionControls;
  // The same "project" fallback as in scopeForLease: a message for ticket "t7" looks up "t7", one
  // without a ticket looks up "project".
  const auto control = controls.find(message->targetTicketId.value_or("project"));
  return control != controls.end() &&
         (control->second.state == "paused" || control->second.state == "stopping");
}

void Scheduler::removePendingMessage(const std::string& messageId) {
  m_queue.removePendingMessage(messageId);
}

void Scheduler::requeueDeferredWorkSignals() {
  // Works on a copy, so the loop does not depend on the queue's own list staying unchanged while
  // signals are offered to turns.
  const std::vector<std::string> deferred = m_queue.deferredWorkSignals();
  for (const std::string& signal : deferred) {
    if (const auto scope = Signals::scopeForSignal(signal)) {
      if (const TurnPointer turn = activeTurn(*scope))
        m_steering.reserveSteeringSignal(turn, signal);
    }
  }
  m_queue.resumeDeferredWorkSignals();
}

void Scheduler::resumePendingWork(bool recover) {
  if (m_disposed) return;
  requeueDeferredWorkSignals();
  if (recover) {
    // Makes the next claim run even when no signal is claimable; claim() then asks the gateway for
    // a turn without naming one.
    m_recoveryClaimPending = true;
    m_sketches.startSketchRecovery(true);
  }
  schedule();
}

void Scheduler::drainLocalDispatches() {
  if (m_disposed) return;
  // claim() ends here, so each finished claim starts the search for the next one.
  schedule();
}

void Scheduler::handleWorkSignalError(std::exception_ptr error) {
  m_log.couldNot("observe project conversation work", error);
}

void Scheduler::schedule() {
  if (m_disposed) return;
  // Steering and the release of idle watches come before the permission check, so running turns
  // are still served while new claims are not allowed.
  m_steering.scheduleAutomaticSteering();
  m_watches.releaseIdleWatches();
  if (!mayClaim()) return;
  // Runs before the in-flight check, so retries stay timed while a claim is busy.
  scheduleWorkSignalRetry();
  if (m_claimInFlight) return;
  // The explicit comparison with false matters: an unset flag is not equal to false, so the first
  // pass makes a recovery claim even with an empty queue. Testing the optional's truth would lose
  // that.
  if (nextClaimableSignalIndex() < 0 && m_recoveryClaimPending == false) return;
  launch(m_claims.claim(), "claim the next project conversation");
}

}  // namespace trevix
