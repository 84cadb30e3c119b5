/*
 * Carries a validated candidate's local integration through its backend calls, with recovery as a
 * separate path. Prepare and authorize send the same step request; record and abandon need the
 * authorizationId that authorize returns, so they come after it. These four go through holdOf, so
 * a lease from another host or session fails before any call is made, whereas recovery works from
 * an intent and the launch identity, without a lease. Abandon and recovery also check that the
 * answer is about the run and authorization they sent, and throw data-loss if it is not.
 */
#include "gateway/host/local_integrations.h"

#include "backend/contract/local_integration_callables.h"
#include "gateway/core/call_callable.h"
#include "gateway/host/host_call_p.h"

#include <utility>

namespace trevix {

namespace {

// holdOf is evaluated first and throws on a foreign lease, so no step request exists without a
// matching launch. Of the validation only its id is sent.
contract::LocalIntegrationStepRequest stepOf(const RivuHostLaunchIdentity& identity,
                                             const RivuRunLease& lease,
                                             const RivuLocalIntegrationStep& step) {
  return contract::LocalIntegrationStepRequest{
      .hold = internal::holdOf(identity, lease),
      .candidateValidationId = step.validation.candidateValidationId,
      .currentDefaultBranchRevision = step.currentDefaultBranchRevision,
      .idempotencyKey = step.idempotencyKey};
}

// No lease token is sent: the launch names the host, and authorizationId with authorizationFence
// names the authorization being recovered. The intent supplies the candidate, base and commit
// details, while the action, receipts, managed revision, cleanup context and idempotency key come
// from the request around it.
contract::RecoverLocalRunIntegration::Request recoveryOf(
    const RivuHostLaunchIdentity& identity, const RivuLocalIntegrationRecoveryRequest& request) {
  const RivuLocalIntegrationRecoveryIntent& intent = request.intent;
  // Stays empty when the request has no cleanup context, which is different from holding an empty
  // map.
  std::optional<Value> cleanup;
  if (request.completionCleanupContext) cleanup = request.completionCleanupContext->toMap();
  return contract::RecoverLocalRunIntegration::Request{
      .action = request.action,
      .organizationId = intent.organizationId,
      .projectId = intent.projectId,
      .repositoryId = intent.repositoryId,
      .runId = intent.runId,
      .ticketId = intent.ticketId,
      .launch = internal::launchOf(identity),
      .authorizationId = intent.authorizationId,
      .authorizationFence = intent.authorizationFence,
      .candidateValidationId = intent.candidateValidationId,
      .validationDigest = intent.validationDigest,
      .validatedAt = intent.validatedAt,
      .checkpointId = intent.checkpointId,
      .candidateRevision = intent.candidateRevision,
      .candidateBaseRevision = intent.candidateBaseRevision,
      .currentDefaultBranchRevision = intent.currentDefaultBranchRevision,
      .defaultBranch = intent.defaultBranch,
      .commitMessage = intent.commitMessage,
      .commitTimestamp = intent.commitTimestamp,
      .integratedRevision = intent.integratedRevision,
      .validationStepKeys = intent.validationStepKeys,
      .managedDefaultBranchRevision = request.managedDefaultBranchRevision,
      .deliveryReceipts = request.deliveryReceipts,
      .completionCleanupContext = std::move(cleanup),
      .idempotencyKey = request.idempotencyKey};
}

// A recovery answer by its rules, in their order: each rule has its own text.
RivuLocalIntegrationRecoveryResult recoveryResultOf(
    const contract::RecoverLocalRunIntegration::Answer& answer,
    const RivuLocalIntegrationRecoveryIntent& intent) {
  // The order decides which error is seen: an answer for another run with an unknown action is
  // reported as mismatched, not as an invalid directive.
  constexpr const char* kOperation = "recover-local-run-integration";
  if (answer.runId != intent.runId || answer.authorizationId != intent.authorizationId) {
    internal::hostAnswerMismatch(kOperation,
                                 "Trevix Rivu received a mismatched local recovery response.");
  }
  // The action arrives as text, and a name outside the enum gives no directive. The check below
  // must stay ahead of the dereference further down; hostAnswerMismatch does not return, so
  // directive is set from there on.
  const std::optional<RivuLocalIntegrationRecoveryDirective> directive =
      enumFromName<RivuLocalIntegrationRecoveryDirective>(answer.action);
  if (!directive) {
    internal::hostAnswerMismatch(kOperation,
                                 "Trevix Rivu received an invalid local recovery directive.");
  }
  // The answer itself flags incomplete authority; it is refused even when the ids and the
  // directive are valid, and nothing partial reaches the caller.
  if (answer.authorityIncomplete) {
    internal::hostAnswerMismatch(kOperation,
                                 "Trevix Rivu received incomplete local recovery authority.");
  }
  // Filled only after the three checks, so a result the caller holds has a known directive and the
  // intent's run and authorization ids.
  RivuLocalIntegrationRecoveryResult result;
  result.runId = answer.runId;
  result.authorizationId = answer.authorizationId;
  result.directive = *directive;
  result.resolution = answer.resolution;
  result.mergeRecordId = answer.mergeRecordId;
  result.completionCleanupId = answer.completionCleanupId;
  result.completionCleanupState = answer.completionCleanupState;
  result.expectedManagedRevision = answer.expectedManagedRevision;
  result.idempotent = answer.idempotent;
  return result;
}

}  // namespace

RivuLocalIntegrations::RivuLocalIntegrations(std::shared_ptr<CallableFunctions> functions)
    : m_functions(std::move(functions)) {}

QCoro::Task<RivuCandidateReadiness> RivuLocalIntegrations::prepareLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) {
  contract::PrepareLocalRunIntegration::Request request = stepOf(identity, lease, step);
  const auto answer = co_await callCallable<contract::PrepareLocalRunIntegration>(
      m_functions, std::move(request), internal::hostFailures("prepare-local-run-integration"));
  co_return internal::readinessOf(answer);
}

