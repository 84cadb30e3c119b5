// The conversation scheduler's steering: queued messages of a running turn's scope offered to
// that turn one after another, and steering controls of the conversation document performed and
// answered on the backend.

#include "agents/host/conversation/foundation_conversation_scheduler_steering.h"

#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/conversation/foundation_conversation_scheduler_sketches.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/async/launch.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using Scheduler = FoundationConversationScheduler;
using Steering = FoundationConversationSchedulerSteering;
using Signals = FoundationConversationWorkSignals;

// Detail of the "queued" outcome: steer() answered false for a steering control, so the turn did
// not take the message.
constexpr std::string_view kSteeringRefusedDetail =
    "This input cannot redirect the current reply. It remains queued.";
// Detail of the "failed" outcome, reported when reading, preparing or steering the message threw,
// or when sending the "queued" answer did.
constexpr std::string_view kSteeringFailedDetail =
    "Steering could not be confirmed. The message remains queued for recovery.";

RivuConversationMessageAddress steeringAddress(const RivuProjectConversationTurnLease& lease,
                                               std::string messageId) {
  return RivuConversationMessageAddress{.organizationId = lease.organizationId,
                                        .projectId = lease.projectId,
                                        .conversationId = lease.conversationId,
                                        .messageId = std::move(messageId)};
}

}  // namespace

Steering::FoundationConversationSchedulerSteering(Scheduler& scheduler) : m_scheduler(scheduler) {}

// The fence ties attempts to one lease of the running message, so the same message leased again
// under another fence starts with none. For scope "s", message "m1" and fence 3 the prefix is
// "s/m1:3/", and a try of "m2" is kept as "s/m1:3/m2".
std::string Steering::steeringAttemptPrefix(const Turn& turn) {
  const RivuProjectConversationTurnLease& lease = turn.currentLease();
  return Scheduler::scopeForLease(lease) + "/" + lease.messageId + ":" +
         std::to_string(lease.fence) + "/";
}

// The "/" that ends a prefix matters here: "s/m1:3/" does not match the attempts of fence 30,
// which "s/m1:3" would.
void Steering::forgetAttempts(const std::string& prefix) {
  std::erase_if(m_attempts, [&prefix](const std::string& key) { return key.starts_with(prefix); });
}

// Works only for signals that carry their message. One that yields no message is passed over here
// and reserved in offerSteeringMessage, after the message has been read.
void Steering::reserveSteeringSignal(const TurnPointer& turn, const std::string& signal) {
  if (Signals::scopeForSignal(signal) != Scheduler::scopeForLease(turn->currentLease())) return;
  if (!m_scheduler.workSignalRetryReady(signal)) return;
  if (const auto message = Signals::messageFromWorkSignal(signal)) {
    turn->steering().reserveSteeringInput(*message);
  }
}

// Leaves the queue and the attempts as they are; the caller records the try. With "m1" running,
// "m2" tried and "m3" and "m4" pending, it gives the signal of "m3", or nothing while "m3" waits
// for its retry, even if "m4" is ready. The signal is returned as a copy, since the queue may
// change while the caller waits.
std::optional<std::string> Steering::nextSteeringSignal(const Turn& turn) const {
  const RivuProjectConversationTurnLease& lease = turn.currentLease();
  const std::string scope = Scheduler::scopeForLease(lease);
  const std::string prefix = steeringAttemptPrefix(turn);
  const std::vector<std::string>& pending = m_scheduler.m_queue.pendingWorkSignals();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const std::string& signal = pending[i];
    if (m_scheduler.m_queue.pendingScopeAt(i) != scope) continue;
    const auto& messageId = m_scheduler.m_queue.pendingMessageIdAt(i);
    // A signal without a message id cannot be tracked as an attempt, and the turn's own message is
    // the one already being answered.
    if (!messageId || *messageId == lease.messageId) continue;
    if (m_attempts.contains(prefix + *messageId)) continue;
    // Later messages wait behind one that is not ready, so steering keeps the queue's order.
    if (!m_scheduler.workSignalRetryReady(signal)) return std::nullopt;
    return signal;
  }
  return std::nullopt;
}

