/*
 * Turns a host's actions on a run into backend calls and the answers back into the gateway's model
 * types. Each method builds a contract request, awaits it through callCallable under an operation
 * name, and converts the answer. claimRun comes first: its lease must be handed to the later
 * methods, which pack it with the launch identity into the request's hold. Nothing is remembered
 * between calls, so after renewRunLease the caller has to carry on with the lease it got back.
 * Delivery has an order too, since recordCandidateValidation yields the id that
 * prepareRunPullRequest and integrateRunPullRequest send.
 */
#include "gateway/host/run_leases.h"

#include "backend/contract/run_lease_callables.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/host/host_call_p.h"
#include "models/rivu_run_handoff.h"

#include <utility>

namespace trevix {

namespace {

// A missing name means no request and never reaches the enum reader. The claim and the renewal
// both read the control request through here, so they agree on what counts as one.
std::optional<RivuRunControlAction> controlActionOf(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return enumFromName<RivuRunControlAction>(*name);
}

// Joins two levels of the claim answer: identifiers, token, fence and agent backend sit on the
// claim itself, while expiry, phase, control request and steering come from its nested state.
// Renewals answer with the same state type, so a new state field usually has to be copied both
// here and in renewedLease.
RivuRunLease leaseOf(const contract::ClaimRunLease::Lease& claimed) {
  const contract::RunLeaseState& state = claimed.state;
  return RivuRunLease{
      .organizationId = claimed.organizationId,
      .projectId = claimed.projectId,
      .runId = claimed.runId,
      .ticketId = claimed.ticketId,
      .hostId = claimed.hostId,
      .sessionId = claimed.sessionId,
      .leaseToken = claimed.leaseToken,
      .fence = claimed.fence,
      .expiresAt = state.leaseExpiresAt,
      .phase = state.phase,
      .isIdempotent = claimed.idempotent,
      .sessionBoundLease = state.sessionBoundLease,
      .controlRequest = controlActionOf(state.controlRequest),
      .controlRequestedAt = state.controlRequestedAt,
      .steeringInstructionId = state.steeringInstructionId,
      .steeringInstruction = state.steeringInstruction,
      .steeringProvider = state.steeringProvider,
      .agentBackend = claimed.agentBackend,
      .mergeWhenReady = state.mergeWhenReady,
  };
}

// The renewed lease: the answer's expiry, phase, flags, control request and steering over the
// lease that was renewed; identifiers, token, fence and agent backend stay those of the claim.
RivuRunLease renewedLease(const RivuRunLease& lease, const contract::RunLeaseState& state) {
  // Fields left unset here keep the old lease's value in copyWith. isIdempotent is reset because
  // it describes the claim: a lease claimed with true would otherwise still say true after being
  // renewed.
  RivuRunLeaseChanges changes{
      .expiresAt = state.leaseExpiresAt,
      .phase = state.phase,
      .isIdempotent = false,
      .sessionBoundLease = state.sessionBoundLease,
      .mergeWhenReady = state.mergeWhenReady,
  };
  // The parsed action decides, not the raw name, and the request time is set only along with it.
  // The clear flag is needed because an unset field means "keep": a request that is gone from the
  // answer would otherwise stay on the lease.
  if (const std::optional<RivuRunControlAction> control = controlActionOf(state.controlRequest)) {
    changes.controlRequest = control;
    changes.controlRequestedAt = state.controlRequestedAt;
  } else {
    changes.clearControlRequest = true;
  }
  // The instruction id decides for the whole group. Without it, any text or provider in the answer
  // is ignored and the earlier instruction is cleared; with it, id, text and provider are taken
  // from the same answer.
  if (!state.steeringInstructionId) {
    changes.clearSteeringInstruction = true;
  } else {
    changes.steeringInstructionId = state.steeringInstructionId;
    changes.steeringInstruction = state.steeringInstruction;
    changes.steeringProvider = state.steeringProvider;
  }
  return lease.copyWith(changes);
}

// Shared by failRun, completeRun and completeLocalRun, so callers get one result type however the
// run ended. How it ended is read from the answer's phase and state, not from the method that was
// called.
RivuRunTerminalResult terminalOf(const contract::RunTerminalAnswer& answer) {
  return RivuRunTerminalResult{
      .runId = answer.runId,
      .ticketId = answer.ticketId,
      .phase = answer.phase,
      .state = answer.state,
      .terminalAt = answer.terminalAt,
      .idempotent = answer.idempotent,
      .integratedRevision = answer.integratedRevision,
      .completionCleanupId = answer.completionCleanupId,
      .completionCleanupState = answer.completionCleanupState,
  };
}

// Builds the request for both completion calls, so the two cannot drift apart in what they send.
// It runs before the caller's first suspension, which is why reference parameters are enough here.
contract::RunCompletionRequest completionOf(const RivuHostLaunchIdentity& identity,
                                            const RivuRunLease& lease,
                                            const RivuRunCompletion& completion) {
  // Stays empty unless the completion has a cleanup context, so that "no context" goes out as
  // absent and not as an empty map.
  std::optional<Value> cleanup;
  if (completion.completionCleanupContext) {
    cleanup = completion.completionCleanupContext->toMap();
  }
  return contract::RunCompletionRequest{.hold = internal::holdOf(identity, lease),
                                        .integratedRevision = completion.integratedRevision,
                                        .mergeRecordId = completion.mergeRecordId,
                                        .mainLaneRevision = completion.mainLaneRevision,
                                        .deliveryReceipts = completion.deliveryReceipts,
                                        .completionCleanupContext = std::move(cleanup)};
}

// Needed only once integrateRunPullRequest has ruled out a review answer. The values pass through
// as answered, with no check of one against another.
RivuRunIntegrationResult integrationOf(const contract::IntegrateRunPullRequest::Integration& i) {
  return RivuRunIntegrationResult{
      .runId = i.runId,
      .ticketId = i.ticketId,
      .candidateValidationId = i.candidateValidationId,
      .integrationVerificationId = i.integrationVerificationId,
      .mergeRecordId = i.mergeRecordId,
      .defaultBranchTipRecordId = i.defaultBranchTipRecordId,
      .noSourceChange = i.noSourceChange,
      .mergeMethod = i.mergeMethod,
      .pullRequestNumber = i.pullRequestNumber,
      .mergeCommitSha = i.mergeCommitSha,
      .defaultBranch = i.defaultBranch,
      .defaultBranchRevision = i.defaultBranchRevision,
      .mergedAt = i.mergedAt,
      .idempotent = i.idempotent,
  };
}

}  // namespace

RivuRunLeases::RivuRunLeases(std::shared_ptr<CallableFunctions> functions)
    : m_functions(std::move(functions)) {}

// No lease exists yet, so the request carries the launch identity where the later calls carry a
// hold. The idempotency key is the caller's, and the answer's idempotent flag comes back as
// isIdempotent on the lease. Parameters are taken by value in these coroutines because a reference
// could dangle once the call suspends.
QCoro::Task<RivuRunLease> RivuRunLeases::claimRun(RivuHostLaunchIdentity identity,
                                                  RivuRunClaim claim) {
  contract::ClaimRunLease::Request request{.organizationId = claim.organizationId,
                                           .runId = claim.runId,
                                           .sessionBoundLease = true,
                                           .agentBackend = claim.agentBackend,
                                           .launch = internal::launchOf(identity),
                                           .idempotencyKey = claim.idempotencyKey};
  // The member is read while the call is being set up. After the await no method here touches
  // `this`, and code added below an await must keep to that.
  const auto answer = co_await callCallable<contract::ClaimRunLease>(
      m_functions, std::move(request), internal::hostFailures("claim-run"));
  // A refusal arrives inside an ordinary answer, not as a thrown failure, so it has to be tested
  // before the lease is read. It leaves with the backend's reason code and the same operation name
  // that hostFailures was given.
  if (answer.refusal) {
    throw RivuHostGatewayException(answer.refusal->reasonCode, "claim-run",
                                   answer.refusal->reason);
  }
  co_return leaseOf(answer.lease);
}

// The lease is used twice: for the hold and, after the await, as the base of the renewed lease. A
// lease with fence 7 that expires at 10:00, answered with 10:05, comes back with fence 7 and
// 10:05. The caller's own copy keeps 10:00.
QCoro::Task<RivuRunLease> RivuRunLeases::renewRunLease(RivuHostLaunchIdentity identity,
                                                       RivuRunLease lease,
                                                       RivuRunRenewal renewal) {
  // The phase and the acknowledged action travel as enum names. An absent acknowledgement must
  // stay nullopt, since there is no value to name. Its time is forwarded separately, so keeping
  // the two in step is up to the caller.
  contract::RenewRunLease::Request request{
      .hold = internal::holdOf(identity, lease),
      .sessionBoundLease = true,
      .phase = std::string(enumName(renewal.phase)),
      .currentStep = renewal.currentStep,
      .acknowledgedControlRequest =
          renewal.acknowledgedControlRequest
              ? std::optional<std::string>(enumName(*renewal.acknowledgedControlRequest))
              : std::nullopt,
      .acknowledgedControlRequestedAtIso8601 = renewal.acknowledgedControlRequestedAtIso8601};
  const auto answer = co_await callCallable<contract::RenewRunLease>(
      m_functions, std::move(request), internal::hostFailures("renew-run-lease"));
  co_return renewedLease(lease, answer.state);
}

// Gives the lease back and reports the phase and recovery scope from the answer, not a terminal
// result. The lease passed in is a copy and is not marked as released, so the caller has to stop
// using its own.
QCoro::Task<RivuRunRelease> RivuRunLeases::releaseRunLease(RivuHostLaunchIdentity identity,
                                                           RivuRunLease lease,
                                                           RivuRunLeaseRelease release) {
  // The reasons, the pause flag and the next agent backend are forwarded side by side; no
  // combination of them is rejected here.
  contract::ReleaseRunLease::Request request{
      .hold = internal::holdOf(identity, lease),
      .reason = release.reason,
      .pauseRequested = release.pauseRequested,
      .retainsLocalWork = release.retainsLocalWork,
      .providerUnavailableReason = release.providerUnavailableReason,
      .nextAgentBackend = release.nextAgentBackend,
      .deliveryBlockedReason = release.deliveryBlockedReason};
  const auto answer = co_await callCallable<contract::ReleaseRunLease>(
      m_functions, std::move(request), internal::hostFailures("release-run-lease"));
  co_return RivuRunRelease{.runId = answer.runId,
                           .phase = answer.phase,
                           .recoveryScope = answer.recoveryScope,
                           .releasedAt = answer.releasedAt};
}

// A cancelled run ends through here too. The flag marks it, and the failure code and message are
// still sent as given.
QCoro::Task<RivuRunTerminalResult> RivuRunLeases::failRun(RivuHostLaunchIdentity identity,
                                                          RivuRunLease lease,
                                                          RivuRunFailure failure) {
  contract::FailRun::Request request{.hold = internal::holdOf(identity, lease),
                                     .failureCode = failure.failureCode,
                                     .failureMessage = failure.failureMessage,
                                     .cancelled = failure.cancelled};
  const auto answer = co_await callCallable<contract::FailRun>(m_functions, std::move(request),
                                                               internal::hostFailures("fail-run"));
  co_return terminalOf(answer);
}

// Differs from completeLocalRun in the callable and the operation name. A change to what a
// completion sends belongs in completionOf, where it reaches both.
QCoro::Task<RivuRunTerminalResult> RivuRunLeases::completeRun(RivuHostLaunchIdentity identity,
                                                              RivuRunLease lease,
                                                              RivuRunCompletion completion) {
  contract::CompleteRun::Request request = completionOf(identity, lease, completion);
  const auto answer = co_await callCallable<contract::CompleteRun>(
      m_functions, std::move(request), internal::hostFailures("complete-run"));
  co_return terminalOf(answer);
}

// The choice between this and completeRun is the caller's; nothing here looks at the completion to
// see which one fits.
QCoro::Task<RivuRunTerminalResult> RivuRunLeases::completeLocalRun(RivuHostLaunchIdentity identity,
                                                                   RivuRunLease lease,
                                                                   RivuRunCompletion completion) {
  contract::CompleteLocalRun::Request request = completionOf(identity, lease, completion);
  const auto answer = co_await callCallable<contract::CompleteLocalRun>(
      m_functions, std::move(request), internal::hostFailures("complete-local-run"));
  co_return terminalOf(answer);
}

// The caller names the checkpoint by its id, while the sequence number and creation time come from
// the answer. Read pushedToRemote from the result as well, because it is the answer's value and
// not an echo of the argument.
QCoro::Task<RivuRunCheckpointResult> RivuRunLeases::checkpointRun(
    RivuHostLaunchIdentity identity, RivuRunLease lease,
    std::optional<std::string> acknowledgedSteeringInstructionId, RivuRunCheckpoint checkpoint,
    bool pushedToRemote) {
  // The handoff goes out as a map, or absent when the checkpoint has none. The steering
  // acknowledgement travels in the same request, so it needs no call of its own.
  contract::CheckpointRun::Request request{
      .hold = internal::holdOf(identity, lease),
      .checkpointId = checkpoint.id,
      .branch = checkpoint.branch,
      .commitSha = checkpoint.commitSha,
      .baseCommitSha = checkpoint.baseCommitSha,
      .message = checkpoint.message,
      .paths = checkpoint.paths,
      .handoff = checkpoint.handoff ? std::optional<Value>(checkpoint.handoff->toMap())
                                    : std::nullopt,
      .pushedToRemote = pushedToRemote,
      .acknowledgedSteeringInstructionId = acknowledgedSteeringInstructionId};
  const auto answer = co_await callCallable<contract::CheckpointRun>(
      m_functions, std::move(request), internal::hostFailures("checkpoint-run"));
  co_return RivuRunCheckpointResult{.checkpointId = answer.checkpointId,
                                    .runId = answer.runId,
                                    .sequence = answer.sequence,
                                    .branch = answer.branch,
                                    .commitSha = answer.commitSha,
                                    .pushedToRemote = answer.pushedToRemote,
                                    .createdAt = answer.createdAt,
                                    .idempotent = answer.idempotent};
}

// Links a pull request to a checkpoint. Only the id is taken from the checkpoint; the branches and
// head commit come from the pull request, whose createdAt is sent as openedAt.
QCoro::Task<RivuDraftPullRequestRecord> RivuRunLeases::recordDraftPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
    RivuGitHubPullRequest pullRequest) {
  contract::RecordDraftPullRequest::Request request{
      .hold = internal::holdOf(identity, lease),
      .checkpointId = checkpoint.id,
      .pullRequest = {.providerRepositoryId = pullRequest.providerRepositoryId,
                      .pullRequestNumber = pullRequest.pullRequestNumber,
                      .pullRequestUrl = pullRequest.pullRequestUrl,
                      .headBranch = pullRequest.headBranch,
                      .headSha = pullRequest.headSha,
                      .baseBranch = pullRequest.baseBranch,
                      .state = pullRequest.state,
                      .openedAt = pullRequest.createdAt}};
  const auto answer = co_await callCallable<contract::RecordDraftPullRequest>(
      m_functions, std::move(request), internal::hostFailures("record-draft-pull-request"));
  // Refers into the answer, which stays alive in the coroutine frame until the record is built.
  // The record is filled from the answer and not from the pullRequest argument, so it shows what
  // the backend reported.
  const contract::RecordDraftPullRequest::PullRequest& recorded = answer.pullRequest;
  co_return RivuDraftPullRequestRecord{.runId = answer.runId,
                                       .checkpointId = answer.checkpointId,
                                       .providerRepositoryId = recorded.providerRepositoryId,
                                       .pullRequestNumber = recorded.pullRequestNumber,
                                       .pullRequestUrl = recorded.pullRequestUrl,
                                       .headBranch = recorded.headBranch,
                                       .headSha = recorded.headSha,
                                       .baseBranch = recorded.baseBranch,
                                       .state = recorded.state,
                                       .openedAt = recorded.openedAt,
                                       .leaseFence = answer.leaseFence,
                                       .recordedAt = answer.recordedAt,
                                       .idempotent = answer.idempotent};
}

