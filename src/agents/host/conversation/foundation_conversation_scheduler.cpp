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

// The conversation key of a scope: the scope without its last ("/"-separated) part.
std::optional<std::string> schedulerConversationOfScope(const std::optional<std::string>& scope) {
  if (!scope) return std::nullopt;
  const std::size_t cut = scope->rfind('/');
  if (cut == std::string::npos) return std::nullopt;
  return scope->substr(0, cut);
}

// The message a recovered lease carries, for preparing its attachments as a signal claim does.
RivuProjectConversationMessage schedulerMessageOfLease(
    const RivuProjectConversationTurnLease& lease) {
  RivuProjectConversationMessage message;
  message.id = lease.messageId;
  message.organizationId = lease.organizationId;
  message.projectId = lease.projectId;
  message.conversationId = lease.conversationId;
  message.author = "user";
  message.body = lease.messageBody;
  message.targetTicketId = lease.targetTicketId;
  message.targetSketchId = lease.targetSketchId;
  message.attachments = lease.attachments;
  return message;
}

}  // namespace

struct FoundationConversationScheduler::ClaimState {
  RivuHostLaunchIdentity identity{"", "", ""};
  std::optional<std::string> signal;
  std::optional<RivuProjectConversationMessage> message;
  bool recovery = false;
  std::optional<RivuProjectConversationTurnLease> lease;
  // Set once the lease was released as unstarted, so the error handler does not release it again.
  bool released = false;
  // The signal's message whose attachments can never be prepared, and why: its turn is claimed
  // only to fail it, so that the message ends with that text instead of being retried.
  std::optional<std::string> unpreparableMessageId;
  std::exception_ptr unpreparable;
};

namespace {

// A preparation's local paths, or the failure no later preparation can get past; every other
// failure is thrown.
struct PreparedOrUnresolvable {
  std::map<std::string, std::string> localPaths;
  std::exception_ptr unresolvable;
};

QCoro::Task<PreparedOrUnresolvable> preparedOrUnresolvable(
    QCoro::Task<std::map<std::string, std::string>> preparing) {
  std::exception_ptr failure;
  try {
    co_return PreparedOrUnresolvable{.localPaths = co_await std::move(preparing),
                                     .unresolvable = nullptr};
  } catch (...) {
    failure = std::current_exception();
  }
  if (!FoundationConversationAttachmentStoreImpl::isUnresolvable(failure)) {
    std::rethrow_exception(failure);
  }
  co_return PreparedOrUnresolvable{.localPaths = {}, .unresolvable = failure};
}

// Fails the claimed turn of a message whose attachments no retry can prepare, with the
// preparation's text. A failure goes to the claim's handler, which releases the lease, and the
// message comes back as usual.
QCoro::Task<void> failUnpreparableTurn(
    std::shared_ptr<const RivuProjectConversationGateway> conversations,
    RivuHostLaunchIdentity identity, RivuProjectConversationTurnLease lease,
    std::exception_ptr unpreparable) {
  const std::string provider = lease.provider;
  co_await conversations->failTurn(
      std::move(identity), std::move(lease),
      RivuConversationTurnFailure{.failureCode = std::string(kHostConversationFailed),
                                  .failureMessage = FoundationActiveConversationTurn::boundedFailure(
                                      agentErrorText(unpreparable)),
                                  .handoffSummary = std::nullopt,
                                  .model = std::nullopt,
                                  .provider = provider});
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::create(FoundationConversationSchedulerSetup setup,
                                             Clock& clock, DebugLog& log) {
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(setup), clock, log));
}

Scheduler::FoundationConversationScheduler(FoundationConversationSchedulerSetup setup, Clock& clock,
                                           DebugLog& log)
    : m_setup(std::move(setup)),
      m_clock(clock),
      m_log(log),
      m_queue(clock, [this] { schedule(); }) {}

Scheduler::~FoundationConversationScheduler() {
  m_queue.dispose();
}

// ---- keys and reads ----

std::string Scheduler::conversationKey(std::string_view organizationId, std::string_view projectId,
                                       std::string_view conversationId) {
  std::string key;
  key.append(organizationId).append("/").append(projectId).append("/").append(conversationId);
  return key;
}

std::string Scheduler::scopeForLease(const RivuProjectConversationTurnLease& lease) {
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
  for (auto& entry : m_activeTurns) {
    if (entry.first == scope) {
      entry.second = std::move(turn);
      return;
    }
  }
  m_activeTurns.emplace_back(scope, std::move(turn));
}

void Scheduler::removeActiveTurn(const std::string& scope, const TurnPointer& turn) {
  std::erase_if(m_activeTurns,
                [&](const auto& entry) { return entry.first == scope && entry.second == turn; });
}