void Steering::scheduleAutomaticSteering() {
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  for (const TurnPointer& turn : m_scheduler.runningTurns()) {
    const std::string scope = Scheduler::scopeForLease(turn->currentLease());
    // A second pass in the same scope would offer messages side by side and lose their order.
    // Without a signal to offer, a pass would end at once and only call schedule() again.
    if (m_passes.contains(scope) || !nextSteeringSignal(*turn)) continue;
    const Future<void> pass = toFuture(steerPendingMessages(turn));
    // Stored before the callback is attached, so the callback finds the entry even if the pass has
    // already finished.
    m_passes.insert_or_assign(scope, pass);
    pass.whenDone([weak, scope, pass] {
      const auto self = weak.lock();
      if (!self) return;
      const auto stored = self->steering().m_passes.find(scope);
      // The futures are compared so that a finished pass removes only its own entry, not that of a
      // newer pass in the same scope.
      if (stored != self->steering().m_passes.end() && stored->second == pass) {
        self->steering().m_passes.erase(stored);
      }
      self->schedule();
    });
  }
}

// Each round picks from the queue afresh, because it may change during the waits. The pass ends
// when no signal is left, the turn is no longer the active one of its scope, the scheduler is gone
// or disposed, an offer fails, or the turn does not accept a message.
QCoro::Task<void> Steering::steerPendingMessages(TurnPointer turn) {
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const std::string scope = Scheduler::scopeForLease(turn->currentLease());
  const std::string prefix = steeringAttemptPrefix(*turn);
  const auto gone = [&weak] {
    const auto self = weak.lock();
    return !self || self->m_disposed;
  };
  for (;;) {
    // gone() has to come first: the scheduler owns this object, so its members may be read only
    // while it lives. Comparing the turn itself also ends the pass when another turn has taken
    // over the scope.
    if (gone() || m_scheduler.activeTurn(scope) != turn) co_return;
    const std::optional<std::string> signal = nextSteeringSignal(*turn);
    if (!signal) co_return;
    const std::string messageId = *Signals::messageIdFromWorkSignal(*signal);
    // Recorded before the offer, so that a skipped message is not picked again by the next round,
    // which would loop on it without end. recoverAutomaticSteering takes the mark back after a
    // failure.
    m_attempts.insert(prefix + messageId);

    bool handedOff = false;
    // Answers whether the turn accepted the message. offerSteeringMessage gets a copy and lets the
    // turn's callback complete it; the wait at the end of the round uses its future.
    Completer<bool> native;
    Offer offer = Offer::skipped;
    std::exception_ptr failure;
    try {
      offer = co_await offerSteeringMessage(turn, *signal, messageId, native, handedOff);
      if (offer == Offer::ended) co_return;
    } catch (...) {
      // A handler cannot contain co_await, so the error is kept and the recovery runs after the
      // handler.
      failure = std::current_exception();
    }
    if (failure) {
      if (gone()) co_return;
      std::exception_ptr recoveryFailure;
      try {
        // `handedOff` doubles as the choice to release the turn: a failure before the turn had the
        // message leaves the turn running.
        co_await recoverAutomaticSteering(turn, *signal, failure, handedOff);
      } catch (...) {
        recoveryFailure = std::current_exception();
      }
      // The recovery's own error is held back until here, so the reservation is released even when
      // the recovery throws.
      if (!handedOff) turn->steering().releaseSteeringInput(messageId);
      if (recoveryFailure) std::rethrow_exception(recoveryFailure);
      co_return;
    }
    if (offer == Offer::skipped) continue;
    const Future<bool> accepted = native.future();
    // The next message is offered only after this one was accepted. A refusal ends the pass, so
    // later messages do not overtake the refused one.
    if (!co_await accepted) co_return;
  }
}

