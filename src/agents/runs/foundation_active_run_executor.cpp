#include "agents/runs/foundation_active_run_executor.h"

#include "agents/runs/foundation_agent_turn_monitor.h"
#include "agents/runs/foundation_delivery_actions.h"
#include "agents/runs/foundation_local_ticket_live_turns.h"
#include "agents/runs/foundation_project_configuration.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_fragment.h"
#include "agents/runs/foundation_ticket_progress.h"
#include "agents/runs/foundation_ticket_runtime.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_provider_failure.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/turns/foundation_main_chat_tools.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/host/rivu_host_gateway.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "models/rivu_run_handoff.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace trevix {

FoundationActiveRunExecutor::FoundationActiveRunExecutor(Services services,
                                                         RivuHostLaunchIdentity identity,
                                                         FoundationRunContext context,
                                                         RivuRunLease claimedLease)
    : m_services(std::move(services)),
      m_identity(std::move(identity)),
      m_state(std::move(context), std::move(claimedLease)) {}

FoundationActiveRunExecutor::~FoundationActiveRunExecutor() = default;

Future<> FoundationActiveRunExecutor::start() {
  if (!m_execution) m_execution = toFuture(execute());
  return *m_execution;
}

QCoro::Task<void> FoundationActiveRunExecutor::execute() {
  const auto self = shared_from_this();  // the executor lives until its run has ended
  if (!m_state.claimedLease.sessionBoundLease) {
    m_renewalTimer = m_services.clock->periodic(kRenewalInterval, [weak = weak_from_this()] {
      if (const auto executor = weak.lock()) executor->renewLeaseFromTimer();
    });
  }
  // Policy: the first failure of the road ends it; its handling may itself fail, after the
  // closing steps below.
  std::exception_ptr failure;
  try {
    co_await walkRoad();
  } catch (const FoundationRunControlHandled&) {
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr handlingFailure;
  if (failure) {
    try {
      co_await handleFailure(failure);
    } catch (...) {
      handlingFailure = std::current_exception();
    }
  }
  // A member's control, a drain or a hand-off ends the run from outside: its execution lasts
  // until then, so the run keeps its slot.
  if (m_state.stopRequested() && !handlingFailure) co_await m_state.settled();
  cancelRenewalTimer();
  co_await clearTicketRuntime();
  if (handlingFailure) std::rethrow_exception(handlingFailure);
}

QCoro::Task<void> FoundationActiveRunExecutor::walkRoad() {
  const auto self = shared_from_this();
  if (co_await m_services.road->recover(self)) co_return;
  // A run claimed again after its candidate was checkpointed for integration restarts there.
  const std::optional<RivuRunCheckpoint> recovered = recoverableIntegrationCheckpoint();
  if (recovered) {
    m_state.integrationStageReached = true;
    m_state.latestCheckpoint = recovered;
  }
  co_await renewPhase(RivuRunPhase::planning, kPlanningStep);
  co_await m_services.road->prepare(self);
  if (m_state.stopRequested()) co_return co_await m_state.settled();
  if (recovered && m_state.preparedRun) {
    m_state.latestCheckpointPushed = m_state.preparedRun->remoteConnected;
    const std::shared_ptr<const RivuRunHandoff>& handoff = recovered->handoff;
    if (recovered->createdByHostId == m_identity.hostId() && handoff &&
        !text::trim(handoff->providerThreadId.value_or("")).empty()) {
      m_state.threadId = text::trim(*handoff->providerThreadId);
    }
    co_await m_services.road->integrate(self);
    co_return;
  }
  if (!co_await m_services.road->beginSourceWork(self)) co_return;
  co_await renewPhase(RivuRunPhase::working, kWorkingStep);
  if (m_state.stopRequested()) co_return co_await m_state.settled();
  if (!co_await m_services.road->work(self)) co_return;
  if (m_state.stopRequested()) co_return co_await m_state.settled();
  co_await m_services.road->integrate(self);
}

QCoro::Task<void> FoundationActiveRunExecutor::handleFailure(std::exception_ptr error) {
  const std::string runId = m_state.context.run.id;
  if (m_services.log) m_services.log->failure("Trevix Rivu V2 run " + runId + " stopped", error);
  if (m_state.stopRequested() && !m_state.settled().isDone()) {
    co_await m_state.settled();
    co_return;
  }
  if (co_await recoverProviderFailure(error)) co_return;
  if (m_state.integrationStageReached && !m_state.isFinishedOrStopping()) {
    // A member's newer instruction that arrived while integration failed continues the run.
    try {
      if (co_await resumeAfterConcurrentSteering()) co_return;
    } catch (...) {
      error = std::current_exception();
      if (m_services.log) {
        m_services.log->failure(
            "Trevix Rivu could not resume " + runId + " after concurrent ticket steering", error);
      }
    }
    if (m_state.isFinished()) co_return;
    if (shouldRetryIntegration(error)) {
      QCoro::Task<void> recovering = recoverIntegration(error);
      co_await std::move(recovering);
      co_return;
    }
    const FoundationRunFailure chosen = FoundationRunFailure::of(error, true);
    co_await failRun(chosen.code, chosen.message);
    co_return;
  }
  if (m_state.isFinishedOrStopping()) co_return;
  const FoundationRunFailure chosen = FoundationRunFailure::of(error, false);
  try {
    co_await failRun(chosen.code, chosen.message);
  } catch (...) {
    if (m_services.log) {
      m_services.log->couldNot("persist the V2 run failure", std::current_exception());
    }
  }
}

QCoro::Task<bool> FoundationActiveRunExecutor::resumeAfterConcurrentSteering() {
  const auto self = shared_from_this();
  try {
    co_await renewCurrentLease();
  } catch (...) {
    co_return false;
  }
  if (!FoundationWorkerTurns::pendingSteeringInstruction(*this) || !m_state.preparedRun ||
      !m_state.latestCheckpoint) {
    co_return false;
  }
  co_await m_services.road->integrate(self);
  co_return true;
}

QCoro::Task<bool> FoundationActiveRunExecutor::recoverProviderFailure(std::exception_ptr error) {
  const auto self = shared_from_this();
  if (m_state.isFinishedOrStopping()) co_return false;
  std::exception_ptr recoveryFailure;
  try {
    if (AgentProviderFailure::allowanceExhausted(error) && m_services.providerExhaustionRecovery) {
      co_await m_services.providerExhaustionRecovery(self);
      co_return true;
    }
    if (AgentProviderFailure::authenticationLost(error)) {
      if (!m_services.providerAuthenticationRecovery) co_return false;
      const std::optional<bool> taken = co_await m_services.providerAuthenticationRecovery(self);
      co_return taken.value_or(false);
    }
    co_return false;
  } catch (...) {
    recoveryFailure = std::current_exception();
  }
  if (m_services.log) {
    m_services.log->failure(
        "Trevix Rivu is retaining stopped provider recovery for " + m_state.context.run.id,
        recoveryFailure);
  }
  if (m_state.stopRequested() && !m_state.settled().isDone()) {
    co_await m_state.settled();
    co_return true;
  }
  std::rethrow_exception(recoveryFailure);
}

QCoro::Task<void> FoundationActiveRunExecutor::renewPhase(RivuRunPhase phase, std::string step,
                                                          bool allowDuringDrain) {
  m_state.phase = phase;
  m_state.currentStep = std::move(step);
  queueTicketRuntime(FoundationTicketRuntime::stateOfPhase(enumName(phase)),
                     visibleWorkerRuntimeFragment());
  co_await renewCurrentLease();
  if (m_state.stopRequested() && !controlHandlingActive && !allowDuringDrain) {
    co_await m_state.settled();
    throw FoundationRunControlHandled{};
  }
}

QCoro::Task<void> FoundationActiveRunExecutor::renewCurrentLease(bool retryingSourceRefresh) {
  if (m_state.isFinished()) co_return;
  if (m_renewalInFlight) {
    const Future<> earlier = *m_renewalInFlight;
    co_await earlier;  // its failure propagates
    if (m_state.isFinished()) co_return;
  }
  const Future<> renewal = toFuture(renewAndAccept());
  m_renewalInFlight = renewal;
  std::exception_ptr failure;
  try {
    co_await renewal;
  } catch (...) {
    failure = std::current_exception();
  }
  if (m_renewalInFlight == renewal) m_renewalInFlight.reset();
  if (failure) {
    if (retryingSourceRefresh && transientSourceRefreshFailure(failure)) {
      std::rethrow_exception(failure);
    }
    handleLeaseLoss(failure);
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> FoundationActiveRunExecutor::renewAndAccept() {
  const auto self = shared_from_this();
  RivuRunRenewal renewal{.phase = m_state.phase, .currentStep = m_state.currentStep};
  QCoro::Task<RivuRunLease> renewing =
      m_services.hostGateway->renewRunLease(m_identity, m_state.lease, std::move(renewal));
  RivuRunLease renewed = co_await std::move(renewing);
  acceptRenewedLease(std::move(renewed));
}

void FoundationActiveRunExecutor::validateRequiredDeliveryActionIds(
    const std::vector<std::string>& ids) const {
  if (!m_state.preparedRun) throw PlatformStateError("Source work is not prepared.");
  const std::vector<std::string> unknown = FoundationDeliveryActions::unknownActionIds(
      m_state.deliveryActions.value_or(Value::array()), ids);
  if (unknown.empty()) return;
  std::string named;
  for (const std::string& id : unknown) named += (named.empty() ? "" : ", ") + id;
  throw PlatformStateError("Unknown configured delivery actions: " + named +
                           ". Use the available catalog; do not invent action IDs.");
}

bool FoundationActiveRunExecutor::transientSourceRefreshFailure(
    const std::exception_ptr& error) const {
  if (!error || !m_state.lease.isValidAt(m_services.clock->now())) return false;
  try {
    std::rethrow_exception(error);
  } catch (const RivuHostGatewayException& failure) {
    const std::string& code = failure.code();
    return code == "deadline-exceeded" || code == "resource-exhausted" || code == "unavailable";
  } catch (const TimedOut&) {
    return true;
  } catch (...) {
  }
  return false;
}

void FoundationActiveRunExecutor::acceptRenewedLease(RivuRunLease renewed) {
  m_state.lease = std::move(renewed);
  if (m_state.lease.sessionBoundLease) cancelRenewalTimer();
  // A newer accepted instruction interrupts the running source turn; a member's control stops it.
  if (!m_state.lease.controlRequest ||
      m_state.lease.controlRequest == RivuRunControlAction::resume) {
    FoundationWorkerTurns::requestSteeringInterruptionIfNeeded(shared_from_this());
  } else {
    const std::optional<Instant> at = m_state.lease.controlRequestedAt;
    acceptMemberControl(*m_state.lease.controlRequest,
                        at ? std::optional<std::string>(at->toIso8601()) : std::nullopt);
  }
}

void FoundationActiveRunExecutor::renewLeaseFromTimer() {
  if (m_state.lease.sessionBoundLease) {
    cancelRenewalTimer();
    return;
  }
  // A failure has already been handled as lease loss.
  launch(
      [self = shared_from_this()]() -> QCoro::Task<void> {
        try {
          co_await self->renewCurrentLease();
        } catch (...) {
        }
      },
      "renew a run lease");
}

void FoundationActiveRunExecutor::cancelRenewalTimer() {
  if (m_renewalTimer) m_renewalTimer->cancel();
}

void FoundationActiveRunExecutor::handleLeaseLoss(std::exception_ptr error) {
  if (!m_state.markLeaseLost()) return;
  cancelRenewalTimer();
  cancelOwnedCommands();
  if (m_services.log) {
    m_services.log->failure("Trevix Rivu lost the fenced lease for " + m_state.context.run.id,
                            error);
  }
  if (m_state.threadId && m_services.client) {
    launch(m_services.client->interruptTurn(*m_state.threadId), "interrupt the run's agent turn");
  }
  clearTicketRuntime();  // never fails; the lease loss does not wait for it
}

QCoro::Task<void> FoundationActiveRunExecutor::failRun(std::string code, std::string message,
                                                       bool cancelled) {
  if (m_state.isFinished()) co_return;
  const auto self = shared_from_this();
  // An intent to squash into managed main is resolved by start-up recovery, never dropped by a
  // failure: the run stays claimed.
  if (m_state.pendingLocalIntegration && (!m_state.hasRecordedLocalIntegration() || cancelled)) {
    throw PlatformStateError("Trevix Rivu will not fail an unresolved local integration intent.");
  }
  RivuRunFailure failure{.cancelled = cancelled,
                         .failureCode = std::move(code),
                         .failureMessage = FoundationRunFailure::bounded(message)};
  QCoro::Task<RivuRunTerminalResult> failing =
      m_services.hostGateway->failRun(m_identity, m_state.lease, std::move(failure));
  co_await std::move(failing);
  m_state.markTerminal();
  cancelRenewalTimer();
  co_await clearTicketRuntime();
}

std::shared_ptr<FoundationTicketRuntime> FoundationActiveRunExecutor::ticketRuntime() {
  if (m_runtime) return m_runtime;
  const std::weak_ptr<FoundationActiveRunExecutor> weak = weak_from_this();
  const std::shared_ptr<RivuProjectConversationGatewayImpl> conversations =
      m_services.conversationGateway;
  FoundationTicketRuntime::Setup setup{
      .clock = m_services.clock,
      .log = m_services.log,
      .runId = m_state.context.run.id,
      .value =
          [weak](std::string activity, std::optional<std::string> fragment, std::int64_t sequence) {
            RivuProjectConversationLiveTurn turn;
            const auto self = weak.lock();
            if (!self) return turn;
            const RivuRunLease& lease = self->m_state.lease;
            turn.organizationId = lease.organizationId;
            turn.projectId = lease.projectId;
            turn.conversationId = "ticket-" + lease.ticketId;
            turn.messageId = lease.runId;
            turn.activity = std::move(activity);
            turn.updatedAt = self->m_services.clock->now();
            turn.hostId = self->m_identity.hostId();
            if (self->m_services.client) turn.provider = self->m_services.client->backend();
            turn.fragment = std::move(fragment);
            turn.assistantMessages = self->ticketAssistantMessages();
            turn.executionId = lease.runId + ":" + std::to_string(lease.fence);
            turn.sequence = sequence;
            turn.streamKind = "source";
            return turn;
          },
      .send = nullptr,
      .clear = nullptr,
      .publishLocally = &FoundationLocalTicketLiveTurns::publish};
  if (conversations) {
    setup.send = [weak, conversations](RivuProjectConversationLiveTurn turn) -> QCoro::Task<void> {
      const auto self = weak.lock();
      if (!self) co_return;
      const RivuRunLease lease = self->m_state.lease;
      const std::optional<Instant> created =
          parseIso8601(self->m_state.context.run.createdAtIso8601);
      QCoro::Task<void> streaming = conversations->streamTicketRun(
          self->m_identity,
          RivuTicketRunPublication{
              .assistantMessages = std::move(turn.assistantMessages),
              .executionEpoch = created ? created->microsecondsSinceEpoch() / 1000 : 0,
              .executionId = turn.executionId,
              .fence = lease.fence,
              .fragment = turn.fragment,
              .organizationId = lease.organizationId,
              .projectId = lease.projectId,
              .provider = turn.provider,
              .runId = lease.runId,
              .sequence = turn.sequence,
              .state = turn.activity,
              .ticketId = lease.ticketId});
      co_await std::move(streaming);
    };
    setup.clear = [weak, conversations]() -> QCoro::Task<void> {
      const auto self = weak.lock();
      if (!self) co_return;
      const RivuRunLease lease = self->m_state.lease;
      QCoro::Task<void> clearing =
          conversations->clearTicketRun(RivuTicketRunRuntime{.organizationId = lease.organizationId,
                                                             .projectId = lease.projectId,
                                                             .ticketId = lease.ticketId,
                                                             .runId = lease.runId,
                                                             .fence = lease.fence});
      co_await std::move(clearing);
    };
  }
  m_runtime = std::make_shared<FoundationTicketRuntime>(std::move(setup));
  return m_runtime;
}

void FoundationActiveRunExecutor::queueTicketRuntime(std::string state, std::string fragment) {
  if (m_state.isFinishedOrStopping() || !m_services.clock) return;
  ticketRuntime()->queue(std::move(state), std::move(fragment));
}

Future<> FoundationActiveRunExecutor::clearTicketRuntime() {
  if (!m_services.clock) return Future<>::ready();
  return ticketRuntime()->clear(visibleWorkerRuntimeFragment());
}

void FoundationActiveRunExecutor::disposeRuntimePublisher() {
  if (m_runtime) m_runtime->disposePublisher();
}

std::vector<RivuAssistantMessage> FoundationActiveRunExecutor::ticketAssistantMessages() {
  std::vector<RivuAssistantMessage> current;
  if (m_state.turnMonitor) current = m_state.turnMonitor->assistantMessages();
  FoundationTicketProgress* progress = ticketProgress();
  return progress ? progress->combine(current) : current;
}

std::string FoundationActiveRunExecutor::visibleWorkerRuntimeFragment() {
  const std::vector<RivuAssistantMessage> messages = ticketAssistantMessages();
  if (!messages.empty()) {
    // Read from their end only as far as the tail shows (blank ones are skipped there).
    std::vector<std::string_view> texts;
    texts.reserve(messages.size());
    for (const RivuAssistantMessage& message : messages) texts.push_back(message.text);
    return FoundationRunFragment::visibleTail(texts);
  }
  std::vector<std::string> texts;
  for (const std::optional<std::string>& text :
       {m_state.lastWorkTranscript, m_state.lastTurnResponse}) {
    const std::string trimmed = text ? text::trim(*text) : std::string();
    if (!trimmed.empty() && std::find(texts.begin(), texts.end(), trimmed) == texts.end()) {
      texts.push_back(trimmed);
    }
  }
  return FoundationRunFragment::visibleTail(
      std::vector<std::string_view>(texts.begin(), texts.end()));
}

void FoundationActiveRunExecutor::assertDeliveryAuthority() const {
  if (m_state.isFinishedOrStopping() || !m_state.lease.isValidAt(m_services.clock->now())) {
    throw PlatformStateError("The fenced run lease is no longer valid.");
  }
}

void FoundationActiveRunExecutor::acceptOutcome(FoundationWorkerOutcome outcome) {
  if (m_state.isFinishedOrStopping()) {
    throw PlatformStateError("This source execution is stopped; no outcome was accepted.");
  }
  m_state.workerOutcome = std::move(outcome);
}

FoundationWorkerTools::Hooks FoundationActiveRunExecutor::workerToolHooks() {
  const std::weak_ptr<FoundationActiveRunExecutor> weak = weak_from_this();
  const auto ended = [] {
    return PlatformStateError("This source execution is stopped; no outcome was accepted.");
  };
  std::shared_ptr<FoundationMainChatTools> conversationTools;
  if (m_services.foundationGateway && m_services.conversationGateway) {
    conversationTools = std::make_shared<FoundationMainChatTools>(FoundationMainChatToolsSetup{
        .foundation = m_services.foundationGateway,
        .conversations = m_services.conversationGateway,
        .organizationId = m_state.context.run.organizationId,
        .projectId = m_state.context.run.projectId,
        .routeAction = [weak](Value arguments) -> QCoro::Task<Value> {
          const auto self = weak.lock();
          if (!self) throw PlatformStateError("The fenced run lease is no longer valid.");
          co_return co_await self->applyProjectTicketAction(std::move(arguments));
        },
        .controlTicket = [weak](Value arguments) -> QCoro::Task<Value> {
          const auto self = weak.lock();
          if (!self) throw PlatformStateError("The fenced run lease is no longer valid.");
          co_return co_await self->controlProjectTicket(std::move(arguments));
        }});
  }
  FoundationWorkerTools::Hooks hooks{
      .conversationTools = std::move(conversationTools),
      .acceptOutcome =
          [weak, ended](FoundationWorkerOutcome outcome) {
            const auto self = weak.lock();
            if (!self) throw ended();
            self->acceptOutcome(std::move(outcome));
          },
      .validateDeliveryActionIds = [weak,
                                    ended](std::vector<std::string> ids) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) throw ended();
        self->validateRequiredDeliveryActionIds(ids);
        co_return;
      },
      .confirmReadiness = [weak]() -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self || self->m_state.preservingLocalEdits) co_return;
        if (!self->m_state.preparedRun) {
          throw PlatformStateError("The source lane is not prepared for readiness.");
        }
        co_await self->validatePreviewDeclaration(self->m_state.preparedRun->ticketLane);
      },
      .configurationBlocker = [weak]() -> std::optional<std::string> {
        const auto self = weak.lock();
        return self ? self->projectConfigurationBlocker() : std::nullopt;
      }};
  if (!FoundationWorkerTurns::ownsProjectConfiguration(*this) || !m_services.foundationGateway ||
      !m_services.repositoryAttachments || !m_services.runner) {
    return hooks;
  }
  hooks.applyConfiguration =
      [weak](Value arguments) -> QCoro::Task<FoundationProjectConfigurationResult> {
    const auto self = weak.lock();
    if (!self) throw PlatformStateError("The fenced run lease is no longer valid.");
    self->assertDeliveryAuthority();
    const FoundationActiveRunState& state = self->m_state;
    FoundationProjectConfigurationRequest request =
        FoundationProjectConfigurationRequest::fromMap(arguments, state.context.run.projectId);
    FoundationProjectConfigurationService service(FoundationProjectConfigurationService::Setup{
        .foundation = self->m_services.foundationGateway,
        .attachments = self->m_services.repositoryAttachments,
        .runner = self->m_services.runner,
        .organizationId = state.context.run.organizationId,
        .projectId = state.context.run.projectId,
        .repositoryId = state.context.repository.id,
        .ticketText =
            state.context.ticket.ticket.title + "\n" + state.context.ticket.ticket.description,
        .laneDirectory = state.preparedRun ? std::optional<std::string>(
                                                 state.preparedRun->ticketLane.sourceDirectory())
                                           : std::nullopt,
        .now = self->m_services.clock->now().toIso8601()});
    co_return co_await service.apply(std::move(request));
  };
  hooks.configurationApplied = [weak](FoundationProjectConfigurationResult result) {
    const auto self = weak.lock();
    if (!self) return;
    self->m_state.projectConfigurationResult = result.toMap();
    self->m_state.projectConfigurationRejection.reset();
    launch(self->announceProjectConfiguration(result.audit()),
           "announce a project configuration change");
  };
  hooks.configurationRejected = [weak](std::optional<Value> arguments, std::exception_ptr error) {
    if (const auto self = weak.lock()) {
      self->m_state.projectConfigurationRejection =
          FoundationProjectConfigurationRequest::describeRejection(
              arguments, error, self->m_state.context.run.projectId);
    }
  };
  return hooks;
}

