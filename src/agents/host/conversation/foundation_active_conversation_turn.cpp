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
  try {
    co_await client->interruptTurn(std::move(threadId));
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<Turn> Turn::create(FoundationActiveConversationTurnSetup setup, Clock& clock,
                                   DebugLog& log) {
  std::shared_ptr<Turn> turn(new Turn(std::move(setup), clock, log));
  const std::weak_ptr<Turn> weak = turn;
  const auto says = [weak](bool (Turn::*read)() const) {
    return [weak, read] {
      const auto self = weak.lock();
      return self && ((*self).*read)();
    };
  };
  FoundationConversationLiveOutput::Hooks hooks;
  hooks.isEnded = says(&Turn::isEnded);
  hooks.isStopping = [weak] {
    const auto self = weak.lock();
    return self && (self->m_cancelled || self->m_releaseRequested);
  };
  hooks.isHandedOff = [weak] {
    const auto self = weak.lock();
    return self && (self->m_proposalDraftId || self->m_acceptedTicketId);
  };
  hooks.isCreatingTicket = [weak] {
    const auto self = weak.lock();
    return self && self->m_creatingTicket;
  };
  hooks.isSketchToolRunning = [weak] {
    const auto self = weak.lock();
    return self && self->m_runningSketchWrites > 0;
  };
  hooks.steeringPublicationHeld = says(&Turn::steeringPublicationHeld);
  hooks.assistantMessages = [weak] {
    const auto self = weak.lock();
    return self ? self->assistantMessages() : std::vector<RivuAssistantMessage>{};
  };
  hooks.publishLocal = [weak](const FoundationConversationLiveOutput::LiveValue& value,
                              const std::vector<RivuAssistantMessage>& messages) {
    const auto self = weak.lock();
    if (!self || !self->m_setup.liveTurn) return;
    self->m_setup.liveTurn(self->localLiveTurn(value.state, value.fragment, messages));
  };
  hooks.writeRemote = [weak](FoundationConversationLiveOutput::RemoteWrite write)
      -> QCoro::Task<void> {
    std::shared_ptr<const RivuProjectConversationGateway> conversations;
    RivuConversationTurnPublication publication;
    RivuProjectConversationTurnLease lease;
    std::optional<RivuHostLaunchIdentity> identity;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      conversations = self->m_setup.conversations;
      lease = self->m_currentLease;
      identity = self->m_setup.identity;
      publication = RivuConversationTurnPublication{
          .assistantMessages = std::move(write.assistantMessages),
          .executionId = lease.messageId + ":" + std::to_string(lease.fence),
          .fragment = write.value.fragment.empty() ? std::nullopt
                                                   : std::optional(write.value.fragment),
          .messageId = lease.messageId,
          .provider = self->m_setup.client->backend(),
          .sequence = write.sequence,
          .state = write.value.state};
    }
    co_await conversations->streamTurn(*identity, std::move(lease), std::move(publication));
  };
  turn->m_liveOutput = FoundationConversationLiveOutput::create(clock, log, std::move(hooks));
  if (turn->hasAuthoritativeLease()) turn->m_authoritativeLease.tryComplete(turn->m_lease);
  return turn;
}

Turn::FoundationActiveConversationTurn(FoundationActiveConversationTurnSetup setup, Clock& clock,
                                       DebugLog& log)
    : m_setup(std::move(setup)),
      m_clock(clock),
      m_log(log),
      m_lease(m_setup.lease),
      m_currentLease(m_setup.lease) {
  m_preparation = std::make_shared<FoundationTurnSourcePreparation>(
      m_setup.source, m_setup.identity, m_lease, m_setup.client->backend(), m_setup.workProfile,
      clock);
}

Turn::~FoundationActiveConversationTurn() {
  if (m_liveOutput) m_liveOutput->dispose();
}

// ---- small reads ----

bool Turn::hasAuthoritativeLease() const {
  return !text::trim(m_lease.leaseToken).empty();
}