// The scheduler and the turn may change during every wait, so both are checked again before the
// next step. Each early return releases the reservation; when something throws, the caller does.
// `handedOff` refers to a local of the caller, which stays valid because the caller awaits this
// task.
QCoro::Task<Steering::Offer> Steering::offerSteeringMessage(TurnPointer turn, std::string signal,
                                                            std::string messageId,
                                                            Completer<bool> native,
                                                            bool& handedOff) {
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const auto gone = [&weak] {
    const auto self = weak.lock();
    return !self || self->m_disposed;
  };
  FoundationConversationTurnSteering& steering = turn->steering();
  std::optional<RivuProjectConversationMessage> message = Signals::messageFromWorkSignal(signal);
  if (!message) message = co_await readSteeringMessage(turn, messageId);
  if (gone()) {
    steering.releaseSteeringInput(messageId);
    co_return Offer::ended;
  }
  // The release follows a refusal too, because reserveSteeringSignal may have reserved the message
  // earlier.
  if (!steering.reserveSteeringInput(*message)) {
    steering.releaseSteeringInput(messageId);
    co_return Offer::skipped;
  }
  const FoundationSteeringAttachments::Prepared prepared =
      co_await prepareSteeringAttachments(turn, *message);
  if (gone()) {
    steering.releaseSteeringInput(messageId);
    co_return Offer::ended;
  }
  if (!steering.canSteer(prepared.message)) {
    steering.releaseSteeringInput(messageId);
    co_return Offer::skipped;
  }
  // Preparing attachments can take a while, in which the message may have been dispatched or
  // changed. What is handed over is this later reading, not the one from the signal.
  const RivuProjectConversationMessage fresh = co_await readSteeringMessage(turn, messageId);
  if (gone()) {
    steering.releaseSteeringInput(messageId);
    co_return Offer::ended;
  }
  const auto& applied = steering.steeringMessageIds();
  // A message that is no longer a queued user message, or that the turn already has, also leaves
  // the local queue. The other skips keep it there for later.
  if (fresh.author != "user" || fresh.dispatchState != "queued" ||
      std::find(applied.begin(), applied.end(), messageId) != applied.end()) {
    m_scheduler.removePendingMessage(messageId);
    steering.releaseSteeringInput(messageId);
    co_return Offer::skipped;
  }
  if (!steering.canSteer(fresh, true)) {
    steering.releaseSteeringInput(messageId);
    co_return Offer::skipped;
  }
  // No control sequence is passed, as no control asked for this. There are two answers: the
  // callback reports acceptance, which the pass waits for, and the returned future gives the final
  // outcome.
  const Future<bool> outcome =
      steering.steer(fresh, prepared.localPaths, std::nullopt,
                     [native](bool accepted) { native.tryComplete(accepted); });
  handedOff = true;
  // Launched rather than awaited, so the pass can go on to the next message while this outcome is
  // still open.
  launch(settleAutomaticSteering(turn, signal, outcome), "settle automatic steering");
  co_return Offer::handedOff;
}

// A missing message is thrown as an AgentStateError, so it takes the same recovery path as a
// failed read.
QCoro::Task<RivuProjectConversationMessage> Steering::readSteeringMessage(TurnPointer turn,
                                                                          std::string messageId) {
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_scheduler.m_setup.conversations;
  const std::optional<RivuProjectConversationMessage> message = co_await conversations->readMessage(
      steeringAddress(turn->currentLease(), std::move(messageId)), false);
  if (!message) throw AgentStateError("The steering message is unavailable.");
  co_return *message;
}

// May run on after the pass that launched it has ended. True removes the message from the queue,
// false leaves it queued, and an error goes to the recovery, which here may also release the turn
// because it already had the message.
QCoro::Task<void> Steering::settleAutomaticSteering(TurnPointer turn, std::string signal,
                                                    Future<bool> outcome) {
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  std::exception_ptr failure;
  bool steered = false;
  try {
    steered = co_await outcome;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!weak.lock()) co_return;
  if (failure) {
    co_await recoverAutomaticSteering(std::move(turn), std::move(signal), failure, true);
    co_return;
  }
  if (!steered) co_return;
  if (const auto messageId = Signals::messageIdFromWorkSignal(signal)) {
    m_scheduler.removePendingMessage(*messageId);
  }
}