QCoro::Task<RivuLocalIntegrationAuthorization> RivuLocalIntegrations::authorizeLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) {
  contract::AuthorizeLocalRunIntegration::Request request = stepOf(identity, lease, step);
  const auto a = co_await callCallable<contract::AuthorizeLocalRunIntegration>(
      m_functions, std::move(request), internal::hostFailures("authorize-local-run-integration"));
  // The caller keeps this for later: recordLocalRunIntegration and abandonLocalRunIntegration both
  // send its authorizationId. The values come from the answer, including the
  // currentDefaultBranchRevision that the step also named.
  co_return RivuLocalIntegrationAuthorization{
      .authorizationId = a.authorizationId,
      .runId = a.runId,
      .ticketId = a.ticketId,
      .repositoryId = a.repositoryId,
      .candidateValidationId = a.candidateValidationId,
      .checkpointId = a.checkpointId,
      .candidateRevision = a.candidateRevision,
      .candidateBaseRevision = a.candidateBaseRevision,
      .currentDefaultBranchRevision = a.currentDefaultBranchRevision,
      .defaultBranch = a.defaultBranch,
      .commitMessage = a.commitMessage,
      .commitTimestamp = a.commitTimestamp,
      .authorizedLeaseFence = a.authorizedLeaseFence,
      .recoveryScope = a.recoveryScope,
  };
}

QCoro::Task<RivuLocalIntegrationResult> RivuLocalIntegrations::recordLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationRecord record) {
  // Of the validation and the authorization only the ids are sent; the integrated and main lane
  // revisions and the step keys come from the record itself.
  contract::RecordLocalRunIntegration::Request request{
      .hold = internal::holdOf(identity, lease),
      .candidateValidationId = record.validation.candidateValidationId,
      .authorizationId = record.authorization.authorizationId,
      .integratedRevision = record.integratedRevision,
      .mainLaneRevision = record.mainLaneRevision,
      .stepKeys = record.stepKeys,
      .idempotencyKey = record.idempotencyKey};
  const auto a = co_await callCallable<contract::RecordLocalRunIntegration>(
      m_functions, std::move(request), internal::hostFailures("record-local-run-integration"));
  co_return RivuLocalIntegrationResult{
      .runId = a.runId,
      .ticketId = a.ticketId,
      .candidateValidationId = a.candidateValidationId,
      .integrationVerificationId = a.integrationVerificationId,
      .mergeRecordId = a.mergeRecordId,
      .defaultBranchTipRecordId = a.defaultBranchTipRecordId,
      .mergeMethod = a.mergeMethod,
      .mergeCommitSha = a.mergeCommitSha,
      .defaultBranch = a.defaultBranch,
      .defaultBranchRevision = a.defaultBranchRevision,
      .mergedAt = a.mergedAt,
      .recoveryScope = a.recoveryScope,
      .idempotent = a.idempotent,
  };
}

QCoro::Task<void> RivuLocalIntegrations::abandonLocalRunIntegration(
    RivuHostLaunchIdentity identity, RivuRunLease lease,
    RivuLocalIntegrationAuthorization authorization, RivuLocalIntegrationStep step) {
  constexpr const char* kOperation = "abandon-local-run-integration";
  // Lease, authorization and step are copied into the request, not moved, because the check after
  // the call compares the answer with all three.
  contract::AbandonLocalRunIntegration::Request request{
      .hold = internal::holdOf(identity, lease),
      .candidateValidationId = step.validation.candidateValidationId,
      .authorizationId = authorization.authorizationId,
      .currentDefaultBranchRevision = step.currentDefaultBranchRevision,
      .idempotencyKey = step.idempotencyKey};
  const auto answer = co_await callCallable<contract::AbandonLocalRunIntegration>(
      m_functions, std::move(request), internal::hostFailures(kOperation));
  // The task has no result, so finishing without an exception is the only sign of success. The
  // answer must repeat the run, the authorization and the default branch revision: if "a1" was
  // sent as the revision and "b2" comes back, the call counts as failed.
  if (answer.runId != lease.runId || answer.authorizationId != authorization.authorizationId ||
      answer.currentDefaultBranchRevision != step.currentDefaultBranchRevision) {
    internal::hostAnswerMismatch(kOperation,
                                 "Trevix Rivu received a mismatched abandonment response.");
  }
}

QCoro::Task<RivuLocalIntegrationRecoveryResult>
RivuLocalIntegrations::invokeLocalRunIntegrationRecovery(
    RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryRequest request) {
  // recoveryOf copies from request, whose intent must stay intact for the check on the answer
  // below.
  contract::RecoverLocalRunIntegration::Request recovery = recoveryOf(identity, request);
  const auto answer = co_await callCallable<contract::RecoverLocalRunIntegration>(
      m_functions, std::move(recovery), internal::hostFailures("recover-local-run-integration"));
  co_return recoveryResultOf(answer, request.intent);
}

}  // namespace trevix
