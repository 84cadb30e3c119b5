/*
 * Drives one leased conversation turn from preparation to its ending at the gateway. start()
 * stores a single run of execute(), which prepares the turn, runs the provider, waits for
 * steering, the authoritative lease and pending actions, and then completes, hands off, fails or
 * releases the turn. Cancellation, release and lease loss arrive from outside that run: they set
 * flags and complete signals, and the steps recheck those flags after their waits. m_end records
 * how the turn ended and keeps later endings from reaching the gateway. Closing the run comes
 * last, whether the steps succeeded or threw.
 */
#include "agents/host/conversation/foundation_active_conversation_turn.h"

#include "agents/host/conversation/foundation_conversation_live_output.h"
#include "agents/host/conversation/foundation_conversation_turn_monitor.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_provider_failure.h"
#include "agents/turns/foundation_assistant_history.h"
#include "agents/turns/foundation_conversation_prompt.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"

#include <utility>

namespace trevix {

namespace {

using Turn = FoundationActiveConversationTurn;

std::string activeTurnErrorText(const std::exception_ptr& error) {
  return agentErrorText(error);
}

// An interruption's failure changes nothing for the turn: the provider ends its turn on its own.
QCoro::Task<void> interruptQuietly(std::shared_ptr<AgentClient> client, std::string threadId) {
  // Both arguments are taken by value, so the coroutine owns them while interruptProvider() moves
  // on without waiting.
  try {
    co_await client->interruptTurn(std::move(threadId));
  } catch (...) {
  }
}

}  // namespace

// Built in two steps because shared_from_this() can't be used until a shared_ptr owns the turn,
// which is after the constructor has returned.
std::shared_ptr<Turn> Turn::create(FoundationActiveConversationTurnSetup setup, Clock& clock,
                                   DebugLog& log) {
  std::shared_ptr<Turn> turn(new Turn(std::move(setup), clock, log));
  turn->m_output.createLiveOutput(clock, log);
  // A lease that arrives with a token is authoritative from the start. Otherwise the future stays
  // pending, and the steps that need it wait until it is completed or the lease ends.
  if (turn->hasAuthoritativeLease()) turn->m_authoritativeLease.tryComplete(turn->m_lease);
  return turn;
}

// The initializer of m_thread reads m_setup and m_lease. Members are initialized in the order of
// their declaration, so those two must stay declared ahead of it.
Turn::FoundationActiveConversationTurn(FoundationActiveConversationTurnSetup setup, Clock& clock,
                                       DebugLog& log)
    : m_setup(std::move(setup)),
      m_clock(clock),
      m_log(log),
      m_lease(m_setup.lease),
      m_currentLease(m_setup.lease),
      m_thread(*this, std::make_shared<FoundationTurnSourcePreparation>(
                          m_setup.source, m_setup.identity, m_lease, m_setup.client->backend(),
                          m_setup.workProfile, clock)),
      m_steering(*this),
      m_actions(*this),
      m_output(*this) {}

Turn::~FoundationActiveConversationTurn() = default;

bool Turn::hasAuthoritativeLease() const {
  // A token of nothing but whitespace counts as missing. The answer decides whether
  // performRelease() releases or clears the turn, and whether failLease() contacts the gateway at
  // all.
  return !text::trim(m_lease.leaseToken).empty();
}

bool Turn::isSketchTurn() const {
  return m_lease.targetSketchId.has_value() ||
         RivuSketchConversationIdentity::isGallery(m_lease.conversationId);
}

// Sorts failures by gateway code. A listed code such as "not-found" means the lease can't be used
// further, so handleRunError() gives the turn up without reporting; a code outside the list, or
// another type of exception, is treated as an ordinary failure and reported.
bool Turn::isDefinitiveLeaseError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuFoundationException& failure) {
    const std::string& code = failure.code();
    return code == "aborted" || code == "permission-denied" || code == "unauthenticated" ||
           code == "not-found" || code == "lease-session-mismatch" || code == "data-loss";
  } catch (...) {
    return false;
  }
}

