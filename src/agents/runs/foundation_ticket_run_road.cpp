#include "agents/runs/foundation_ticket_run_road.h"

#include "agents/runs/foundation_build_slot.h"
#include "agents/runs/foundation_delivery_actions.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_worker_turns.h"
#include "base/async/cancellation.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/cache/rivu_cache_activity_lease.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

constexpr const char* kNoFileChanges =
    "The candidate has no file changes relative to its delivery base. A new commit or "
    "reconciliation merge does not prove the accepted changes were implemented. Compare the "
    "accepted request and follow-ups with the saved source, then implement the missing behavior "
    "before reporting ready. Do not add cosmetic edits or empty commits to bypass this check. If "
    "the behavior already exists, report that verified finding and any genuinely required "
    "delivery action from the trusted catalog instead of claiming new implementation.";

std::string trimmedOr(const std::optional<std::string>& text) {
  return text ? text::trim(*text) : std::string();
}

// The readiness names exactly this run's validated candidate.
void requireReadinessOf(const RivuCandidateReadiness& readiness,
                        const RivuCandidateValidationRecord& validation,
                        const FoundationRunContext& context) {
  if (readiness.runId != context.run.id || readiness.ticketId != context.ticket.ticket.id ||
      readiness.candidateValidationId != validation.candidateValidationId ||
      readiness.candidateRevision != validation.candidateRevision ||
      text::trim(readiness.candidateReadyId).empty() ||
      text::trim(readiness.integrationVerificationId).empty()) {
    throw PlatformStateError("The server prepared a different candidate for delivery.");
  }
}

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

// The lane lives on this machine: its cleanup names this host, its account and this launch.
RivuCompletedTicketLaneCleanupContext cleanupContextOf(const FoundationActiveRunExecutor& executor,
                                                       const FoundationPreparedRun& prepared,
                                                       const RivuRunCheckpoint& checkpoint,
                                                       const std::string& hostAccountId) {
  const FoundationRunContext& context = executor.state().context;
  return RivuCompletedTicketLaneCleanupContext{
      .organizationId = context.project.organizationId,
      .projectId = context.project.id,
      .repositoryId = context.repository.id,
      .workspaceId = context.project.organizationId,
      .ticketId = context.ticket.ticket.id,
      .runId = context.run.id,
      .sourceControlProvider = prepared.remoteConnected ? "github" : "local",
      .defaultBranch = prepared.descriptor.defaultBranchName(),
      .candidateBranch = checkpoint.branch,
      .candidateRevision = checkpoint.commitSha,
      .materializationDescriptor = prepared.descriptor,
      .ticketLane = prepared.ticketLane,
      .cleanupHostAccountId = hostAccountId,
      .cleanupHostId = executor.identity().hostId(),
      .completionHostSessionId = executor.identity().sessionId()};
}

}  // namespace

FoundationTicketRunRoad::FoundationTicketRunRoad(Services services)
    : m_services(std::move(services)),
      m_workerTurns(std::make_shared<FoundationWorkerTurns>(FoundationWorkerTurns::Services{
          .checkpoints = m_services.checkpoints, .release = &FoundationTicketRunRoad::release})) {}

std::string FoundationTicketRunRoad::validationSummary(std::size_t checkCount) {
  return "Validated the exact candidate revision, base ancestry, diff, clean validation lane, "
         "and " +
         std::to_string(checkCount) + " dependency/analysis operations.";
}

QCoro::Task<void> FoundationTicketRunRoad::release(
    std::shared_ptr<FoundationActiveRunExecutor> executor, std::string reason) {
  FoundationActiveRunState& state = executor->state();
  if (state.isFinished()) co_return;
  // Work checkpointed only on this machine can only be continued here.
  const bool localWork =
      state.latestCheckpoint && state.preparedRun && !state.preparedRun->remoteConnected;
  QCoro::Task<void> releasing = executor->releaseLease(
      std::move(reason),
      FoundationActiveRunExecutor::ReleaseOptions{.retainsLocalWork = localWork});
  co_await std::move(releasing);
}

QCoro::Task<void> FoundationTicketRunRoad::checkpoint(
    std::shared_ptr<FoundationActiveRunExecutor> executor, std::string nextAction,
    std::string summary) {
  QCoro::Task<RivuRunCheckpoint> checkpointing = m_services.checkpoints->checkpoint(
      executor, FoundationRunCheckpoints::Request{.nextAction = std::move(nextAction),
                                                  .summary = std::move(summary)});
  co_await std::move(checkpointing);
}

QCoro::Task<void> FoundationTicketRunRoad::prepare(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  QCoro::Task<FoundationPreparedRun> preparing = m_services.preparation->prepare(executor);
  FoundationActiveRunState& state = executor->state();
  state.preparedRun = co_await std::move(preparing);
  // Read from the committed default branch, so a catalog that fails validation fails the run
  // before any worker turn starts.
  if (!state.deliveryActions) {
    QCoro::Task<Value> reading = FoundationDeliveryActions::readCommittedCatalog(
        *m_services.orchestrator, state.preparedRun->descriptor);
    state.deliveryActions = co_await std::move(reading);
  }
}

