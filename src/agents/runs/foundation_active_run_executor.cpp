/*
 * Drives one claimed run from its lease to its end, and decides what becomes of the run when a
 * step fails. start() launches execute(), which walks the road of recovery, planning, source work
 * and integration, hands the first failure to handleFailure, and then performs the closing steps.
 * Alongside it, lease renewals from a timer or a phase change feed acceptRenewedLease, which is
 * how steering and member controls reach the run. Both sides meet in m_state: the claim holds the
 * current lease and phase, and the end holds whether the run is finished, stopping or has lost its
 * lease. Since other paths can change these during a suspension, the steps test them again
 * afterwards.
 */
#include "agents/runs/foundation_active_run_executor.h"

#include "agents/runs/foundation_agent_turn_monitor.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/foundation_run_worker_actions.h"
#include "agents/runs/foundation_ticket_runtime.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/agent_provider_failure.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/host/rivu_host_gateway.h"
#include "models/rivu_run_handoff.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace trevix {

// The two helpers receive *this while it is still being constructed, so their constructors must
// not call shared_from_this(), which works only once a shared_ptr owns the executor.
FoundationActiveRunExecutor::FoundationActiveRunExecutor(Services services,
                                                         RivuHostLaunchIdentity identity,
                                                         FoundationRunContext context,
                                                         RivuRunLease claimedLease)
    : m_services(std::move(services)),
      m_identity(std::move(identity)),
      m_state(std::move(context), std::move(claimedLease)),
      m_liveOutput(std::make_unique<FoundationRunLiveOutput>(*this)),
      m_workerActions(std::make_unique<FoundationRunWorkerActions>(*this)) {}

FoundationActiveRunExecutor::~FoundationActiveRunExecutor() = default;

// The first call starts the run and later calls return the same future, so the road is never
// walked twice. The executor must already be held by a shared_ptr.
Future<> FoundationActiveRunExecutor::start() {
  if (!m_execution) m_execution = toFuture(execute());
  return *m_execution;
}

QCoro::Task<void> FoundationActiveRunExecutor::execute() {
  const auto self = shared_from_this();  // the executor lives until its run has ended
  // A session-bound lease needs no periodic renewal. For any other lease the timer holds only a
  // weak reference, so it does not prolong the executor's life.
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
  // Failures are carried in variables because C++ forbids co_await inside a catch block, and
  // because the closing steps must run before the rethrow.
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
  if (m_state.stopRequested() && !handlingFailure) co_await m_state.end.settled();
  cancelRenewalTimer();
  co_await m_liveOutput->clearTicketRuntime();
  if (handlingFailure) std::rethrow_exception(handlingFailure);
}

QCoro::Task<void> FoundationActiveRunExecutor::walkRoad() {
  const auto self = shared_from_this();
  // A true result means recovery has dealt with the run and nothing is left to walk.
  if (co_await m_services.road->recover(self)) co_return;
  // A run claimed again after its candidate was checkpointed for integration restarts there.
  const std::optional<RivuRunCheckpoint> recovered = recoverableIntegrationCheckpoint();
  if (recovered) {
    // Set before planning and preparation, so a failure in either is already handled as an
    // integration failure, with its resume and retry paths.
    m_state.delivery.integrationStageReached = true;
    m_state.lane.latestCheckpoint = recovered;
  }
  co_await renewPhase(RivuRunPhase::planning, kPlanningStep);
  co_await m_services.road->prepare(self);
  if (m_state.stopRequested()) co_return co_await m_state.end.settled();
  // Without a prepared run the shortcut is not taken, and the road goes on with source work
  // although the checkpoint has been restored.
  if (recovered && m_state.lane.preparedRun) {
    m_state.lane.latestCheckpointPushed = m_state.lane.preparedRun->remoteConnected;
    const std::shared_ptr<const RivuRunHandoff>& handoff = recovered->handoff;
    // The provider thread is resumed only if this host made the checkpoint and the id is not
    // blank: " t1 " becomes "t1", while "  " leaves the worker without a thread.
    if (recovered->createdByHostId == m_identity.hostId() && handoff &&
        !text::trim(handoff->providerThreadId.value_or("")).empty()) {
      m_state.worker.threadId = text::trim(*handoff->providerThreadId);
    }
    co_await m_services.road->integrate(self);
    co_return;
  }
  if (!co_await m_services.road->beginSourceWork(self)) co_return;
  co_await renewPhase(RivuRunPhase::working, kWorkingStep);
  if (m_state.stopRequested()) co_return co_await m_state.end.settled();
  if (!co_await m_services.road->work(self)) co_return;
  if (m_state.stopRequested()) co_return co_await m_state.end.settled();
  co_await m_services.road->integrate(self);
}

