/*
 * Presents one gateway over four parts that share the same callable service: hosts, run leases,
 * local integrations and lane cleanups. The gateway operations are plain functions, not
 * coroutines: each moves its by-value arguments into one part and returns that part's task, so
 * this class adds no suspension point of its own. Two recovery operations do more, building a
 * request with its action and idempotency key before they forward it. A run passes from claim
 * through checkpoints and validation to either the pull-request or the local path, and the caller
 * keeps that order, since nothing here tracks it.
 */
#include "gateway/host/rivu_host_gateway_impl.h"

#include "base/text.h"
#include "gateway/core/rivu_idempotency_keys.h"

#include <cstdlib>
#include <utility>

namespace trevix {

// Copies the value at once, because the buffer getenv returns can change with later environment
// calls. An unset variable gives nullopt, while one set to an empty text gives an empty string, so
// callers can tell them apart.
std::optional<std::string> RivuHostGatewayImpl::processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Members are initialised in the order the class declares them, not the order written here.
// m_laneCleanups must therefore stay declared after the other users of functions: it moves the
// pointer, and a part initialised later would receive a null one.
RivuHostGatewayImpl::RivuHostGatewayImpl(
    std::shared_ptr<CallableFunctions> functions,
    std::shared_ptr<RivuHostInstallIdentityStore> identityStore, EnvironmentReader environment)
    : m_hosts(functions, std::move(identityStore), std::move(environment)),
      m_runLeases(functions),
      m_localIntegrations(functions),
      m_laneCleanups(std::move(functions)) {}

RivuHostGatewayImpl::~RivuHostGatewayImpl() = default;

// The key depends only on its two arguments, so repeating a claim for the same session and run
// gives the same key: session "s1" and run "r2" give "claim:s1:r2". As a prefix is kept, an
// overlong key loses the end of the run id first.
std::string RivuHostGatewayImpl::claimIdempotencyKey(std::string_view sessionId,
                                                     std::string_view runId) {
  return text::utf16Prefix("claim:" + std::string(sessionId) + ":" + std::string(runId),
                           kMaximumClaimKeyLength);
}

std::string_view RivuHostGatewayImpl::hostPlatform() {
  return RivuHosts::hostPlatform();
}

std::string_view RivuHostGatewayImpl::hostDeviceFamily() {
  return RivuHosts::hostDeviceFamily();
}

QCoro::Task<void> RivuHostGatewayImpl::enrollCurrentInstallation() {
  return m_hosts.enrollCurrentInstallation();
}

QCoro::Task<RivuHostRegistration> RivuHostGatewayImpl::registerHost(
    RivuHostLaunchIdentity identity, RivuHostRegistrationDetails details) {
  return m_hosts.registerHost(std::move(identity), std::move(details));
}

QCoro::Task<Instant> RivuHostGatewayImpl::heartbeatHost(RivuHostLaunchIdentity identity,
                                                        RivuHostHeartbeat heartbeat) {
  return m_hosts.heartbeatHost(std::move(identity), std::move(heartbeat));
}

// The claim's idempotencyKey goes on as the caller filled it; claimIdempotencyKey is not applied
// here.
QCoro::Task<RivuRunLease> RivuHostGatewayImpl::claimRun(RivuHostLaunchIdentity identity,
                                                        RivuRunClaim claim) {
  return m_runLeases.claimRun(std::move(identity), std::move(claim));
}

// The renewed lease is the return value. The argument is a copy, so the caller's own lease object
// stays as it was and has to be replaced with the result.
QCoro::Task<RivuRunLease> RivuHostGatewayImpl::renewRunLease(RivuHostLaunchIdentity identity,
                                                             RivuRunLease lease,
                                                             RivuRunRenewal renewal) {
  return m_runLeases.renewRunLease(std::move(identity), std::move(lease), std::move(renewal));
}

QCoro::Task<RivuRunRelease> RivuHostGatewayImpl::releaseRunLease(RivuHostLaunchIdentity identity,
                                                                 RivuRunLease lease,
                                                                 RivuRunLeaseRelease release) {
  return m_runLeases.releaseRunLease(std::move(identity), std::move(lease), std::move(release));
}

// A cancelled run can end through this call too; failure.cancelled carries the difference.
QCoro::Task<RivuRunTerminalResult> RivuHostGatewayImpl::failRun(RivuHostLaunchIdentity identity,
                                                                RivuRunLease lease,
                                                                RivuRunFailure failure) {
  return m_runLeases.failRun(std::move(identity), std::move(lease), std::move(failure));
}

QCoro::Task<RivuRunTerminalResult> RivuHostGatewayImpl::completeRun(RivuHostLaunchIdentity identity,
                                                                    RivuRunLease lease,
                                                                    RivuRunCompletion completion) {
  return m_runLeases.completeRun(std::move(identity), std::move(lease), std::move(completion));
}

// Takes the same argument types as completeRun, so the compiler does not notice when the two are
// swapped. The caller must choose by how the candidate was integrated.
QCoro::Task<RivuRunTerminalResult> RivuHostGatewayImpl::completeLocalRun(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCompletion completion) {
  return m_runLeases.completeLocalRun(std::move(identity), std::move(lease), std::move(completion));
}

// An unset instruction id is passed on unset, so a checkpoint can be reported without
// acknowledging any steering.
QCoro::Task<RivuRunCheckpointResult> RivuHostGatewayImpl::checkpointRun(
    RivuHostLaunchIdentity identity, RivuRunLease lease,
    std::optional<std::string> acknowledgedSteeringInstructionId, RivuRunCheckpoint checkpoint,
    bool pushedToRemote) {
  return m_runLeases.checkpointRun(std::move(identity), std::move(lease),
                                   std::move(acknowledgedSteeringInstructionId),
                                   std::move(checkpoint), pushedToRemote);
}

QCoro::Task<RivuDraftPullRequestRecord> RivuHostGatewayImpl::recordDraftPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
    RivuGitHubPullRequest pullRequest) {
  return m_runLeases.recordDraftPullRequest(std::move(identity), std::move(lease),
                                            std::move(checkpoint), std::move(pullRequest));
}