// A failure worth retrying keeps the signal for a retry, and with its attempt mark erased the same
// turn may be offered it again once it is ready. With other failures the message leaves the
// pending queue and the signal is deferred until an event.
QCoro::Task<void> Steering::recoverAutomaticSteering(TurnPointer turn, std::string signal,
                                                     std::exception_ptr error,
                                                     bool releaseActiveTurn) {
  m_scheduler.m_log.couldNot("redirect the active conversation", error);
  const auto messageId = Signals::messageIdFromWorkSignal(signal);
  if (messageId) m_attempts.erase(steeringAttemptPrefix(*turn) + *messageId);
  if (Signals::shouldRetryWorkSignalFailure(error)) {
    m_scheduler.retainWorkSignalForRetry(signal);
  } else {
    if (messageId) m_scheduler.removePendingMessage(*messageId);
    m_scheduler.deferWorkSignalUntilEvent(signal);
  }
  // A turn that is cancelled, or that has a proposal draft or an accepted ticket, is not released.
  if (!releaseActiveTurn || turn->isCancelled() || turn->proposalDraftId() ||
      turn->acceptedTicketId()) {
    co_return;
  }
  DebugLog& log = m_scheduler.m_log;
  try {
    co_await turn->requestRelease();
  } catch (...) {
    log.couldNot("release steering recovery", std::current_exception());
  }
}

// ---- steering controls ----

void Steering::applySteeringControl(const TurnPointer& turn,
                                    const RivuConversationControl& control) {
  if (m_scheduler.m_disposed) return;
  const RivuProjectConversationTurnLease& lease = turn->currentLease();
  // Message and fence must both match: a control aimed at fence 2 does nothing to a turn that
  // holds the same message under fence 3.
  if (control.action != "steer" || control.outcome != "pending" || !control.steeringMessageId ||
      control.steeringMessageId->empty() || control.targetMessageId != lease.messageId ||
      control.targetFence != lease.fence) {
    return;
  }
  // The document can deliver the same control again while it is being performed; the key lets only
  // the first through. For scope "s" and sequence 7 it is "s/7", a form that busyConversations
  // takes apart again.
  const std::string key = Scheduler::scopeForLease(lease) + "/" + std::to_string(control.sequence);
  if (!m_controlsInFlight.insert(key).second) return;
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  toFuture(performSteeringControl(turn, control)).whenDone([weak, key] {
    if (const auto self = weak.lock()) self->steering().m_controlsInFlight.erase(key);
  });
}