QCoro::Task<bool> FoundationTicketRunRoad::work(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  FoundationActiveRunState& state = executor->state();
  QCoro::Task<std::optional<RivuRunCheckpoint>> turning =
      m_workerTurns->implementSourceTurns(executor, true, *state.preparedRun);
  const std::optional<RivuRunCheckpoint> checkpoint = co_await std::move(turning);
  // A run the turns failed, handed on or stopped has nothing to deliver here.
  if (!checkpoint || state.isFinishedOrStopping()) co_return false;
  if (const std::optional<std::string> limitation =
          FoundationRunCheckpoints::limitationAfterCheckpoint(state, *checkpoint,
                                                              *state.preparedRun)) {
    co_await release(executor, *limitation);
    co_return false;
  }
  co_return true;
}

QCoro::Task<void> FoundationTicketRunRoad::integrate(
    std::shared_ptr<FoundationActiveRunExecutor> executor) {
  FoundationActiveRunState& state = executor->state();
  if (!state.latestCheckpoint || !state.preparedRun) {
    throw PlatformStateError("The run has no checkpoint to deliver.");
  }
  if (state.preparedRun->remoteConnected) {
    // Pull-request delivery comes with its own part of the road.
    co_await release(executor,
                     "Trevix Rivu checkpointed the ticket and pushed its draft pull request; "
                     "delivery through the pull request waits for a member.");
    co_return;
  }
  const RivuRunCheckpoint checkpoint = *state.latestCheckpoint;
  state.integrationStageReached = true;
  QCoro::Task<RivuCandidateValidationRecord> validating = validate(executor, checkpoint);
  const RivuCandidateValidationRecord validation = co_await std::move(validating);
  co_await integrateLocally(executor, checkpoint, validation);
}

QCoro::Task<RivuCandidateValidationRecord> FoundationTicketRunRoad::validate(
    std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint) {
  FoundationActiveRunState& state = executor->state();
  const FoundationPreparedRun prepared = *state.preparedRun;
  const std::string base = trimmedOr(checkpoint.baseCommitSha);
  if (base.empty()) throw PlatformStateError("The candidate checkpoint has no recorded base.");
  co_await executor->renewPhase(RivuRunPhase::validating, kValidatingStep);
  if (checkpoint.paths.empty() &&
      !FoundationRunCheckpoints::isRequiredDeliveryOnlyCheckpoint(checkpoint)) {
    throw RivuPlatformFoundationException("candidate_source_invalid", kNoFileChanges);
  }
  const RivuGitRepositoryOrchestrator& git = *m_services.orchestrator;
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      git.refreshObjectStore(prepared.descriptor);
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  if (!refreshed.succeeded()) {
    throw PlatformStateError(refreshed.failureMessage().value_or(
        "Trevix Rivu could not refresh the managed Git object store."));
  }
  // The executor's command cancellation also stops the wait for the slot.
  CancellationSource stopping;
  executor->commandCancellation().whenDone([stopping]() mutable { stopping.cancel(); });
  std::function<QCoro::Task<RivuCandidateValidationRecord>(FoundationBuildSlot::Token)> inSlot =
      [this, executor, checkpoint](FoundationBuildSlot::Token) {
        return validateInSlot(executor, checkpoint);
      };
  QCoro::Task<RivuCandidateValidationRecord> holding =
      m_services.buildSlot->run<RivuCandidateValidationRecord>(
          stopping.token(), FoundationBuildSlot::Token(), std::move(inSlot));
  co_return co_await std::move(holding);
}

QCoro::Task<RivuCandidateValidationRecord> FoundationTicketRunRoad::validateInSlot(
    std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint) {
  // Policy: stop at the first refusal; the authority is checked before and after each step.
  executor->assertDeliveryAuthority();
  const FoundationPreparedRun prepared = *executor->state().preparedRun;
  const RivuRepositoryLaneDescriptor& validationLane = prepared.descriptor.validationLane();
  if (!validationLane.cacheDirectory()) {
    throw PlatformStateError("The warm validation lane has no managed cache.");
  }
  const std::string cacheFolder = *validationLane.cacheDirectory();
  // Held while the lane's cache is in use, so that pruning never removes it underneath.
  QCoro::Task<std::shared_ptr<RivuCacheActivityLease>> leasing =
      RivuCacheActivityLease::acquire(*m_services.clock, cacheFolder);
  const std::shared_ptr<RivuCacheActivityLease> cacheLease = co_await std::move(leasing);
  std::exception_ptr failure;
  std::optional<RivuCandidateValidationRecord> record;
  try {
    QCoro::Task<RivuCandidateValidationRecord> checking =
        checkInLane(executor, checkpoint, cacheFolder);
    record = co_await std::move(checking);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await cacheLease->release();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*record);
}