// Ties a validation to the exact commits of a checkpoint. For a checkpoint at commit c2 on base
// c1, the candidate revision sent is c2 and the base revision c1; the validation itself supplies
// just the lane revision, steps, results and summary.
QCoro::Task<RivuCandidateValidationRecord> RivuRunLeases::recordCandidateValidation(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
    RivuCandidateValidation validation) {
  contract::RecordCandidateValidation::Request request{
      .hold = internal::holdOf(identity, lease),
      .validationId = validation.validationId,
      .checkpointId = checkpoint.id,
      .candidateRevision = checkpoint.commitSha,
      .baseRevision = checkpoint.baseCommitSha,
      .validationLaneRevision = validation.validationLaneRevision,
      .stepKeys = validation.stepKeys,
      .checkResults = validation.checkResults,
      .summary = validation.summary};
  const auto answer = co_await callCallable<contract::RecordCandidateValidation>(
      m_functions, std::move(request), internal::hostFailures("record-candidate-validation"));
  co_return RivuCandidateValidationRecord{.candidateValidationId = answer.validationId,
                                          .checkpointId = answer.checkpointId,
                                          .candidateRevision = answer.candidateRevision,
                                          .digest = answer.digest,
                                          .validatedAt = answer.validatedAt};
}

// Needs the record from recordCandidateValidation, of which just the id is sent. The retired
// branch and revision name the earlier candidate, and the idempotency key is the caller's.
QCoro::Task<RivuCandidateReadiness> RivuRunLeases::prepareRunPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
    RivuRetiredCandidate retired, RivuCandidateValidationRecord validation) {
  contract::PrepareRunPullRequest::Request request{
      .hold = internal::holdOf(identity, lease),
      .candidateValidationId = validation.candidateValidationId,
      .retiredBranch = retired.branch,
      .retiredRevision = retired.revision,
      .idempotencyKey = idempotencyKey};
  const auto answer = co_await callCallable<contract::PrepareRunPullRequest>(
      m_functions, std::move(request), internal::hostFailures("prepare-run-pull-request"));
  // The review branch of integrateRunPullRequest uses the same conversion, so a readiness looks
  // alike from either method.
  co_return internal::readinessOf(answer);
}

// Has two normal outcomes: an integration, or a readiness when the answer holds a review. Callers
// must check which one they got before they treat the run as integrated.
QCoro::Task<RivuRunIntegrationOutcome> RivuRunLeases::integrateRunPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
    RivuCandidateValidationRecord validation) {
  contract::IntegrateRunPullRequest::Request request{
      .hold = internal::holdOf(identity, lease),
      .candidateValidationId = validation.candidateValidationId,
      .idempotencyKey = idempotencyKey};
  const auto answer = co_await callCallable<contract::IntegrateRunPullRequest>(
      m_functions, std::move(request), internal::hostFailures("integrate-run-pull-request"));
  // Tested first, because the integration part is meant to be read only when no review came back.
  if (answer.review) co_return RivuRunIntegrationOutcome{internal::readinessOf(*answer.review)};
  co_return RivuRunIntegrationOutcome{integrationOf(answer.integration)};
}

}  // namespace trevix