// The returned record, not the validation passed in, is what the later readiness and integration
// calls take, so this step has to come before them on both paths.
QCoro::Task<RivuCandidateValidationRecord> RivuHostGatewayImpl::recordCandidateValidation(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
    RivuCandidateValidation validation) {
  return m_runLeases.recordCandidateValidation(std::move(identity), std::move(lease),
                                               std::move(checkpoint), std::move(validation));
}

QCoro::Task<RivuCandidateReadiness> RivuHostGatewayImpl::prepareRunPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
    RivuRetiredCandidate retired, RivuCandidateValidationRecord validation) {
  return m_runLeases.prepareRunPullRequest(std::move(identity), std::move(lease),
                                           std::move(idempotencyKey), std::move(retired),
                                           std::move(validation));
}

// Takes the same kind of validation record as prepareRunPullRequest but its own key, which the
// caller supplies; the recovery calls further down build theirs.
QCoro::Task<RivuRunIntegrationOutcome> RivuHostGatewayImpl::integrateRunPullRequest(
    RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
    RivuCandidateValidationRecord validation) {
  return m_runLeases.integrateRunPullRequest(std::move(identity), std::move(lease),
                                             std::move(idempotencyKey), std::move(validation));
}

// Preparing, authorizing and abandoning share one step type. The key inside it is passed on
// unchanged, so a caller reusing a step also reuses its key.
QCoro::Task<RivuCandidateReadiness> RivuHostGatewayImpl::prepareLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) {
  return m_localIntegrations.prepareLocalRunIntegration(std::move(identity), std::move(lease),
                                                        std::move(step));
}

// The authorization returned here is needed afterwards either way: recording carries it inside its
// record, and abandoning takes it as an argument.
QCoro::Task<RivuLocalIntegrationAuthorization> RivuHostGatewayImpl::authorizeLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) {
  return m_localIntegrations.authorizeLocalRunIntegration(std::move(identity), std::move(lease),
                                                          std::move(step));
}

QCoro::Task<RivuLocalIntegrationResult> RivuHostGatewayImpl::recordLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationRecord record) {
  return m_localIntegrations.recordLocalRunIntegration(std::move(identity), std::move(lease),
                                                       std::move(record));
}

// The counterpart of recording for an authorized squash that is given up. It needs the
// authorization as well as the step.
QCoro::Task<void> RivuHostGatewayImpl::abandonLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease,
    RivuLocalIntegrationAuthorization authorization, RivuLocalIntegrationStep step) {
  return m_localIntegrations.abandonLocalRunIntegration(std::move(identity), std::move(lease),
                                                        std::move(authorization), std::move(step));
}

