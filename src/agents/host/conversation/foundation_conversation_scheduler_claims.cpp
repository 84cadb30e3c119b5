// The conversation scheduler's claim: the next signal or a recovery claimed under a turn lease,
// its attachments prepared and its context completed, and what could not be claimed or started
// reconciled, retried, deferred or released.

#include "agents/host/conversation/foundation_conversation_scheduler_claims.h"

#include "agents/host/conversation/foundation_active_conversation_turn.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <utility>

namespace trevix {

namespace {

using Claims = FoundationConversationSchedulerClaims;
using Scheduler = FoundationConversationScheduler;
using Signals = FoundationConversationWorkSignals;

// The message a recovered lease carries, for preparing its attachments as a signal claim does.
RivuProjectConversationMessage schedulerMessageOfLease(
    const RivuProjectConversationTurnLease& lease) {
  // The sketch target is carried over because prepareClaimAttachments takes a different path for
  // sketch messages.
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

// A preparation's local paths, or the failure no later preparation can get past; every other
// failure is thrown.
struct PreparedOrUnresolvable {
  // Either the paths are filled and the error is null, or the error is set and the paths are
  // empty. Callers test the error, as an empty map alone does not tell a failure.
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
  // A failure that may pass is rethrown to the claim's handler, which can retry or defer the
  // signal. Only a permanent one comes back as a value, so that the caller can go on and claim the
  // turn in order to fail it.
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
  // Copied first because the lease is moved into the same call that needs the provider.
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

// The claims object is a member of the scheduler, so the reference and this object die together.
// After every suspension a coroutine here must lock its weak pointer before it touches m_scheduler
// again.
Claims::FoundationConversationSchedulerClaims(Scheduler& scheduler) : m_scheduler(scheduler) {}

// Shared between claimSteps and handleClaimError, so that after a throw the handler can see how
// far the claim got: whether a signal was taken, a lease obtained or the lease already given back.
struct FoundationConversationSchedulerClaims::ClaimState {
  RivuHostLaunchIdentity identity{"", "", ""};
  // Empty for a recovery claim. The message can be empty even with a signal, when the signal does
  // not decode to one.
  std::optional<std::string> signal;
  std::optional<RivuProjectConversationMessage> message;
  bool recovery = false;
  // Set as soon as the gateway grants the turn and replaced by the completed lease later; from the
  // first assignment on, an error must lead to a release.
  std::optional<RivuProjectConversationTurnLease> lease;
  // Set once the lease was released as unstarted, so the error handler does not release it again.
  bool released = false;
  // The message whose attachments can never be prepared, and why: its turn is claimed only to
  // fail it, so that the message ends with that text instead of being retried.
  std::optional<std::string> unpreparableMessageId;
  std::exception_ptr unpreparable;
};

QCoro::Task<void> Claims::claim() {
  // Repeats the checks of schedule(), so the method holds its own rule of one claim at a time
  // whoever starts it.
  if (m_scheduler.m_disposed || m_scheduler.m_claimInFlight || !m_scheduler.mayClaim()) co_return;
  const std::optional<RivuHostLaunchIdentity> identity =
      m_scheduler.m_setup.launchIdentity ? m_scheduler.m_setup.launchIdentity() : std::nullopt;
  // Leaves before a signal is taken, so without a launch identity the queue stays as it was.
  if (!identity) co_return;
  auto state = std::make_shared<ClaimState>();
  state->identity = *identity;
  const int index = m_scheduler.nextClaimableSignalIndex();
  if (index < 0) {
    if (m_scheduler.m_recoveryClaimPending == false) co_return;
    state->recovery = true;
    // Cleared before the claim runs, so one request gives one attempt. claimSteps sets it again
    // when the attempt started a turn, which repeats recovery until the gateway has nothing more
    // to give.
    m_scheduler.m_recoveryClaimPending = false;
  } else {
    // The signal leaves the queue here. From now on a failed or empty claim has to put it back
    // itself, or the message would be forgotten.
    state->signal = m_scheduler.m_queue.takeWorkSignal(index);
    state->message = Signals::messageFromWorkSignal(*state->signal);
  }
  // Set before the first co_await: on the single event loop no other claim can slip in between the
  // checks and this line.
  m_scheduler.m_claimInFlight = true;
  if (state->message) {
    m_scheduler.m_claimingConversation = Scheduler::conversationKey(
        state->message->organizationId, state->message->projectId, state->message->conversationId);
  }
  // Not the disposal-aware guard: a claim that outlives disposal still releases its lease.
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  // C++ does not allow co_await inside a catch handler, so the error is stored and handled after
  // it.
  std::exception_ptr error;
  try {
    co_await claimSteps(state);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (!weak.lock()) co_return;
    // Runs while the claim still counts as in flight, so a signal put back by the handler cannot
    // be claimed before the old lease is dealt with.
    co_await handleClaimError(state, error);
  }
  const auto self = weak.lock();
  if (!self) co_return;
  // Must be cleared before drainLocalDispatches(), because schedule() returns early while a claim
  // is in flight and the queue would stand still.
  m_scheduler.m_claimInFlight = false;
  m_scheduler.m_claimingConversation.reset();
  m_scheduler.drainLocalDispatches();
}

QCoro::Task<std::map<std::string, std::string>> Claims::prepareClaimAttachments(
    RivuProjectConversationMessage message, RivuHostLaunchIdentity identity) {
  // The weak pointer, store and gateway are copied out before the first suspension, so the store
  // and gateway can be used afterwards without going through the scheduler.
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const std::shared_ptr<FoundationConversationAttachmentStoreImpl> store =
      m_scheduler.m_setup.attachments;
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_scheduler.m_setup.conversations;
  if (!store) throw AgentStateError("The conversation attachment store is unavailable.");
  if (message.targetSketchId) co_await m_scheduler.m_sketches.rememberSketchMessage(message);
  const FoundationPreparedConversationAttachments prepared = co_await store->prepare(
      message.attachments, message.id, message.organizationId, message.projectId);
  {
    const auto self = weak.lock();
    // The empty map only ends the coroutine. claimSteps makes the same liveness check right after
    // and stops, so it is not taken for a message without files.
    if (!self) co_return std::map<std::string, std::string>{};
  }
  if (message.targetSketchId) {
    // The message is remembered once more after the store has finished, and only then is sketch
    // recovery started.
    co_await m_scheduler.m_sketches.rememberSketchMessage(message);
    const auto self = weak.lock();
    if (!self) co_return std::map<std::string, std::string>{};
    m_scheduler.m_sketches.startSketchRecovery(false);
  }
  // Sent only after preparation succeeded, with the attachments as the store returned them. If
  // this call throws, the local paths are not returned and the preparation counts as failed.
  co_await conversations->acknowledgeMessageAttachments(
      identity, RivuAttachmentReceipt{.attachments = prepared.attachments,
                                      .organizationId = message.organizationId,
                                      .projectId = message.projectId,
                                      .conversationId = message.conversationId,
                                      .messageId = message.id});
  co_return prepared.localPaths;
}

QCoro::Task<void> Claims::claimSteps(std::shared_ptr<ClaimState> state) {
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_scheduler.m_setup.conversations;
  std::map<std::string, std::string> localPaths;
  if (state->message) {
    // Watching starts before any slow step, so a stop observed during the claim can be taken into
    // account by handleClaimError.
    m_scheduler.m_watches.observeConversationControls(
        state->message->conversationId, state->message->organizationId, state->message->projectId);
    if (!state->message->attachments.empty()) {
      PreparedOrUnresolvable prepared = co_await preparedOrUnresolvable(
          prepareClaimAttachments(*state->message, state->identity));
      if (!weak.lock()) co_return;
      localPaths = std::move(prepared.localPaths);
      // Does not end the claim: the turn has to be leased before it can be failed, so the reason
      // is kept until failedUnpreparable.
      if (prepared.unresolvable) {
        state->unpreparableMessageId = state->message->id;
        state->unpreparable = prepared.unresolvable;
      }
    }
  }

  std::vector<std::string> excluded;
  // Scopes with a running turn are passed along so that the gateway leaves them out. With
  // "o1/p1/c1/t7" active, a turn for "o1/p1/c1/project" can still be claimed.
  for (const auto& entry : m_scheduler.m_activeTurns) excluded.push_back(entry.first);
  std::optional<RivuProjectConversationTurnLease> claimed =
      co_await conversations->claimNextTurn(std::move(excluded), state->identity, state->signal);
  if (!weak.lock()) co_return;
  // For a signal, the stored message decides between retry and removal. For a recovery claim the
  // pending flag stays false, which ends the chain of recoveries.
  if (!claimed) {
    if (state->signal) co_await reconcileUnclaimedWorkSignal(*state->signal);
    co_return;
  }
  claimed->attachmentPaths = localPaths;
  // From here on an exception leads handleClaimError to release the lease.
  state->lease = claimed;

  // A lease claimed without its signal's message (a recovery claim) has had nothing prepared:
  // its images would reach the agent only as transfer locators.
  if ((!state->message || state->message->id != claimed->messageId) &&
      !claimed->attachments.empty()) {
    m_scheduler.m_watches.observeControls(*claimed);
    PreparedOrUnresolvable recovered = co_await preparedOrUnresolvable(
        prepareClaimAttachments(schedulerMessageOfLease(*claimed), state->identity));
    if (!weak.lock()) co_return;
    // If the signal was for message "m1" but the lease is for "m2", the paths prepared for "m1"
    // are replaced by those of "m2".
    state->lease->attachmentPaths = std::move(recovered.localPaths);
    // Overwrites a reason noted for the signal's message, so the id and the error describe the
    // message that was leased.
    if (recovered.unresolvable) {
      state->unpreparableMessageId = claimed->messageId;
      state->unpreparable = recovered.unresolvable;
    }
  }
  // Checked before hydration, so no context is completed for a turn that is about to be failed.
  if (co_await failedUnpreparable(state)) co_return;

  const RivuProjectConversationTurnLease hydrated =
      co_await m_scheduler.hydrateContext(*state->lease);
  if (!weak.lock()) co_return;
  state->lease = hydrated;
  // The message may have been queued again while the claim was running; removing it keeps a
  // started message from being claimed a second time.
  m_scheduler.removePendingMessage(hydrated.messageId);

  // Disposal or a withdrawn permission can happen during any of the awaits above, so both are
  // checked again just before the turn would start.
  if (m_scheduler.m_disposed || !m_scheduler.mayClaim()) {
    co_await releaseClaimedLease(state->identity, hydrated);
    state->released = true;
    co_return;
  }
  if (!m_scheduler.clientFor(hydrated.provider)) {
    co_await releaseClaimedLease(state->identity, hydrated);
    // Set before the throw, so that handleClaimError still judges the error but leaves the lease
    // alone.
    state->released = true;
    throw AgentStateError(std::string(kProviderUnavailable));
  }
  const std::string scope = Scheduler::scopeForLease(hydrated);
  const Scheduler::TurnPointer turn = m_scheduler.authoritativeExecutor(
      Scheduler::executorKeyFor(hydrated), state->identity, hydrated);
  m_scheduler.m_watches.observeControls(hydrated);
  // Stored before the run starts, so the scope counts as busy at once. It also tells
  // handleClaimError that the turn now owns the lease, which must then not be released as
  // unstarted.
  m_scheduler.storeActiveTurn(scope, turn);
  // A recovery that found a turn may not have found the last one, so another is asked for; the
  // schedule at the end of claim() picks it up.
  if (state->recovery) m_scheduler.m_recoveryClaimPending = true;
  m_scheduler.runExecutor(turn);
}

QCoro::Task<bool> Claims::failedUnpreparable(std::shared_ptr<ClaimState> state) {
  // The ids are compared because the gateway may lease another message than the signal's. If "m1"
  // cannot be prepared but "m2" was leased, "m2" goes on normally.
  if (!state->unpreparable || state->unpreparableMessageId != state->lease->messageId) {
    co_return false;
  }
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const RivuProjectConversationTurnLease lease = *state->lease;
  m_scheduler.m_log.couldNot("prepare the attachments of project conversation " + lease.messageId,
                             state->unpreparable);
  co_await failUnpreparableTurn(m_scheduler.m_setup.conversations, state->identity, lease,
                                state->unpreparable);
  // Returns true even when the scheduler is gone: the turn was failed, and the caller must not go
  // on to hydrate or run it.
  if (!weak.lock()) co_return true;
  // A failed turn has ended, so its lease counts as given back and is not released as unstarted
  // later.
  state->released = true;
  m_scheduler.removePendingMessage(lease.messageId);
  co_return true;
}

QCoro::Task<void> Claims::handleClaimError(std::shared_ptr<ClaimState> state,
                                           std::exception_ptr error) {
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  // Released only when a lease exists, has not been given back and has no active turn in its
  // scope. The release comes before the requeue, so a retry does not meet this claim's own lease.
  if (state->lease && !state->released &&
      !m_scheduler.activeTurn(Scheduler::scopeForLease(*state->lease))) {
    try {
      co_await releaseClaimedLease(state->identity, *state->lease);
    } catch (...) {
      if (const auto self = weak.lock()) {
        m_scheduler.m_log.couldNot("release conversation preparation", std::current_exception());
      }
    }
    if (!weak.lock()) co_return;
  }
  // Read after the release, so a stop that was observed while waiting still counts.
  const bool observedStop =
      state->signal && m_scheduler.hasObservedStopForWorkSignal(*state->signal);
  // The outcome is told whether there is a signal, and must ask for a requeue only if there is
  // one: the two branches below dereference the signal without a check.
  const Signals::ClaimFailureOutcome outcome =
      Signals::claimFailureOutcome(error, state->signal.has_value(), observedStop);
  using Requeue = Signals::ClaimFailureOutcome::Requeue;
  if (outcome.requeue == Requeue::deferUntilEvent)
    m_scheduler.deferWorkSignalUntilEvent(*state->signal);
  if (outcome.requeue == Requeue::retry) m_scheduler.retainWorkSignalForRetry(*state->signal);
  if (outcome.removeMessage && state->signal) {
    if (const auto messageId = Signals::messageIdFromWorkSignal(*state->signal)) {
      m_scheduler.removePendingMessage(*messageId);
    }
  }
  if (outcome.log) m_scheduler.m_log.couldNot("claim the next project conversation", error);
}

QCoro::Task<void> Claims::reconcileUnclaimedWorkSignal(std::string signal) {
  const std::optional<RivuProjectConversationMessage> message =
      Signals::messageFromWorkSignal(signal);
  // A signal that does not decode names no message to look up, so it is dropped rather than
  // retried.
  if (!message) co_return;
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_scheduler.m_setup.conversations;
  // The read is bounded in time because the claim stays in flight meanwhile and holds up all
  // others. A timeout is thrown to claim(), whose handler then decides about the signal.
  const std::optional<RivuProjectConversationMessage> durable = co_await withTimeout(
      m_scheduler.m_clock, kMessageReadTimeout,
      conversations->readMessage(
          RivuConversationMessageAddress{.organizationId = message->organizationId,
                                         .projectId = message->projectId,
                                         .conversationId = message->conversationId,
                                         .messageId = message->id},
          true));
  const auto self = weak.lock();
  if (!self || m_scheduler.m_disposed) co_return;
  // Unset means the conversation is not being watched; 0 means it is watched but carries no
  // generation. The check below receives the two as different cases.
  std::optional<std::int64_t> observedGeneration;
  if (const RivuProjectConversation* observed =
          m_scheduler.m_watches.observedConversation(Scheduler::conversationKey(
              message->organizationId, message->projectId, message->conversationId))) {
    observedGeneration = observed->conversationGeneration.value_or(0);
  }
  // A message still waiting goes back for a timed retry, for instance when its scope was busy;
  // otherwise its queue entry is removed, so it is not asked for again.
  if (Signals::unclaimedSignalStillWaiting(*message, durable, observedGeneration)) {
    m_scheduler.retainWorkSignalForRetry(signal);
  } else {
    m_scheduler.removePendingMessage(message->id);
  }
}

QCoro::Task<void> Claims::releaseClaimedLease(RivuHostLaunchIdentity identity,
                                              RivuProjectConversationTurnLease lease) {
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_scheduler.m_setup.conversations;
  // Taken before the await, so a failure can still be logged if the scheduler is gone by then; the
  // log outlives it.
  DebugLog& log = m_scheduler.m_log;
  const std::string provider = lease.provider;
  try {
    co_await conversations->releaseTurn(
        std::move(identity), std::move(lease),
        RivuConversationTurnRelease{.handoffSummary = std::string(kUnstartedHandoff),
                                    .provider = provider});
  } catch (...) {
    // Logged and not rethrown, so the callers can mark the lease as released and continue, and a
    // failed release does not replace the error that led to it.
    log.couldNot("release an unstarted conversation turn", std::current_exception());
  }
}

}  // namespace trevix