// Tries the outcomes in a fixed order: a stop already under way, provider recovery, then for
// integration a resume and a retry, then keeping the run for an unreachable backend, and last
// reporting it as failed. Each one that applies ends the handling, so failRun is reached only when
// the others have declined.
QCoro::Task<void> FoundationActiveRunExecutor::handleFailure(std::exception_ptr error) {
  const std::string runId = m_state.context.run.id;
  if (m_services.log) m_services.log->failure("Trevix Rivu V2 run " + runId + " stopped", error);
  if (m_state.stopRequested() && !m_state.end.settled().isDone()) {
    co_await m_state.end.settled();
    co_return;
  }
  if (co_await recoverProviderFailure(error)) co_return;
  if (m_state.delivery.integrationStageReached && !m_state.isFinishedOrStopping()) {
    // A member's newer instruction that arrived while integration failed continues the run.
    try {
      if (co_await resumeAfterConcurrentSteering()) co_return;
    } catch (...) {
      // The newer error replaces the first, so the retry and failure decisions below judge what
      // went wrong last.
      error = std::current_exception();
      if (m_services.log) {
        m_services.log->failure(
            "Trevix Rivu could not resume " + runId + " after concurrent ticket steering", error);
      }
    }
    // The resumed integration may have finished the run before it threw; such a run must not be
    // retried or failed.
    if (m_state.isFinished()) co_return;
    if (shouldRetryIntegration(error)) {
      QCoro::Task<void> recovering = recoverIntegration(error);
      co_await std::move(recovering);
      co_return;
    }
    if (stopForUnreachableBackend(error)) co_return;
    // A failure to report propagates from here into execute(), which rethrows it after its closing
    // steps. The report outside integration, further down, logs it instead.
    co_await failRunOrKeep(FoundationRunFailure::of(error, true));
    co_return;
  }
  if (m_state.isFinishedOrStopping()) co_return;
  if (stopForUnreachableBackend(error)) co_return;
  try {
    co_await failRunOrKeep(FoundationRunFailure::of(error, false));
  } catch (...) {
    if (m_services.log) {
      m_services.log->couldNot("persist the V2 run failure", std::current_exception());
    }
  }
}

// Returns true when the run should end here without a failure report, since the backend could not
// receive one. An unsettled local integration makes it return false, and the caller goes on to
// failRunOrKeep.
bool FoundationActiveRunExecutor::stopForUnreachableBackend(const std::exception_ptr& error) {
  if (!FoundationRunFailure::backendUnreachable(error) || hasUnsettledLocalIntegration()) {
    return false;
  }
  m_state.claim.backendUnreachable = true;
  return true;
}

// If the report itself cannot reach the backend, the chosen code and message are kept in the claim
// as an unreported failure. The reporting error is rethrown in either case, so a caller still
// learns that the run was not failed.
QCoro::Task<void> FoundationActiveRunExecutor::failRunOrKeep(FoundationRunFailure chosen) {
  const auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await failRun(chosen.code, chosen.message);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!m_state.isFinished() && FoundationRunFailure::backendUnreachable(failure)) {
    m_state.claim.backendUnreachable = true;
    m_state.claim.unreportedFailure =
        RivuRunFailure{.failureCode = chosen.code, .failureMessage = chosen.message};
  }
  std::rethrow_exception(failure);
}

QCoro::Task<bool> FoundationActiveRunExecutor::resumeAfterConcurrentSteering() {
  const auto self = shared_from_this();
  try {
    // Renewed first because a member's newer instruction arrives with the lease. A failed renewal
    // only means that nothing can be resumed, whereas an error from the integration below goes to
    // the caller.
    co_await renewCurrentLease();
  } catch (...) {
    co_return false;
  }
  if (!FoundationWorkerTurns::pendingSteeringInstruction(m_state) || !m_state.lane.preparedRun ||
      !m_state.lane.latestCheckpoint) {
    co_return false;
  }
  co_await m_services.road->integrate(self);
  co_return true;
}

// Returns true once the failure has been taken care of. An exhausted allowance or lost
// authentication goes to its recovery service; without that service, with an empty answer, or for
// another kind of error the result is false and ordinary handling continues.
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
  // If a stop was requested while recovery was failing, the stop decides the run's end, so its
  // settling is awaited and the recovery error is not passed on.
  if (m_state.stopRequested() && !m_state.end.settled().isDone()) {
    co_await m_state.end.settled();
    co_return true;
  }
  std::rethrow_exception(recoveryFailure);
}