// The length is counted in UTF-16 units, not bytes. The cut may fall just after a space, hence the
// second trim: if the last unit kept is a space, the result is one unit shorter than the limit.
std::string Turn::boundedFailure(std::string_view failure) {
  const std::string trimmed = text::trim(failure);
  if (text::utf16Length(trimmed) <= kFailureLimit) return trimmed;
  return text::trimRight(text::utf16Prefix(trimmed, kFailureLimit));
}

// A proposal or an accepted ticket counts as stopped even before the gateway has recorded the
// handoff. A requested release is not included; assertProviderTurnAuthority() checks for that as
// well.
bool Turn::hasStopped() const {
  return m_cancelled || m_end.ended() || m_proposalDraftId.has_value() ||
         m_acceptedTicketId.has_value();
}

bool Turn::hasPendingSteering() const {
  return m_steering.hasUnappliedSteeringInput();
}

void Turn::publishActivity(std::string activity) {
  m_output.publishActivity(std::move(activity));
}

void Turn::interruptProvider() {
  // Without a thread id there is no provider turn to interrupt yet.
  if (!m_providerThreadId) return;
  launch(interruptQuietly(m_setup.client, *m_providerThreadId), "interrupt the provider turn");
}

// The first call begins the run and later calls join it, which is how requestCancel() and
// requestRelease() wait for the turn to settle.
Future<void> Turn::start() {
  if (!m_run) m_run = toFuture(execute());
  return *m_run;
}

QCoro::Task<void> Turn::execute() {
  // Keeps the turn alive until the run has closed, even if its other owners let go of it
  // meanwhile.
  const std::shared_ptr<Turn> self = shared_from_this();
  std::exception_ptr runError;
  try {
    co_await executeSteps();
  } catch (...) {
    runError = std::current_exception();
  }
  std::exception_ptr closingError;
  // Handled outside the catch block because co_await isn't allowed there. A failed run is dealt
  // with here, so the future from start() completes normally unless the error handling itself
  // throws.
  if (runError) {
    try {
      co_await handleRunError(runError);
    } catch (...) {
      closingError = std::current_exception();
    }
  }
  co_await closeRun();
  if (closingError) std::rethrow_exception(closingError);
}

QCoro::Task<void> Turn::executeSteps() {
  const FoundationPreparedConversationAssignment assignment = co_await m_thread.prepareTurn();
  // The release came during preparation, so the lease goes back before the provider is given any
  // work.
  if (m_releaseRequested) {
    co_await releaseLease();
    co_return;
  }
  m_model = assignment.model;
  m_output.queueRuntime("thinking", "");

  const std::optional<std::string> reply = co_await m_thread.runMergedTurn(assignment);
  if (m_end.leaseLost()) co_return;
  // No reply means there is nothing to complete. The lease is returned if a release was requested;
  // otherwise the run simply ends.
  if (!reply) {
    if (m_releaseRequested) {
      co_await m_steering.waitForSteering();
      co_await releaseLease();
    }
    co_return;
  }
  co_await m_steering.waitForSteering();
  if (m_end.leaseLost()) co_return;
  // Completion needs the authoritative lease. An empty result means that the lease ended first, so
  // nothing is sent.
  const std::optional<RivuProjectConversationTurnLease> authoritative =
      co_await untilLeaseLost(m_authoritativeLease.future());
  if (!authoritative || m_end.leaseLost()) co_return;
  if (m_actions.actionChain()) {
    const Future<Value> chain = *m_actions.actionChain();
    // The wrapper swallows errors, so a failed action doesn't fail the turn; only losing the lease
    // stops it here. The future is passed as a parameter instead of captured because a coroutine's
    // parameters live in its frame, while the temporary lambda and its captures do not.
    const bool settled =
        co_await untilLeaseLostVoid(toFuture([](Future<Value> pending) -> QCoro::Task<void> {
          try {
            co_await pending;
          } catch (...) {
          }
        }(chain)));
    if (!settled || m_end.leaseLost()) co_return;
  }
  // Tested again because the request may have come during the waits above. Release takes
  // precedence over a handoff or a completion.
  if (m_releaseRequested) {
    co_await releaseLease();
    co_return;
  }

  if (m_proposalDraftId || m_acceptedTicketId) {
    co_await completeHandoff();
    co_return;
  }
  co_await completeTurn(reply);
}