FoundationTicketProgress* FoundationActiveRunExecutor::ticketProgress() {
  if (m_state.progress) return m_state.progress.get();
  if (!m_services.conversationGateway || !m_services.log) return nullptr;
  std::vector<RivuAssistantMessage> initial;
  for (const RivuRunCheckpoint& checkpoint : m_state.context.run.checkpoints) {
    if (!checkpoint.handoff || !checkpoint.handoff->assistantMessages) continue;
    const std::vector<RivuAssistantMessage>& kept = *checkpoint.handoff->assistantMessages;
    initial.insert(initial.end(), kept.begin(), kept.end());
  }
  if (m_state.turnMonitor) {
    const std::vector<RivuAssistantMessage> current = m_state.turnMonitor->assistantMessages();
    initial.insert(initial.end(), current.begin(), current.end());
  }
  // Milestones go out under the lease current when they are saved.
  auto publish =
      [weak = weak_from_this()](std::vector<RivuAssistantMessage> messages) -> QCoro::Task<void> {
    std::shared_ptr<RivuProjectConversationGatewayImpl> gateway;
    std::optional<RivuHostLaunchIdentity> identity;
    std::string runId;
    std::string provider;
    RivuRunLease lease;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      gateway = self->m_services.conversationGateway;
      identity = self->m_identity;
      runId = self->m_state.context.run.id;
      provider = self->m_services.client ? self->m_services.client->backend() : std::string();
      lease = self->m_state.lease;
    }
    QCoro::Task<void> publishing = gateway->publishAssistantMessages(
        std::move(runId), std::move(*identity), std::move(messages), std::move(provider),
        std::nullopt, std::move(lease));
    co_await std::move(publishing);
  };
  m_state.progress = std::make_shared<FoundationTicketProgress>(
      initial, std::move(publish), m_state.context.run.id, *m_services.log);
  return m_state.progress.get();
}

