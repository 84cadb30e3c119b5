// The delivery of a candidate of a repository attached from a checkout on this machine: squashed
// into the managed default branch under the backend's authorization, recorded, and completed. No
// recovery record is kept yet: an interrupted integration is left to the backend's own records.

#include "agents/runs/foundation_run_delivery.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_preparation.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

void requireAuthorizationOf(const RivuLocalIntegrationAuthorization& authorization,
                            const RivuRunCheckpoint& checkpoint,
                            const RivuCandidateValidationRecord& validation,
                            const FoundationRunContext& context,
                            const std::string& currentRevision) {
  if (authorization.runId != context.run.id || authorization.ticketId != context.ticket.ticket.id ||
      authorization.repositoryId != context.repository.id ||
      authorization.candidateValidationId != validation.candidateValidationId ||
      authorization.checkpointId != checkpoint.id ||
      authorization.candidateRevision != checkpoint.commitSha ||
      authorization.candidateBaseRevision != checkpoint.baseCommitSha ||
      authorization.currentDefaultBranchRevision != currentRevision ||
      authorization.recoveryScope != "same-host") {
    throw PlatformStateError("The server authorized a different local integration candidate.");
  }
}

// The record of a local merge is verified by the authorization the squash was made under.
void requireRecordOf(const RivuLocalIntegrationResult& result,
                     const RivuLocalIntegrationAuthorization& authorization,
                     const RivuCandidateValidationRecord& validation,
                     const FoundationRunContext& context, const std::string& squashed) {
  if (result.runId != context.run.id || result.ticketId != context.ticket.ticket.id ||
      result.candidateValidationId != validation.candidateValidationId ||
      result.integrationVerificationId != authorization.authorizationId ||
      result.mergeCommitSha != squashed || result.defaultBranchRevision != squashed ||
      result.recoveryScope != "same-host") {
    throw PlatformStateError("The server local-integration record does not match managed main.");
  }
}

}  // namespace

QCoro::Task<bool> FoundationRunDelivery::integrateLocalCandidate(
    std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint,
    FoundationPreparedRun prepared, RivuCandidateValidationRecord validation) {
  FoundationActiveRunState& state = executor->state();
  const std::shared_ptr<RivuHostGateway> hosts = executor->services().hostGateway;
  const RivuGitRepositoryOrchestrator& git = *m_services.orchestrator;
  co_await executor->renewPhase(RivuRunPhase::reviewing, kAuthorizingStep);

  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      git.refreshObjectStore(prepared.descriptor);
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  if (!refreshed.succeeded() || !refreshed.revision()) {
    throw PlatformStateError(
        refreshed.failureMessage().value_or("The managed local default branch is unavailable."));
  }
  const std::string current = *refreshed.revision();
  // Main moved while the candidate was checked: the ticket branch is reconciled first.
  if (text::trim(checkpoint.baseCommitSha.value_or("")) != current) co_return false;

  const RivuLocalIntegrationStep ready{
      .currentDefaultBranchRevision = current,
      .idempotencyKey = "local-candidate-ready:" + validation.digest,
      .validation = validation};
  QCoro::Task<RivuCandidateReadiness> preparing =
      hosts->prepareLocalRunIntegration(executor->identity(), state.lease, ready);
  const RivuCandidateReadiness readiness = co_await std::move(preparing);
  validateReadiness(state, readiness, validation);
  if (readiness.disposition == RivuCandidateDeliveryDisposition::review) {
    co_await finishAwaitingReview(executor);
    co_return true;
  }

  co_await executor->renewCurrentLease();
  const RivuLocalIntegrationStep authorizing{
      .currentDefaultBranchRevision = current,
      .idempotencyKey = "local-authorization:" + validation.digest,
      .validation = validation};
  QCoro::Task<RivuLocalIntegrationAuthorization> asking =
      hosts->authorizeLocalRunIntegration(executor->identity(), state.lease, authorizing);
  const RivuLocalIntegrationAuthorization authorization = co_await std::move(asking);
  requireAuthorizationOf(authorization, checkpoint, validation, state.context, current);

  co_await executor->renewPhase(RivuRunPhase::integrating, kSquashingStep);
  QCoro::Task<RivuRepositoryOperationResult> squashing = git.integrateLocalCandidate(
      LocalIntegrationRequest{.candidateBaseRevision = authorization.candidateBaseRevision,
                              .candidateRevision = authorization.candidateRevision,
                              .commitMessage = authorization.commitMessage,
                              .integrationTime = authorization.commitTimestamp,
                              .currentDefaultRevision = authorization.currentDefaultBranchRevision,
                              .descriptor = prepared.descriptor,
                              .localIntegrationId = authorization.authorizationId});
  const RivuRepositoryOperationResult squash = co_await std::move(squashing);
  if (!squash.succeeded() || !squash.revision()) {
    // The branch did not move: the authorization is given back so a later pass may ask again.
    const RivuLocalIntegrationStep abandoning{
        .currentDefaultBranchRevision = authorization.currentDefaultBranchRevision,
        .idempotencyKey = "abandon-local-integration:" + authorization.authorizationId,
        .validation = validation};
    QCoro::Task<void> abandon = hosts->abandonLocalRunIntegration(executor->identity(), state.lease,
                                                                  authorization, abandoning);
    co_await std::move(abandon);
    throw PlatformStateError(
        squash.failureMessage().value_or("The local candidate was not integrated."));
  }
  const std::string squashed = *squash.revision();
  QCoro::Task<RivuLocalIntegrationResult> recording = hosts->recordLocalRunIntegration(
      executor->identity(), state.lease,
      RivuLocalIntegrationRecord{
          .authorization = authorization,
          .idempotencyKey = "local-integration:" + authorization.authorizationId,
          .integratedRevision = squashed,
          .mainLaneRevision = squashed,
          .stepKeys = squash.validationStepKeys(),
          .validation = validation});
  const RivuLocalIntegrationResult merged = co_await std::move(recording);
  requireRecordOf(merged, authorization, validation, state.context, squashed);
  state.localIntegrationRecord = merged;

  executor->assertDeliveryAuthority();
  const RivuCompletedTicketLaneCleanupContext cleanup =
      rememberCompletedTicketLaneCleanupContext(*executor, checkpoint, prepared.descriptor);
  QCoro::Task<RivuRunTerminalResult> completing =
      hosts->completeLocalRun(executor->identity(), state.lease,
                              RivuRunCompletion{.completionCleanupContext = cleanup,
                                                .deliveryReceipts = {},
                                                .integratedRevision = merged.mergeCommitSha,
                                                .mainLaneRevision = merged.defaultBranchRevision,
                                                .mergeRecordId = merged.mergeRecordId});
  const RivuRunTerminalResult terminal = co_await std::move(completing);
  state.markTerminal();
  co_await retireCompletedTicketLane(executor, terminal);
  co_return true;
}

}  // namespace trevix