// Phase and step are stored before the renewal because renewAndAccept sends whatever the claim
// holds. A stop that is pending afterwards ends the caller's path by exception, unless a control
// is being handled or the caller allows work during a drain.
QCoro::Task<void> FoundationActiveRunExecutor::renewPhase(RivuRunPhase phase, std::string step,
                                                          bool allowDuringDrain) {
  m_state.claim.phase = phase;
  m_state.claim.currentStep = std::move(step);
  m_liveOutput->queueTicketRuntime(FoundationTicketRuntime::stateOfPhase(enumName(phase)),
                                   m_liveOutput->visibleWorkerRuntimeFragment());
  co_await renewCurrentLease();
  if (m_state.stopRequested() && !m_control.controlHandlingActive && !allowDuringDrain) {
    co_await m_state.end.settled();
    throw FoundationRunControlHandled{};
  }
}

QCoro::Task<void> FoundationActiveRunExecutor::renewCurrentLease(bool retryingSourceRefresh) {
  // A timer launches it too: the renewal keeps the executor until it ends.
  const auto self = shared_from_this();
  if (m_state.isFinished()) co_return;
  // The earlier renewal may have been sent with an older phase, so waiting for it is not enough.
  // If a timer renewal carries planning while the run moves to working, this call waits and then
  // sends working itself. A failure of the earlier one leaves here directly, its lease loss being
  // handled by the call that started it.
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
  // Another waiting caller may have resumed first and stored its own renewal; only this call's own
  // entry may be cleared.
  if (m_renewalInFlight == renewal) m_renewalInFlight.reset();
  if (failure) {
    // A caller that retries source refreshes gets the transient error back with the lease kept.
    // Any other failure counts as a lost lease before it is rethrown.
    if (retryingSourceRefresh && transientSourceRefreshFailure(failure)) {
      std::rethrow_exception(failure);
    }
    handleLeaseLoss(failure);
    std::rethrow_exception(failure);
  }
}

QCoro::Task<void> FoundationActiveRunExecutor::renewAndAccept() {
  const auto self = shared_from_this();
  // Phase and step are copied before the request, so a change made while it is in flight waits for
  // the next renewal.
  RivuRunRenewal renewal{.phase = m_state.claim.phase, .currentStep = m_state.claim.currentStep};
  QCoro::Task<RivuRunLease> renewing =
      m_services.hostGateway->renewRunLease(m_identity, m_state.claim.lease, std::move(renewal));
  RivuRunLease renewed = co_await std::move(renewing);
  acceptRenewedLease(std::move(renewed));
}

// A failure is transient only while the held lease is still valid: "unavailable" with time left
// gives true, the same code after expiry gives false, and a code outside the three gives false
// even with time left.
bool FoundationActiveRunExecutor::transientSourceRefreshFailure(
    const std::exception_ptr& error) const {
  if (!error || !m_state.claim.lease.isValidAt(m_services.clock->now())) return false;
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
  m_state.claim.lease = std::move(renewed);
  // A renewal can turn the lease into a session-bound one, which makes the timer pointless from
  // then on.
  if (m_state.claim.lease.sessionBoundLease) cancelRenewalTimer();
  // A newer accepted instruction interrupts the running source turn; a member's control stops it.
  if (!m_state.claim.lease.controlRequest ||
      m_state.claim.lease.controlRequest == RivuRunControlAction::resume) {
    FoundationWorkerTurns::requestSteeringInterruptionIfNeeded(shared_from_this());
  } else {
    const std::optional<Instant> at = m_state.claim.lease.controlRequestedAt;
    acceptMemberControl(*m_state.claim.lease.controlRequest,
                        at ? std::optional<std::string>(at->toIso8601()) : std::nullopt);
  }
}

void FoundationActiveRunExecutor::renewLeaseFromTimer() {
  // The lease may have changed kind since the timer was set up.
  if (m_state.claim.lease.sessionBoundLease) {
    cancelRenewalTimer();
    return;
  }
  // A failure has already been handled as lease loss.
  launch(renewCurrentLease(), [](const std::exception_ptr&) {});
}

// Called from several closing paths; the pointer is null when the claimed lease was session-bound
// from the start.
void FoundationActiveRunExecutor::cancelRenewalTimer() {
  if (m_renewalTimer) m_renewalTimer->cancel();
}

// markLeaseLost lets this pass at most once, so a second failing renewal does not cancel or
// interrupt again. It then stops what still acts under the lost lease: the timer, the owned
// commands and, if a thread and client exist, the agent's turn. None of these is awaited.
void FoundationActiveRunExecutor::handleLeaseLoss(std::exception_ptr error) {
  if (!m_state.end.markLeaseLost()) return;
  // A renewal the backend could not even hear of leaves the lease with this launch there.
  m_state.claim.backendUnreachable = FoundationRunFailure::backendUnreachable(error);
  cancelRenewalTimer();
  cancelOwnedCommands();
  if (m_services.log) {
    m_services.log->failure("Trevix Rivu lost the fenced lease for " + m_state.context.run.id,
                            error);
  }
  if (m_state.worker.threadId && m_services.client) {
    launch(m_services.client->interruptTurn(*m_state.worker.threadId),
           "interrupt the run's agent turn");
  }
  m_liveOutput->clearTicketRuntime();  // never fails; the lease loss does not wait for it
}