QCoro::Task<void> FoundationActiveRunExecutor::announceProgress(std::string key, std::string text) {
  if (m_state.isFinishedOrStopping()) co_return;
  const auto self = shared_from_this();
  FoundationTicketProgress* progress = ticketProgress();
  if (!progress) co_return;
  std::string state = FoundationTicketRuntime::stateOfMilestone(key);
  // Recorded before its first wait, so the queued fragment already shows the milestone.
  QCoro::Task<void> recording = progress->record(std::move(key), std::move(text));
  queueTicketRuntime(std::move(state), visibleWorkerRuntimeFragment());
  co_await std::move(recording);
}

QCoro::Task<void> FoundationActiveRunExecutor::announceProjectConfiguration(std::string audit) {
  const auto self = shared_from_this();
  try {
    co_await announceProgress("working", std::move(audit));
  } catch (...) {
    if (m_services.log) {
      m_services.log->failure("Trevix Rivu could not record the project configuration change for " +
                                  m_state.context.run.id,
                              std::current_exception());
    }
  }
}

QCoro::Task<void> FoundationActiveRunExecutor::validatePreviewDeclaration(
    RivuRepositoryLaneDescriptor lane) {
  const auto self = shared_from_this();
  assertDeliveryAuthority();
  if (m_services.preview) {
    const FoundationRunContext& context = m_state.context;
    const std::string root =
        RivuRepositoryAttachmentsImpl::normalizeProjectRoot(context.project.pathInRepository);
    const std::filesystem::path laneDirectory(lane.sourceDirectory());
    const std::string folder =
        root == "." ? laneDirectory.string() : (laneDirectory / root).string();
    std::optional<std::string> invalid;
    try {
      QCoro::Task<std::optional<std::vector<Value>>> reading =
          m_services.preview->readDeclaredSurfaces(context.run.organizationId, folder,
                                                   context.run.projectId, context.repository.id);
      co_await std::move(reading);
    } catch (const Error& error) {
      if (error.code() != "format_error") throw;
      invalid = error.message();
    }
    if (invalid) {
      throw RivuPlatformFoundationException(
          "candidate_source_invalid",
          "Repair trevix_rivu_previews.json in the selected project root: " + *invalid +
              " Use schemaVersion 1 and exactly one surface with id, name, adapterKey, rootPath "
              "and presentation. For web, configure the actual developmentExecutable, "
              "developmentArguments and a loopback localUrl such as http://127.0.0.1:0. Bind the "
              "server to TREVIX_PREVIEW_HOST/TREVIX_PREVIEW_PORT or the supplied "
              "{trevixHost}/{trevixPort} argument placeholders. Repair the source before "
              "reporting ready; the coordinator will verify startup.");
    }
  }
  assertDeliveryAuthority();
}