std::optional<std::vector<RivuAssistantMessage>> Turn::completionMessages() const {
  // Messages frozen by a cancellation win over the live stream, so output that arrives after the
  // cancel doesn't change what is saved.
  if (m_output.frozenMessages()) return m_output.frozenMessages();
  if (m_monitor) return m_monitor->conversationStream().orderedMessages();
  return std::nullopt;
}

QCoro::Task<void> Turn::completeHandoff() {
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  const std::string provider = m_setup.client->backend();
  // The caller has checked that at least one of the two ids is set, so the other branch can
  // dereference the ticket id. If both are set, the proposal is the one completed.
  if (m_proposalDraftId) {
    co_await conversations->completeProposalTurn(
        m_setup.identity, m_currentLease,
        RivuConversationProposalCompletion{.assistantMessages = completionMessages(),
                                           .model = m_model,
                                           .proposalDraftId = m_proposalDraftId,
                                           .provider = provider,
                                           .reasoningLevel = m_lease.reasoningLevel});
  } else {
    co_await conversations->completeQueuedTicketTurn(
        m_setup.identity, m_currentLease,
        RivuConversationQueuedTicketCompletion{.acceptedTicketId = *m_acceptedTicketId,
                                               .assistantMessages = completionMessages(),
                                               .model = m_model,
                                               .provider = provider,
                                               .reasoningLevel = m_lease.reasoningLevel});
  }
  // Marked once the gateway call has returned. If that call throws, the turn is still open and
  // handleRunError() can report the failure.
  m_end.markFinished();
  if (m_actions.handoffInterruption()) co_await *m_actions.handoffInterruption();
}

QCoro::Task<void> Turn::completeTurn(std::optional<std::string> reply) {
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  const std::string provider = m_setup.client->backend();
  m_output.setFinalReply(reply);
  m_output.liveOutput().flushRuntime();
  const std::shared_ptr<FoundationAssistantHistory> history = m_output.history();
  // A "not-found" from the history is tolerated because the completion below carries the messages
  // itself; other codes are rethrown and become a run error. A cancelled turn skips this flush.
  if (!m_cancelled && history) {
    try {
      co_await history->flush();
    } catch (const RivuFoundationException& failure) {
      if (failure.code() != "not-found") throw;
      m_log.write("Trevix Rivu will save assistant history with turn completion.");
    }
  }
  const std::optional<RivuSourceReadinessException>& readiness = m_thread.sourceReadinessFailure();
  // A recorded readiness failure matters here only if it was also triggered. The turn then fails
  // with the readiness code even though a reply exists.
  if (readiness && m_readinessFailureTriggered) {
    if (!isSketchTurn() && history) {
      // Works on copies, marking them as completed commentary so that the history holds no final
      // answer for a failed turn. Sketch turns skip this step.
      std::vector<RivuAssistantMessage> commentary = m_output.assistantMessages();
      for (RivuAssistantMessage& message : commentary) {
        message.phase = "commentary";
        message.completed = true;
      }
      history->accept(commentary);
      co_await history->flush();
    }
    // Set by hand because no exception is thrown on this path, and closeRun() reads it to publish
    // "errors".
    m_failed = true;
    co_await failLease(readiness->code(), boundedFailure(readiness->toString()));
    co_return;
  }
  co_await conversations->completeTurn(
      m_setup.identity, m_currentLease,
      RivuConversationTurnCompletion{.assistantMessages = completionMessages(),
                                     .body = reply,
                                     .handoffSummary = FoundationConversationPrompt::handoff(reply),
                                     .model = m_model,
                                     .provider = provider,
                                     .reasoningLevel = m_lease.reasoningLevel});
  m_end.markFinished();
}