// The general recovery entry: the action text and key are forwarded as given, without a check
// here. The two methods below fill them in for their own case.
QCoro::Task<RivuLocalIntegrationRecoveryResult>
RivuHostGatewayImpl::invokeLocalRunIntegrationRecovery(
    RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryRequest request) {
  return m_localIntegrations.invokeLocalRunIntegrationRecovery(std::move(identity),
                                                               std::move(request));
}

QCoro::Task<RivuLocalIntegrationRecoveryResult>
RivuHostGatewayImpl::completeLocalRunIntegrationRecovery(
    RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryIntent intent,
    std::string managedDefaultBranchRevision,
    std::optional<RivuCompletedTicketLaneCleanupContext> completionCleanupContext,
    std::vector<Value> deliveryReceipts) {
  // Initialisers run from top to bottom, so the key is built from intent.authorizationId before
  // intent is moved. Designators must follow the struct's field order, so placing intent ahead of
  // idempotencyKey in the struct would force the key to be built from a moved-from intent.
  RivuLocalIntegrationRecoveryRequest request{
      .action = "complete",
      .idempotencyKey =
          RivuIdempotencyKeys::completeLocalIntegrationRecovery(intent.authorizationId),
      .intent = std::move(intent),
      .completionCleanupContext = std::move(completionCleanupContext),
      .deliveryReceipts = std::move(deliveryReceipts),
      .managedDefaultBranchRevision = std::move(managedDefaultBranchRevision)};
  return m_localIntegrations.invokeLocalRunIntegrationRecovery(std::move(identity),
                                                               std::move(request));
}

QCoro::Task<RivuLocalIntegrationRecoveryResult>
RivuHostGatewayImpl::confirmLocalRunIntegrationRollback(RivuHostLaunchIdentity identity,
                                                        RivuLocalIntegrationRecoveryIntent intent,
                                                        std::string restoredDefaultBranchRevision) {
  // The key again has to be built before intent is moved, and by a different function from the one
  // used for completion. The restored revision travels in the managedDefaultBranchRevision field,
  // which completion uses for the managed one. The cleanup context stays unset and the receipts
  // empty, as a rollback has no completion to describe.
  RivuLocalIntegrationRecoveryRequest request{
      .action = "confirmRollback",
      .idempotencyKey =
          RivuIdempotencyKeys::rollBackLocalIntegrationRecovery(intent.authorizationId),
      .intent = std::move(intent),
      .managedDefaultBranchRevision = std::move(restoredDefaultBranchRevision)};
  return m_localIntegrations.invokeLocalRunIntegrationRecovery(std::move(identity),
                                                               std::move(request));
}

QCoro::Task<std::optional<RivuCompletedTicketLaneCleanupLease>>
RivuHostGatewayImpl::claimCompletedTicketLaneCleanup(RivuHostLaunchIdentity identity,
                                                     RivuCompletedLaneCleanupClaim claim) {
  return m_laneCleanups.claimCompletedTicketLaneCleanup(std::move(identity), std::move(claim));
}

// Takes the lease obtained from the claim above, together with the branch and revision that were
// retired, so the caller retires the lane first and reports it afterwards.
QCoro::Task<void> RivuHostGatewayImpl::completeCompletedTicketLaneCleanup(
    RivuHostLaunchIdentity identity, RivuCompletedTicketLaneCleanupLease lease,
    RivuRetiredCandidate retired) {
  return m_laneCleanups.completeCompletedTicketLaneCleanup(std::move(identity), std::move(lease),
                                                           std::move(retired));
}

QCoro::Task<std::optional<RivuTicketReviewDiscardCleanupLease>>
RivuHostGatewayImpl::claimTicketReviewDiscardCleanup(RivuHostLaunchIdentity identity,
                                                     RivuReviewDiscardCleanupClaim claim) {
  return m_laneCleanups.claimTicketReviewDiscardCleanup(std::move(identity), std::move(claim));
}

// Unlike the completed-lane case, this returns the discard and also needs the preview revision.
// Its lease is of a different type, so the two kinds of cleanup cannot be mixed up at compile
// time.
QCoro::Task<RivuTicketReviewDiscard> RivuHostGatewayImpl::completeTicketReviewDiscard(
    RivuHostLaunchIdentity identity, RivuTicketReviewDiscardCleanupLease lease,
    std::string previewRevision, RivuRetiredCandidate retired) {
  return m_laneCleanups.completeTicketReviewDiscard(std::move(identity), std::move(lease),
                                                    std::move(previewRevision), std::move(retired));
}

}  // namespace trevix