std::optional<std::string> FoundationActiveRunExecutor::projectConfigurationBlocker() const {
  if (m_state.resolvingPublicationConflicts ||
      !FoundationWorkerTurns::ownsProjectConfiguration(*this) ||
      m_state.projectConfigurationResult) {
    return std::nullopt;
  }
  return m_state.projectConfigurationRejection.value_or(
      "the project configuration change named in this ticket's accepted scope has not been "
      "applied");
}

std::int64_t FoundationActiveRunExecutor::sourceScopeRevision() const {
  return m_state.appliedSourceScopeRevision.value_or(
      m_state.context.run.sourceScopeRevision.value_or(0));
}

QCoro::Task<Value> FoundationActiveRunExecutor::applyProjectTicketAction(Value arguments) {
  const auto self = shared_from_this();
  assertDeliveryAuthority();
  const Value disposition = arguments.value("disposition", Value());
  if (disposition == Value("ticketSteering")) {
    Value steering{
        {"ticket", FoundationMainChatTools::requiredString(arguments, "ticketId")},
        {"action", "steer"},
        {"directive_quote", FoundationMainChatTools::requiredString(arguments, "directive_quote")},
        {"instruction", FoundationMainChatTools::requiredString(arguments, "instruction")}};
    co_return co_await controlProjectTicket(std::move(steering));
  }
  if (disposition != Value("conversationOnly") && disposition != Value("createTicket")) {
    throw PlatformStateError("Use ticket controls for administration and proposals for new work.");
  }
  if (arguments.contains("proposalId") && !arguments.at("proposalId").is_null()) {
    throw PlatformStateError("Revise a pending proposal from its conversation.");
  }
  if (m_state.steeringInterruption) {
    throw PlatformStateError("New ticket direction is pending; retry with that direction.");
  }
  const std::string title = FoundationMainChatTools::requiredString(arguments, "ticketTitle");
  const std::string description =
      FoundationMainChatTools::requiredString(arguments, "ticketDescription");
  const std::string tier = FoundationMainChatTools::requiredString(arguments, "ticketWorkTier");
  if (tier != "simple" && tier != "normal" && tier != "complex") {
    throw Error("format_error", "The ticket work tier is invalid.");
  }
  std::vector<std::string> capabilities;
  if (const auto listed = arguments.find("ticketHostCapabilities");
      listed != arguments.end() && !listed->is_null()) {
    if (!listed->is_array() || !std::all_of(listed->begin(), listed->end(),
                                            [](const Value& v) { return v.is_string(); })) {
      throw Error("format_error", "ticketHostCapabilities must be a list of texts.");
    }
    capabilities = listed->get<std::vector<std::string>>();
  }
  const RivuFoundationTicket& current = m_state.context.ticket;
  QCoro::Task<RivuTicketDraft> drafting =
      m_services.foundationGateway->createTicketDraft(RivuTicketDraftRequest{
          .title = title,
          .description = description,
          .organizationId = m_state.lease.organizationId,
          .projectId = m_state.lease.projectId,
          .mergePolicy = current.ticket.mergePolicy.value_or(RivuMergePolicy::review),
          .idempotencyKey =
              "run-proposal:" + m_state.lease.runId + ":" + std::to_string(sourceScopeRevision()),
          .requestedHostCapabilities = std::move(capabilities),
          .requestImages = current.ticket.requestImages,
          .requestExcerpt = current.ticket.requestExcerpt,
          .sourceConversationId = "ticket-" + m_state.lease.ticketId,
          .workTier = tier});
  const RivuTicketDraft draft = co_await std::move(drafting);
  co_return Value{{"accepted", true}, {"proposalId", draft.id}, {"state", "draft"}};
}