// The allowance code is kept for turns that produced nothing: no work item, no assistant message
// and no action. If the allowance runs out after one message has appeared, the general failure
// code is returned instead.
std::string Turn::failureCodeFor(const std::exception_ptr& error) const {
  const bool noWork = !m_monitor || !m_monitor->workItemStarted();
  if (AgentProviderFailure::allowanceExhausted(error) && noWork &&
      m_output.assistantMessages().empty() && !m_actions.actionChain()) {
    return "provider_allowance_exhausted";
  }
  return std::string(kHostConversationFailed);
}

QCoro::Task<void> Turn::handleRunError(std::exception_ptr error) {
  m_failed = true;
  // Losing the lease marks the turn as ended, so after the log entry the check below returns
  // without a gateway call.
  if (isDefinitiveLeaseError(error)) co_await loseLease(activeTurnErrorText(error));
  m_log.write("Trevix Rivu project conversation " + m_lease.messageId +
                  " stopped: " + activeTurnErrorText(error),
              {}, "Trevix Rivu project conversation stopped");
  if (m_end.ended()) co_return;
  try {
    if (m_releaseRequested) {
      co_await releaseLease();
    } else {
      // The failure can't be recorded without the authoritative lease, so this waits for it, or
      // stops waiting when the lease ends.
      const std::optional<RivuProjectConversationTurnLease> authoritative =
          co_await untilLeaseLost(m_authoritativeLease.future());
      if (authoritative && !m_end.leaseLost()) {
        co_await failLease(failureCodeFor(error), boundedFailure(activeTurnErrorText(error)));
      }
    }
  } catch (...) {
    m_log.couldNot("persist the project conversation failure", std::current_exception());
  }
}

QCoro::Task<void> Turn::closeRun() {
  m_steering.abandonSteeringInputs();
  m_output.liveOutput().dispose();
  // Failure outranks cancellation: a cancelled turn that then throws is published as "errors", not
  // "stopped".
  m_output.publishLocalState(m_failed ? "errors" : m_cancelled ? "stopped" : "completed");
  if (m_monitor) {
    const std::shared_ptr<FoundationConversationTurnMonitor> monitor = m_monitor;
    co_await monitor->dispose();
  }
}

QCoro::Task<void> Turn::requestRelease() {
  if (m_end.ended()) co_return;
  const std::shared_ptr<Turn> self = shared_from_this();
  // Set before the provider is interrupted, so the run finds it when the interruption wakes it and
  // takes the release path. If the turn had not started, start() below begins it, and it releases
  // right after preparation.
  m_releaseRequested = true;
  m_steering.abandonSteeringInputs();
  interruptProvider();
  m_stopRequested.tryComplete();
  bool settled = true;
  try {
    co_await withTimeout(m_clock, kReleaseWait, start());
  } catch (const TimedOut&) {
    settled = false;
  }
  if (settled) co_return;
  try {
    // The run didn't settle in time, so the release is made directly. releaseLease() is shared
    // with the run, so both wait for the same one. In the worst case the caller waits twice
    // kReleaseWait.
    co_await withTimeout(m_clock, kReleaseWait, releaseLease());
  } catch (const TimedOut&) {
  }
}

Future<void> Turn::releaseLease() {
  if (!m_release) m_release = toFuture(performRelease());
  return *m_release;
}

QCoro::Task<void> Turn::performRelease() {
  if (m_end.ended()) co_return;
  const std::shared_ptr<Turn> self = shared_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  // With a token the gateway must accept the release before the turn is marked; an error leaves it
  // open.
  if (hasAuthoritativeLease()) {
    co_await conversations->releaseTurn(
        m_setup.identity, m_currentLease,
        RivuConversationTurnRelease{.handoffSummary = m_output.handoffSummary(),
                                    .provider = m_setup.client->backend(),
                                    .model = m_model});
    m_end.markReleased();
    co_return;
  }
  // Without a token the turn is marked as released first, and completing m_leaseEnded wakes the
  // waits raced against it. Clearing the turn is then best effort, so its failure is ignored.
  m_end.markReleased();
  m_output.liveOutput().dispose();
  m_leaseEnded.tryComplete();
  try {
    co_await conversations->clearTurn(m_currentLease);
  } catch (...) {
  }
}