QCoro::Task<RivuCandidateValidationRecord> FoundationTicketRunRoad::checkInLane(
    std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint,
    std::string cacheFolder) {
  FoundationActiveRunState& state = executor->state();
  const FoundationPreparedRun prepared = *state.preparedRun;
  const std::string base = trimmedOr(checkpoint.baseCommitSha);
  const RivuGitRepositoryOrchestrator& git = *m_services.orchestrator;
  QCoro::Task<RivuRepositoryOperationResult> laning = git.prepareCandidateValidationLane(
      CandidateValidationRequest{.baseRevision = base,
                                 .candidateRevision = checkpoint.commitSha,
                                 .descriptor = prepared.descriptor});
  const RivuRepositoryOperationResult lane = co_await std::move(laning);
  if (!lane.succeeded() || !lane.revision()) {
    const bool diffRefused = lane.failureCode() == "candidate_diff_check_failed" &&
                             !lane.commandResults().empty() &&
                             lane.commandResults().back().exitCode == 2;
    if (diffRefused) {
      throw RivuPlatformFoundationException(
          "candidate_source_invalid",
          lane.failureMessage().value_or(
              "The candidate has source formatting or conflict markers to repair."));
    }
    throw PlatformStateError(
        lane.failureMessage().value_or("The candidate did not pass warm-lane validation."));
  }
  executor->assertDeliveryAuthority();
  const std::shared_ptr<FoundationActiveRunExecutor> authority = executor;
  QCoro::Task<std::vector<Value>> checking =
      m_services.sourceValidation->run(FoundationSourceValidation::Inputs{
          .assertDeliveryAuthority = [authority] { authority->assertDeliveryAuthority(); },
          .baseRevision = base,
          .cacheFolder = cacheFolder,
          .cancellation = executor->commandCancellation(),
          .candidateRevision = checkpoint.commitSha,
          .projectRoot = state.context.project.pathInRepository,
          .laneDirectory = prepared.descriptor.validationLane().sourceDirectory()});
  std::vector<Value> checks = co_await std::move(checking);
  std::vector<std::string> stepKeys = lane.validationStepKeys();
  stepKeys.push_back("source_static_analysis");
  const std::size_t checkCount = checks.size();
  RivuCandidateValidation evidence{.checkResults = std::move(checks),
                                   .stepKeys = std::move(stepKeys),
                                   .summary = validationSummary(checkCount),
                                   .validationId = checkpoint.id + "-main-preview",
                                   .validationLaneRevision = *lane.revision()};
  QCoro::Task<RivuCandidateValidationRecord> recording =
      executor->services().hostGateway->recordCandidateValidation(executor->identity(), state.lease,
                                                                  checkpoint, std::move(evidence));
  co_return co_await std::move(recording);
}

QCoro::Task<void> FoundationTicketRunRoad::integrateLocally(
    std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint,
    RivuCandidateValidationRecord validation) {
  FoundationActiveRunState& state = executor->state();
  const FoundationPreparedRun prepared = *state.preparedRun;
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
  if (trimmedOr(checkpoint.baseCommitSha) != current) {
    // Reconciliation with the new main line comes with its own part of the road.
    co_await release(executor,
                     "Another change reached main while this ticket was being checked; the "
                     "saved work must be reconciled before it is integrated.");
    co_return;
  }

  const RivuLocalIntegrationStep ready{
      .currentDefaultBranchRevision = current,
      .idempotencyKey = "local-candidate-ready:" + validation.digest,
      .validation = validation};
  QCoro::Task<RivuCandidateReadiness> preparing =
      hosts->prepareLocalRunIntegration(executor->identity(), state.lease, ready);
  const RivuCandidateReadiness readiness = co_await std::move(preparing);
  requireReadinessOf(readiness, validation, state.context);
  if (readiness.disposition == RivuCandidateDeliveryDisposition::review) {
    // The backend keeps the run waiting for review: nothing is released or sent.
    state.markReleased();
    co_return;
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

  executor->assertDeliveryAuthority();
  QCoro::Task<RivuRunTerminalResult> completing = hosts->completeLocalRun(
      executor->identity(), state.lease,
      RivuRunCompletion{.completionCleanupContext = cleanupContextOf(
                            *executor, prepared, checkpoint, m_services.hostAccountId),
                        .deliveryReceipts = {},
                        .integratedRevision = merged.mergeCommitSha,
                        .mainLaneRevision = merged.defaultBranchRevision,
                        .mergeRecordId = merged.mergeRecordId});
  co_await std::move(completing);
  state.markTerminal();
}

}  // namespace trevix