QCoro::Task<Value> FoundationActiveRunExecutor::controlProjectTicket(Value arguments) {
  const auto self = shared_from_this();
  assertDeliveryAuthority();
  if (m_state.steeringInterruption) {
    throw PlatformStateError("New ticket direction is pending; retry with that direction.");
  }
  const std::string action = FoundationMainChatTools::requiredString(arguments, "action");
  const std::string ticket = FoundationMainChatTools::requiredString(arguments, "ticket");
  const std::string quote = FoundationMainChatTools::requiredString(arguments, "directive_quote");
  const std::optional<std::string> instruction =
      FoundationMainChatTools::optionalString(arguments, "instruction");
  const std::int64_t revision = sourceScopeRevision();
  const std::string key =
      "run-ticket:" +
      sha256Hex(Value::array({m_state.context.run.id, revision, ticket, action, arguments}).dump());
  if (!m_services.conversationGateway) {
    throw PlatformStateError("Ticket controls are not available to this run.");
  }
  QCoro::Task<Value> controlling = m_services.conversationGateway->controlTicketFromRun(
      m_identity, m_state.lease,
      RivuRunTicketControlRequest{.action = action,
                                  .directiveQuote = quote,
                                  .idempotencyKey = key,
                                  .instruction = instruction,
                                  .sourceScopeRevision = revision,
                                  .ticket = ticket});
  co_return co_await std::move(controlling);
}