bool Scheduler::mayClaim() const {
  return m_setup.claimPermission && m_setup.claimPermission();
}

std::shared_ptr<AgentClient> Scheduler::clientFor(std::string_view provider) const {
  for (const std::shared_ptr<AgentClient>& client : m_setup.clients) {
    if (client && client->backend() == provider) return client;
  }
  return nullptr;
}

// ---- the queue ----

void Scheduler::enqueueWorkSignal(std::string signal) {
  if (const auto scope = Signals::scopeForSignal(signal)) {
    if (const TurnPointer turn = activeTurn(*scope)) reserveSteeringSignal(turn, signal);
  }
  m_queue.enqueueWorkSignal(signal);
}

int Scheduler::nextClaimableSignalIndex() const {
  return m_queue.nextClaimableSignalIndex(
      [this](const std::string& scope) { return activeTurn(scope) != nullptr; });
}

bool Scheduler::workSignalRetryReady(const std::string& signal) const {
  return m_queue.workSignalRetryReady(signal);
}

void Scheduler::retainWorkSignalForRetry(const std::string& signal) {
  if (m_disposed) return;
  if (const auto scope = Signals::scopeForSignal(signal)) {
    if (const TurnPointer turn = activeTurn(*scope)) reserveSteeringSignal(turn, signal);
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
  const auto observed = m_observedConversations.find(
      conversationKey(message->organizationId, message->projectId, message->conversationId));
  if (observed == m_observedConversations.end() || !observed->second.executionControls) {
    return false;
  }
  const auto& controls = *observed->second.executionControls;
  const auto control = controls.find(message->targetTicketId.value_or("project"));
  return control != controls.end() &&
         (control->second.state == "paused" || control->second.state == "stopping");
}

void Scheduler::removePendingMessage(const std::string& messageId) {
  m_queue.removePendingMessage(messageId);
}

void Scheduler::requeueDeferredWorkSignals() {
  const std::vector<std::string> deferred = m_queue.deferredWorkSignals();
  for (const std::string& signal : deferred) {
    if (const auto scope = Signals::scopeForSignal(signal)) {
      if (const TurnPointer turn = activeTurn(*scope)) reserveSteeringSignal(turn, signal);
    }
  }
  m_queue.resumeDeferredWorkSignals();
}

void Scheduler::resumePendingWork(bool recover) {
  if (m_disposed) return;
  requeueDeferredWorkSignals();
  if (recover) {
    m_recoveryClaimPending = true;
    startSketchRecovery(true);
  }
  schedule();
}

void Scheduler::drainLocalDispatches() {
  if (m_disposed) return;
  schedule();
}

void Scheduler::handleWorkSignalError(std::exception_ptr error) {
  m_log.couldNot("observe project conversation work", error);
}

void Scheduler::schedule() {
  if (m_disposed) return;
  scheduleAutomaticSteering();
  releaseIdleWatches();
  if (!mayClaim()) return;
  scheduleWorkSignalRetry();
  if (m_claimInFlight) return;
  if (nextClaimableSignalIndex() < 0 && m_recoveryClaimPending == false) return;
  launch(claim(), "claim the next project conversation");
}

// ---- the claim ----

QCoro::Task<void> Scheduler::claim() {
  if (m_disposed || m_claimInFlight || !mayClaim()) co_return;
  const std::optional<RivuHostLaunchIdentity> identity =
      m_setup.launchIdentity ? m_setup.launchIdentity() : std::nullopt;
  if (!identity) co_return;
  auto state = std::make_shared<ClaimState>();
  state->identity = *identity;
  const int index = nextClaimableSignalIndex();
  if (index < 0) {
    if (m_recoveryClaimPending == false) co_return;
    state->recovery = true;
    m_recoveryClaimPending = false;
  } else {
    state->signal = m_queue.takeWorkSignal(index);
    state->message = Signals::messageFromWorkSignal(*state->signal);
  }
  m_claimInFlight = true;
  if (state->message) {
    m_claimingConversation = conversationKey(
        state->message->organizationId, state->message->projectId, state->message->conversationId);
  }
  // Not the disposal-aware guard: a claim that outlives disposal still releases its lease.
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  std::exception_ptr error;
  try {
    co_await claimSteps(state);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const auto self = weak.lock();
    if (!self) co_return;
    co_await handleClaimError(state, error);
  }
  const auto self = weak.lock();
  if (!self) co_return;
  m_claimInFlight = false;
  m_claimingConversation.reset();
  drainLocalDispatches();
}

QCoro::Task<std::map<std::string, std::string>> Scheduler::prepareClaimAttachments(
    RivuProjectConversationMessage message, RivuHostLaunchIdentity identity) {
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  const std::shared_ptr<FoundationConversationAttachmentStoreImpl> store = m_setup.attachments;
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  if (!store) throw AgentStateError("The conversation attachment store is unavailable.");
  if (message.targetSketchId) co_await rememberSketchMessage(message);
  const FoundationPreparedConversationAttachments prepared = co_await store->prepare(
      message.attachments, message.id, message.organizationId, message.projectId);
  {
    const auto self = weak.lock();
    if (!self) co_return std::map<std::string, std::string>{};
  }
  if (message.targetSketchId) {
    co_await rememberSketchMessage(message);
    const auto self = weak.lock();
    if (!self) co_return std::map<std::string, std::string>{};
    startSketchRecovery(false);
  }
  co_await conversations->acknowledgeMessageAttachments(
      identity, RivuAttachmentReceipt{.attachments = prepared.attachments,
                                      .organizationId = message.organizationId,
                                      .projectId = message.projectId,
                                      .conversationId = message.conversationId,
                                      .messageId = message.id});
  co_return prepared.localPaths;
}

QCoro::Task<void> Scheduler::claimSteps(std::shared_ptr<ClaimState> state) {
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  std::map<std::string, std::string> localPaths;
  if (state->message) {
    observeConversationControls(state->message->conversationId, state->message->organizationId,
                                state->message->projectId);
    if (!state->message->attachments.empty()) {
      PreparedOrUnresolvable prepared = co_await preparedOrUnresolvable(
          prepareClaimAttachments(*state->message, state->identity));
      if (!weak.lock()) co_return;
      localPaths = std::move(prepared.localPaths);
      if (prepared.unresolvable) {
        state->unpreparableMessageId = state->message->id;
        state->unpreparable = prepared.unresolvable;
      }
    }
  }

  std::vector<std::string> excluded;
  for (const auto& entry : m_activeTurns) excluded.push_back(entry.first);
  std::optional<RivuProjectConversationTurnLease> claimed =
      co_await conversations->claimNextTurn(std::move(excluded), state->identity, state->signal);
  if (!weak.lock()) co_return;
  if (!claimed) {
    if (state->signal) co_await reconcileUnclaimedWorkSignal(*state->signal);
    co_return;
  }
  claimed->attachmentPaths = localPaths;
  state->lease = claimed;
  // A lease claimed without its signal's message (a recovery claim) has had nothing prepared:
  // its images would reach the agent only as transfer locators.
  if ((!state->message || state->message->id != claimed->messageId) &&
      !claimed->attachments.empty()) {
    observeControls(*claimed);
    PreparedOrUnresolvable recovered = co_await preparedOrUnresolvable(
        prepareClaimAttachments(schedulerMessageOfLease(*claimed), state->identity));
    if (!weak.lock()) co_return;
    state->lease->attachmentPaths = std::move(recovered.localPaths);
    if (recovered.unresolvable) {
      state->unpreparableMessageId = claimed->messageId;
      state->unpreparable = recovered.unresolvable;
    }
  }
  // Attachments no retry can prepare fail their message's turn with the reason, once.
  if (state->unpreparable && state->unpreparableMessageId == claimed->messageId) {
    m_log.couldNot("prepare the attachments of project conversation " + claimed->messageId,
                   state->unpreparable);
    co_await failUnpreparableTurn(conversations, state->identity, *claimed, state->unpreparable);
    if (!weak.lock()) co_return;
    state->released = true;
    removePendingMessage(claimed->messageId);
    co_return;
  }

  const RivuProjectConversationTurnLease hydrated = co_await hydrateContext(*state->lease);
  auto self = weak.lock();
  if (!self) co_return;
  state->lease = hydrated;
  removePendingMessage(hydrated.messageId);

  if (m_disposed || !mayClaim()) {
    co_await releaseClaimedLease(state->identity, hydrated);
    state->released = true;
    co_return;
  }
  if (!clientFor(hydrated.provider)) {
    co_await releaseClaimedLease(state->identity, hydrated);
    state->released = true;
    throw AgentStateError(std::string(kProviderUnavailable));
  }
  const std::string scope = scopeForLease(hydrated);
  const TurnPointer turn =
      authoritativeExecutor(executorKeyFor(hydrated), state->identity, hydrated);
  observeControls(hydrated);
  storeActiveTurn(scope, turn);
  if (state->recovery) m_recoveryClaimPending = true;
  runExecutor(turn);
}

QCoro::Task<void> Scheduler::handleClaimError(std::shared_ptr<ClaimState> state,
                                              std::exception_ptr error) {
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  if (state->lease && !state->released && !activeTurn(scopeForLease(*state->lease))) {
    try {
      co_await releaseClaimedLease(state->identity, *state->lease);
    } catch (...) {
      if (const auto self = weak.lock()) {
        m_log.couldNot("release conversation preparation", std::current_exception());
      }
    }
    if (!weak.lock()) co_return;
  }
  const bool observedStop = state->signal && hasObservedStopForWorkSignal(*state->signal);
  const Signals::ClaimFailureOutcome outcome =
      Signals::claimFailureOutcome(error, state->signal.has_value(), observedStop);
  using Requeue = Signals::ClaimFailureOutcome::Requeue;
  if (outcome.requeue == Requeue::deferUntilEvent) deferWorkSignalUntilEvent(*state->signal);
  if (outcome.requeue == Requeue::retry) retainWorkSignalForRetry(*state->signal);
  if (outcome.removeMessage && state->signal) {
    if (const auto messageId = Signals::messageIdFromWorkSignal(*state->signal)) {
      removePendingMessage(*messageId);
    }
  }
  if (outcome.log) m_log.couldNot("claim the next project conversation", error);
}

QCoro::Task<void> Scheduler::reconcileUnclaimedWorkSignal(std::string signal) {
  const std::optional<RivuProjectConversationMessage> message =
      Signals::messageFromWorkSignal(signal);
  if (!message) co_return;
  const std::weak_ptr<Scheduler> weak = weak_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  const std::optional<RivuProjectConversationMessage> durable = co_await withTimeout(
      m_clock, kMessageReadTimeout,
      conversations->readMessage(
          RivuConversationMessageAddress{.organizationId = message->organizationId,
                                         .projectId = message->projectId,
                                         .conversationId = message->conversationId,
                                         .messageId = message->id},
          true));
  const auto self = weak.lock();
  if (!self || m_disposed) co_return;
  std::optional<std::int64_t> observedGeneration;
  const auto observed = m_observedConversations.find(
      conversationKey(message->organizationId, message->projectId, message->conversationId));
  if (observed != m_observedConversations.end()) {
    observedGeneration = observed->second.conversationGeneration.value_or(0);
  }
  if (Signals::unclaimedSignalStillWaiting(*message, durable, observedGeneration)) {
    retainWorkSignalForRetry(signal);
  } else {
    removePendingMessage(message->id);
  }
}

QCoro::Task<void> Scheduler::releaseClaimedLease(RivuHostLaunchIdentity identity,
                                                 RivuProjectConversationTurnLease lease) {
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  DebugLog& log = m_log;
  const std::string provider = lease.provider;
  try {
    co_await conversations->releaseTurn(
        std::move(identity), std::move(lease),
        RivuConversationTurnRelease{.handoffSummary = std::string(kUnstartedHandoff),
                                    .provider = provider});
  } catch (...) {
    log.couldNot("release an unstarted conversation turn", std::current_exception());
  }
}

// ---- conversation watches ----

std::set<std::string> Scheduler::busyConversations() const {
  std::set<std::string> busy;
  for (const auto& [scope, turn] : m_activeTurns) {
    if (const auto key = schedulerConversationOfScope(scope)) busy.insert(*key);
  }
  for (std::size_t i = 0; i < m_queue.pendingWorkSignals().size(); ++i) {
    if (const auto key = schedulerConversationOfScope(m_queue.pendingScopeAt(i))) {
      busy.insert(*key);
    }
  }
  for (const std::string& signal : m_queue.deferredWorkSignals()) {
    if (const auto key = schedulerConversationOfScope(Signals::scopeForSignal(signal))) {
      busy.insert(*key);
    }
  }
  if (m_claimingConversation) busy.insert(*m_claimingConversation);
  for (const auto& entry : m_steeringPasses) {
    if (const auto key = schedulerConversationOfScope(entry.first)) busy.insert(*key);
  }
  for (const std::string& control : m_steeringControlsInFlight) {
    // A control key is the turn's scope, "/" and the control's sequence.
    const auto scope = schedulerConversationOfScope(control);
    if (const auto key = schedulerConversationOfScope(scope)) busy.insert(*key);
  }
  return busy;
}

void Scheduler::releaseIdleWatches() {
  if (m_watches.empty()) return;
  const std::set<std::string> busy = busyConversations();
  for (auto watch = m_watches.begin(); watch != m_watches.end();) {
    if (busy.contains(watch->first)) {
      ++watch;
      continue;
    }
    m_observedConversations.erase(watch->first);
    watch = m_watches.erase(watch);
  }
}

}  // namespace trevix