bool Turn::isSketchTurn() const {
  return m_lease.targetSketchId.has_value() ||
         RivuSketchConversationIdentity::isGallery(m_lease.conversationId);
}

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

std::string Turn::boundedFailure(std::string_view failure) {
  const std::string trimmed = text::trim(failure);
  if (text::utf16Length(trimmed) <= kFailureLimit) return trimmed;
  return text::trimRight(text::utf16Prefix(trimmed, kFailureLimit));
}

const std::optional<RivuSourceReadinessException>& Turn::sourceReadinessFailure() const {
  return m_preparation->sourceReadinessFailure();
}

bool Turn::hasStopped() const {
  return m_cancelled || isEnded() || m_proposalDraftId.has_value() ||
         m_acceptedTicketId.has_value();
}

bool Turn::hasPendingSteering() const {
  return hasUnappliedSteeringInput();
}

bool Turn::steeringPublicationHeld() const {
  return !m_reservedSteeringInputs.empty();
}

std::vector<RivuAssistantMessage> Turn::assistantMessages() const {
  if (m_frozenMessages) return *m_frozenMessages;
  if (m_monitor) return m_monitor->assistantMessages();
  return {};
}

std::string Turn::monitorActivity() const {
  if (!m_monitor) return "thinking";
  return m_monitor->conversationStream().activity();
}

std::string Turn::handoffSummary() const {
  return FoundationConversationPrompt::handoff(m_finalReply ? m_finalReply
                                                            : std::optional(m_streamedText));
}

// ---- live output ----

void Turn::queueRuntime(std::string activity, std::string fragment) {
  if (m_liveOutput) m_liveOutput->queueRuntime(std::move(activity), std::move(fragment));
}

void Turn::publishActivity(std::string activity) {
  queueRuntime(std::move(activity), m_streamedText);
}

void Turn::queueProse(std::string prose) {
  if (m_cancelled || m_proposalDraftId || m_acceptedTicketId) return;
  m_streamedText = std::move(prose);
  queueRuntime(monitorActivity(), m_streamedText);
}

void Turn::queueThinking() {
  queueRuntime("thinking", m_streamedText);
}

RivuProjectConversationLiveTurn Turn::localLiveTurn(std::string activity, std::string fragment,
                                                    std::vector<RivuAssistantMessage> messages) {
  return RivuProjectConversationLiveTurn{
      .organizationId = m_lease.organizationId,
      .projectId = m_lease.projectId,
      .conversationId = m_lease.targetTicketId ? "ticket-" + *m_lease.targetTicketId
                                               : m_lease.conversationId,
      .messageId = m_lease.messageId,
      .activity = std::move(activity),
      .updatedAt = m_clock.now(),
      .hostId = m_setup.identity.hostId(),
      .provider = m_setup.client->backend(),
      .fragment = fragment.empty() ? std::nullopt : std::optional(std::move(fragment)),
      .assistantMessages = std::move(messages),
      .executionId = m_lease.messageId + ":" + std::to_string(m_lease.fence),
      .sequence = std::nullopt,
      .streamKind = "conversation"};
}

void Turn::publishClosingLiveTurn() {
  if (!m_setup.liveTurn) return;
  const std::string activity = m_failed ? "errors" : m_cancelled ? "stopped" : "completed";
  RivuProjectConversationLiveTurn closing = localLiveTurn(activity, m_streamedText,
                                                          assistantMessages());
  // The closing turn carries the lease's host, and continues the live sequence.
  closing.hostId = m_lease.hostId;
  closing.fragment = m_streamedText;
  closing.sequence = m_liveOutput->nextLocalLiveSequence();
  m_setup.liveTurn(std::move(closing));
}

void Turn::interruptProvider() {
  if (!m_providerThreadId) return;
  launch(interruptQuietly(m_setup.client, *m_providerThreadId), "interrupt the provider turn");
}

// ---- the run ----

Future<void> Turn::start() {
  if (!m_run) m_run = toFuture(execute());
  return *m_run;
}