QCoro::Task<void> Turn::loseLease(std::string reason) {
  if (m_end.ended()) co_return;
  // Marked before anything else so that a second call returns at once and later endings are
  // refused. The gateway isn't contacted, since the lease no longer gives authority over the turn.
  m_end.markLeaseLost();
  m_steering.abandonSteeringInputs();
  m_output.liveOutput().dispose();
  m_leaseEnded.tryComplete();
  interruptProvider();
  m_log.write("Trevix Rivu stopped conversation " + m_lease.messageId +
                  " after losing its lease: " + reason,
              {}, "Trevix Rivu stopped conversation after losing its lease");
  co_return;
}

QCoro::Task<void> Turn::failLease(std::string failureCode, std::string failureMessage) {
  // A turn that has already ended, or a lease without a token, makes this a quiet no-op.
  if (m_end.ended() || !hasAuthoritativeLease()) co_return;
  const std::shared_ptr<Turn> self = shared_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations = m_setup.conversations;
  co_await conversations->failTurn(
      m_setup.identity, m_currentLease,
      RivuConversationTurnFailure{.failureCode = std::move(failureCode),
                                  .failureMessage = std::move(failureMessage),
                                  .handoffSummary = m_output.handoffSummary(),
                                  .model = m_model,
                                  .provider = m_setup.client->backend()});
  m_end.markFinished();
}

// Races the pending work against the end of the lease; the first to finish decides and the later
// one is ignored. Work that finishes first gives true, even if the lease ends a moment later; a
// lease that ends first gives false; an error in the work is rethrown to the caller.
QCoro::Task<bool> Turn::untilLeaseLostVoid(Future<void> pending) {
  Completer<bool> outcome;
  pending.whenDone([pending, outcome] {
    if (pending.hasError()) {
      outcome.tryCompleteError(pending.error());
    } else {
      outcome.tryComplete(true);
    }
  });
  m_leaseEnded.future().whenDone([outcome] { outcome.tryComplete(false); });
  const Future<bool> settled = outcome.future();
  co_return co_await settled;
}

void Turn::assertProviderTurnAuthority() const {
  if (m_cancelled || m_releaseRequested || m_end.ended() || m_proposalDraftId ||
      m_acceptedTicketId) {
    throw AgentStateError("This conversation stopped before provider acceptance.");
  }
}

QCoro::Task<bool> Turn::requestCancel() {
  // A repeated cancel gets false and does no further work, so the first caller alone drives the
  // interruption.
  if (m_end.ended() || m_cancelled) co_return false;
  const std::shared_ptr<Turn> self = shared_from_this();
  // Frozen before the provider is interrupted, so the saved messages are those present when the
  // cancel was made.
  m_output.freeze(m_monitor ? m_monitor->assistantMessages() : std::vector<RivuAssistantMessage>{});
  m_cancelled = true;
  m_steering.abandonSteeringInputs();
  m_output.liveOutput().dispose();
  m_output.publishLocalState("stopping");
  if (m_providerThreadId) {
    const std::string threadId = *m_providerThreadId;
    try {
      // Bounded so that a provider that doesn't answer can't hold up the cancel. A timeout or an
      // error here still leads to the stop signal below.
      co_await withTimeout(m_clock, kCancelWait, m_setup.client->interruptTurn(threadId));
    } catch (const TimedOut&) {
      m_log.write("Trevix Rivu timed out interrupting conversation turn " + threadId +
                      "; cancellation remains requested.",
                  {}, "Trevix Rivu timed out interrupting conversation turn");
    } catch (...) {
    }
  }
  m_stopRequested.tryComplete();
  try {
    // The run records the ending itself; this just waits for it, up to kCancelWait. The result is
    // true even after a timeout: it means that the cancel was accepted, not that the turn has
    // settled.
    co_await withTimeout(m_clock, kCancelWait, start());
  } catch (const TimedOut&) {
    m_log.write(
        "Trevix Rivu timed out waiting for conversation cancellation to settle; the executor will "
        "finish in the background.");
  } catch (...) {
  }
  co_return true;
}

}  // namespace trevix