QCoro::Task<void> FoundationActiveRunExecutor::failRun(std::string code, std::string message,
                                                       bool cancelled) {
  if (m_state.isFinished()) co_return;
  const auto self = shared_from_this();
  // An intent to squash into managed main is resolved by start-up recovery, never dropped by a
  // failure: the run stays claimed.
  if (m_state.delivery.pendingLocalIntegration && (!m_state.hasRecordedLocalIntegration() || cancelled)) {
    throw PlatformStateError("Trevix Rivu will not fail an unresolved local integration intent.");
  }
  RivuRunFailure failure{.cancelled = cancelled,
                         .failureCode = std::move(code),
                         .failureMessage = FoundationRunFailure::bounded(message)};
  QCoro::Task<RivuRunTerminalResult> failing =
      m_services.hostGateway->failRun(m_identity, m_state.claim.lease, std::move(failure));
  co_await std::move(failing);
  // Marked only after the backend accepted the failure. If the call throws, the run stays
  // unfinished, which failRunOrKeep relies on to keep the unreported failure.
  m_state.end.markFinished();
  cancelRenewalTimer();
  co_await m_liveOutput->clearTicketRuntime();
}

// Clears the instruction only if the lease still carries the acknowledged id. When a renewal has
// brought a newer one in the meantime, the ids differ and the newer instruction stays pending.
// Only the lease's id is trimmed, so the argument must come trimmed.
void FoundationActiveRunExecutor::clearSteeringInstruction(const std::string& acknowledged) {
  RivuRunLease& lease = m_state.claim.lease;
  if (lease.steeringInstructionId && text::trim(*lease.steeringInstructionId) == acknowledged) {
    lease = lease.copyWith(RivuRunLeaseChanges{.clearSteeringInstruction = true});
  }
}

// Valid only at the moment of the call: a suspension afterwards may let the lease expire or a stop
// arrive, so it belongs directly before the step it protects.
void FoundationActiveRunExecutor::assertDeliveryAuthority() const {
  if (m_state.isFinishedOrStopping() || !m_state.claim.lease.isValidAt(m_services.clock->now())) {
    throw PlatformStateError("The fenced run lease is no longer valid.");
  }
}

QCoro::Task<RivuGitHubInstallationToken>
FoundationActiveRunExecutor::freshGitHubInstallationToken() {
  const auto self = shared_from_this();
  const FoundationRunContext& context = m_state.context;
  // A throwing hostProof() ends the call here, before any request is sent.
  RivuGitHubInstallationTokenRequest request{.hostId = m_identity.hostId(),
                                             .hostProof = m_identity.hostProof(),  // throws
                                             .hostSessionId = m_identity.sessionId(),
                                             .organizationId = context.project.organizationId,
                                             .projectId = context.project.id,
                                             .repositoryId = context.repository.id};
  QCoro::Task<RivuGitHubInstallationToken> minting =
      m_services.foundationGateway->mintGitHubInstallationToken(std::move(request));
  RivuGitHubInstallationToken token = co_await std::move(minting);
  // Checked against the local clock after the wait, so an already expired token is refused here
  // instead of failing later in a Git command.
  token.requireUnexpiredAt(m_services.clock->now());
  co_return token;
}

QCoro::Task<RivuRepositoryMaterializationDescriptor>
FoundationActiveRunExecutor::authenticatedRemoteDescriptor(
    RivuRepositoryMaterializationDescriptor descriptor) {
  // A local default branch needs no remote credentials, so no token is minted and the descriptor
  // returns unchanged.
  if (descriptor.usesLocalDefaultBranch()) co_return descriptor;
  const auto self = shared_from_this();
  QCoro::Task<RivuGitHubInstallationToken> minting = freshGitHubInstallationToken();
  const RivuGitHubInstallationToken token = co_await std::move(minting);
  // HTTP Basic authentication encodes user and password joined by a colon. GitHub takes
  // x-access-token as the user for installation tokens, so a token "abc" is encoded as
  // "x-access-token:abc". The returned descriptor then carries the credential and lasts no longer
  // than the token.
  co_return descriptor.withRemoteAuthorizationHeader("Authorization: Basic " +
                                                     base64Encode("x-access-token:" + token.token));
}

}  // namespace trevix