Future<FoundationPreparedConversationAssignment> Turn::prepareTurn() {
  if (!m_prepared) {
    m_prepared = toFuture([](std::shared_ptr<FoundationTurnSourcePreparation> preparation)
                              -> QCoro::Task<FoundationPreparedConversationAssignment> {
      co_return co_await preparation->prepareTurnInternal();
    }(m_preparation));
  }
  return *m_prepared;
}

QCoro::Task<void> Turn::execute() {
  const std::shared_ptr<Turn> self = shared_from_this();
  std::exception_ptr runError;
  try {
    co_await executeSteps();
  } catch (...) {
    runError = std::current_exception();
  }
  std::exception_ptr closingError;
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
  const FoundationPreparedConversationAssignment assignment = co_await prepareTurn();
  m_assignment = assignment;
  if (m_releaseRequested) {
    co_await releaseLease();
    co_return;
  }
  m_model = assignment.model;
  queueRuntime("thinking", "");

  const std::optional<std::string> reply = co_await runMergedTurn(assignment);
  if (m_leaseLost) co_return;
  if (!reply) {
    if (m_releaseRequested) {
      co_await waitForSteering();
      co_await releaseLease();
    }
    co_return;
  }
  co_await waitForSteering();
  if (m_leaseLost) co_return;
  const std::optional<RivuProjectConversationTurnLease> authoritative =
      co_await untilLeaseLost(m_authoritativeLease.future());
  if (!authoritative || m_leaseLost) co_return;
  if (m_actionChain) {
    const Future<Value> chain = *m_actionChain;
    const bool settled = co_await untilLeaseLostVoid(
        toFuture([](Future<Value> pending) -> QCoro::Task<void> {
          try {
            co_await pending;
          } catch (...) {
          }
        }(chain)));
    if (!settled || m_leaseLost) co_return;
  }
  if (m_releaseRequested) {
    co_await releaseLease();
    co_return;
  }

  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_setup.conversations;
  const std::string provider = m_setup.client->backend();
  const auto completionMessages = [this]() -> std::optional<std::vector<RivuAssistantMessage>> {
    if (m_frozenMessages) return m_frozenMessages;
    if (m_monitor) return m_monitor->conversationStream().orderedMessages();
    return std::nullopt;
  };
  if (m_proposalDraftId) {
    co_await conversations->completeProposalTurn(
        m_setup.identity, m_currentLease,
        RivuConversationProposalCompletion{.assistantMessages = completionMessages(),
                                           .model = m_model,
                                           .proposalDraftId = m_proposalDraftId,
                                           .provider = provider,
                                           .reasoningLevel = m_lease.reasoningLevel});
    m_finished = true;
    if (m_handoffInterruption) co_await *m_handoffInterruption;
    co_return;
  }
  if (m_acceptedTicketId) {
    co_await conversations->completeQueuedTicketTurn(
        m_setup.identity, m_currentLease,
        RivuConversationQueuedTicketCompletion{.acceptedTicketId = *m_acceptedTicketId,
                                               .assistantMessages = completionMessages(),
                                               .model = m_model,
                                               .provider = provider,
                                               .reasoningLevel = m_lease.reasoningLevel});
    m_finished = true;
    if (m_handoffInterruption) co_await *m_handoffInterruption;
    co_return;
  }

  m_finalReply = reply;
  m_liveOutput->flushRuntime();
  if (!m_cancelled && m_history) {
    try {
      co_await m_history->flush();
    } catch (const RivuFoundationException& failure) {
      if (failure.code() != "not-found") throw;
      m_log.write("Trevix Rivu will save assistant history with turn completion.");
    }
  }
  const std::optional<RivuSourceReadinessException>& readiness = sourceReadinessFailure();
  if (readiness && m_readinessFailureTriggered) {
    if (!isSketchTurn() && m_history) {
      std::vector<RivuAssistantMessage> commentary = assistantMessages();
      for (RivuAssistantMessage& message : commentary) {
        message.phase = "commentary";
        message.completed = true;
      }
      m_history->accept(commentary);
      co_await m_history->flush();
    }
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
  m_finished = true;
}

std::string Turn::failureCodeFor(const std::exception_ptr& error) const {
  const bool noWork = !m_monitor || !m_monitor->workItemStarted();
  if (AgentProviderFailure::allowanceExhausted(error) && noWork && assistantMessages().empty() &&
      !m_actionChain) {
    return "provider_allowance_exhausted";
  }
  return "host_conversation_failed";
}

QCoro::Task<void> Turn::handleRunError(std::exception_ptr error) {
  m_failed = true;
  if (isDefinitiveLeaseError(error)) co_await loseLease(activeTurnErrorText(error));
  m_log.write("Trevix Rivu project conversation " + m_lease.messageId +
                  " stopped: " + activeTurnErrorText(error),
              {}, "Trevix Rivu project conversation stopped");
  if (isEnded()) co_return;
  try {
    if (m_releaseRequested) {
      co_await releaseLease();
    } else {
      const std::optional<RivuProjectConversationTurnLease> authoritative =
          co_await untilLeaseLost(m_authoritativeLease.future());
      if (authoritative && !m_leaseLost) {
        co_await failLease(failureCodeFor(error), boundedFailure(activeTurnErrorText(error)));
      }
    }
  } catch (...) {
    m_log.couldNot("persist the project conversation failure", std::current_exception());
  }
}

QCoro::Task<void> Turn::closeRun() {
  dropReservedSteeringInputs();
  m_liveOutput->dispose();
  publishClosingLiveTurn();
  if (m_monitor) {
    const std::shared_ptr<FoundationConversationTurnMonitor> monitor = m_monitor;
    co_await monitor->dispose();
  }
}

// ---- release, loss and failure ----

QCoro::Task<void> Turn::requestRelease() {
  if (isEnded()) co_return;
  const std::shared_ptr<Turn> self = shared_from_this();
  m_releaseRequested = true;
  dropReservedSteeringInputs();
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
    co_await withTimeout(m_clock, kReleaseWait, releaseLease());
  } catch (const TimedOut&) {
  }
}