// Answers the control on the backend when the turn refuses the message or a step fails. When the
// turn takes it, only the local signals are dropped and nothing is reported from here.
QCoro::Task<void> Steering::performSteeringControl(TurnPointer turn,
                                                   RivuConversationControl control) {
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_scheduler.m_setup.conversations;
  const RivuProjectConversationTurnLease& lease = turn->currentLease();
  // A minimal message built from the lease and the control, so that a failure can be reported even
  // when the read itself fails. It is replaced by the message read, then by the prepared one.
  RivuProjectConversationMessage kept;
  kept.id = control.steeringMessageId.value_or(std::string());
  kept.organizationId = lease.organizationId;
  kept.projectId = lease.projectId;
  kept.conversationId = lease.conversationId;
  kept.author = "user";
  std::exception_ptr failure;
  try {
    const std::optional<RivuProjectConversationMessage> read =
        co_await conversations->readMessage(steeringAddress(lease, kept.id), false);
    {
      const auto self = weak.lock();
      if (!self || m_scheduler.m_disposed) co_return;
    }
    if (!read) throw AgentStateError("The queued message is no longer available.");
    kept = *read;
    const FoundationSteeringAttachments::Prepared prepared =
        co_await prepareSteeringAttachments(turn, kept);
    if (!weak.lock()) co_return;
    kept = prepared.message;
    const bool steered = co_await turn->steering().steer(kept, prepared.localPaths, control.sequence);
    if (!weak.lock()) co_return;
    if (steered) {
      m_scheduler.m_queue.dropWorkSignals(kept.id);
      co_return;
    }
    co_await reportSteeringControl(turn, control, kept, "queued",
                                   std::string(kSteeringRefusedDetail));
    if (!weak.lock()) co_return;
    // The refused message is still queued, so the scheduler is asked to take up its pending work
    // again.
    m_scheduler.resumePendingWork(false);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!weak.lock()) co_return;
  DebugLog& log = m_scheduler.m_log;
  // A failed report is only logged, so that the original failure is still logged and pending work
  // still resumes below.
  try {
    co_await reportSteeringControl(turn, control, kept, "failed",
                                   std::string(kSteeringFailedDetail));
  } catch (...) {
    log.couldNot("acknowledge steering", std::current_exception());
  }
  log.couldNot("apply steering", failure);
  if (const auto self = weak.lock()) m_scheduler.resumePendingWork(false);
}

QCoro::Task<void> Steering::reportSteeringControl(TurnPointer turn, RivuConversationControl control,
                                                  RivuProjectConversationMessage message,
                                                  std::string outcome, std::string detail) {
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_scheduler.m_setup.conversations;
  co_await conversations->steerTurn(
      turn->identity(), turn->currentLease(),
      RivuConversationSteeringRequest{.message = std::move(message),
                                      .controlSequence = control.sequence,
                                      .outcome = std::move(outcome),
                                      .outcomeDetail = std::move(detail)});
}

// Used by automatic steering and by controls alike. `store` is a local owner because prepare()
// gets the store by reference; awaiting here, instead of returning the task, keeps it alive until
// the preparation ends.
QCoro::Task<FoundationSteeringAttachments::Prepared> Steering::prepareSteeringAttachments(
    TurnPointer turn, RivuProjectConversationMessage message) {
  const std::shared_ptr<FoundationConversationAttachmentStoreImpl> store =
      m_scheduler.m_setup.attachments;
  if (!store) throw AgentStateError("The conversation attachment store is unavailable.");
  const std::weak_ptr<Scheduler> weak = m_scheduler.weak_from_this();
  const std::weak_ptr<Turn> weakTurn = turn;
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_scheduler.m_setup.conversations;
  // The hooks hold scheduler and turn weakly, so they do not extend the life of either. Once these
  // are gone, the hooks report disposed, answer that the turn cannot steer, and skip the sketch
  // work.
  FoundationSteeringAttachments::Hooks hooks{
      .isDisposed =
          [weak] {
            const auto self = weak.lock();
            return !self || self->m_disposed;
          },
      .canSteer =
          [weakTurn](const RivuProjectConversationMessage& candidate) {
            const auto running = weakTurn.lock();
            return running && running->steering().canSteer(candidate);
          },
      // The receipt keeps what it needs itself.
      .rememberSketchResource =
          [weak](RivuProjectConversationMessage candidate) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) return endedTask();
        return self->sketches().rememberSketchMessage(std::move(candidate));
      },
      .recoverSketchResources =
          [weak] {
            if (const auto self = weak.lock()) self->sketches().startSketchRecovery(false);
          },
      .acknowledge = [conversations, identity = turn->identity()](
                         RivuAttachmentReceipt receipt) -> QCoro::Task<void> {
        co_await conversations->acknowledgeMessageAttachments(identity, std::move(receipt));
      }};
  co_return co_await FoundationSteeringAttachments::prepare(m_scheduler.m_clock, *store,
                                                            std::move(hooks), std::move(message));
}

}  // namespace trevix