QCoro::Task<RivuGitHubInstallationToken>
FoundationActiveRunExecutor::freshGitHubInstallationToken() {
  const auto self = shared_from_this();
  const FoundationRunContext& context = m_state.context;
  RivuGitHubInstallationTokenRequest request{.hostId = m_identity.hostId(),
                                             .hostProof = m_identity.hostProof(),  // throws
                                             .hostSessionId = m_identity.sessionId(),
                                             .organizationId = context.project.organizationId,
                                             .projectId = context.project.id,
                                             .repositoryId = context.repository.id};
  QCoro::Task<RivuGitHubInstallationToken> minting =
      m_services.foundationGateway->mintGitHubInstallationToken(std::move(request));
  RivuGitHubInstallationToken token = co_await std::move(minting);
  token.requireUnexpiredAt(m_services.clock->now());
  co_return token;
}

QCoro::Task<RivuRepositoryMaterializationDescriptor>
FoundationActiveRunExecutor::authenticatedRemoteDescriptor(
    RivuRepositoryMaterializationDescriptor descriptor) {
  if (descriptor.usesLocalDefaultBranch()) co_return descriptor;
  const auto self = shared_from_this();
  QCoro::Task<RivuGitHubInstallationToken> minting = freshGitHubInstallationToken();
  const RivuGitHubInstallationToken token = co_await std::move(minting);
  co_return descriptor.withRemoteAuthorizationHeader("Authorization: Basic " +
                                                     base64Encode("x-access-token:" + token.token));
}

}  // namespace trevix