Future<void> Turn::releaseLease() {
  if (!m_release) m_release = toFuture(performRelease());
  return *m_release;
}

QCoro::Task<void> Turn::performRelease() {
  if (isEnded()) co_return;
  const std::shared_ptr<Turn> self = shared_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_setup.conversations;
  if (hasAuthoritativeLease()) {
    co_await conversations->releaseTurn(
        m_setup.identity, m_currentLease,
        RivuConversationTurnRelease{.handoffSummary = handoffSummary(),
                                    .provider = m_setup.client->backend(),
                                    .model = m_model});
    m_released = true;
    co_return;
  }
  m_released = true;
  m_liveOutput->dispose();
  m_leaseEnded.tryComplete();
  try {
    co_await conversations->clearTurn(m_currentLease);
  } catch (...) {
  }
}

QCoro::Task<void> Turn::loseLease(std::string reason) {
  if (isEnded()) co_return;
  m_leaseLost = true;
  dropReservedSteeringInputs();
  m_liveOutput->dispose();
  m_leaseEnded.tryComplete();
  interruptProvider();
  m_log.write("Trevix Rivu stopped conversation " + m_lease.messageId +
                  " after losing its lease: " + reason,
              {}, "Trevix Rivu stopped conversation after losing its lease");
  co_return;
}

QCoro::Task<void> Turn::failLease(std::string failureCode, std::string failureMessage) {
  if (isEnded() || !hasAuthoritativeLease()) co_return;
  const std::shared_ptr<Turn> self = shared_from_this();
  const std::shared_ptr<const RivuProjectConversationGateway> conversations =
      m_setup.conversations;
  co_await conversations->failTurn(
      m_setup.identity, m_currentLease,
      RivuConversationTurnFailure{.failureCode = std::move(failureCode),
                                  .failureMessage = std::move(failureMessage),
                                  .handoffSummary = handoffSummary(),
                                  .model = m_model,
                                  .provider = m_setup.client->backend()});
  m_finished = true;
}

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

}  // namespace trevix
