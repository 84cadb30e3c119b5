// The delivery of a candidate of a repository attached from a checkout on this machine: squashed
// into the managed default branch under the backend's authorization, recorded, published,
// delivered and completed. Write-ahead: a durable record is on disk before the branch moves and
// stays until the backend confirmed the outcome, so a crash between two steps can be finished or
// undone from it after a restart.

#include "agents/runs/foundation_run_delivery.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_delivery_actions.h"
#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_live_output.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_publication.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/turns/foundation_build_slot.h"
#include "base/async/blocking.h"
#include "base/async/launch.h"
#include "base/async/cancellation.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "gateway/core/rivu_host_gateway_exception.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/host/rivu_host_gateway.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

bool localSteeringPending(const FoundationActiveRunState& state) {
  return FoundationWorkerTurns::pendingSteeringInstruction(state).has_value();
}

// Rethrows the stored exception to look at its type. The two codes count as a definite no from the
// backend; anything else, such as a lost connection, leaves the outcome unknown. The difference
// matters because a refusal permits moving main back, while an unknown outcome does not.
bool localRecordRefused(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RivuHostGatewayException& refused) {
    return refused.code() == "failed-precondition" || refused.code() == "aborted";
  } catch (...) {
    return false;
  }
}

// Runs before the intent is saved and before the branch moves. The authorization has to name this
// run, this validated candidate and the very tip read earlier: with a tip of a1, one issued for a2
// throws.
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
                     const FoundationLocalIntegrationRecord& record,
                     const FoundationRunContext& context) {
  const std::string& squashed = record.integratedRevision;
  // The merge commit and the default branch revision must both be the squash, so on this path the
  // two revisions handed to completeLocalIntegration() are equal and verifyIntegratedMain()
  // returns at once.
  if (result.runId != context.run.id || result.ticketId != context.ticket.ticket.id ||
      result.candidateValidationId != record.validation.candidateValidationId ||
      result.integrationVerificationId != record.authorization.authorizationId ||
      result.mergeCommitSha != squashed || result.defaultBranchRevision != squashed ||
      result.recoveryScope != "same-host") {
    throw PlatformStateError("The server local-integration record does not match managed main.");
  }
}

// Keeps the order of first appearance and adds ids not yet present: [a, b] with [b, c] gives [a,
// b, c]. An absent second list leaves the first unchanged.
std::vector<std::string> unionOfIds(std::vector<std::string> ids,
                                    const std::optional<std::vector<std::string>>& more) {
  if (!more) return ids;
  for (const std::string& id : *more) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// A missing checkpoint or handoff gives no list, which unionOfIds() treats as nothing to add.
std::optional<std::vector<std::string>> handoffIds(const RivuRunCheckpoint* checkpoint) {
  if (!checkpoint || !checkpoint->handoff) return std::nullopt;
  return checkpoint->handoff->requiredDeliveryActionIds;
}

}  // namespace

// True means the candidate is dealt with: integrated, or left waiting for review. False means it
// goes back for more work, because a steering instruction is pending or main has advanced.
// Failures throw.
QCoro::Task<bool> FoundationRunDelivery::integrateLocalCandidate(
    Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared,
    RivuCandidateValidationRecord validation) {
  const FoundationActiveRunState& state = access.state();
  const std::shared_ptr<RivuHostGateway> hosts = access.services().hostGateway;
  const RivuGitRepositoryOrchestrator& git = *m_services.orchestrator;
  co_await access.renewPhase(RivuRunPhase::reviewing, kAuthorizingStep);
  // State is read again after each wait, since an instruction may arrive while the phase is being
  // renewed. The same check follows the lease renewal below.
  if (localSteeringPending(access.state())) co_return false;

  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      git.refreshObjectStore(prepared.descriptor);
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  if (!refreshed.succeeded() || !refreshed.revision()) {
    throw PlatformStateError(
        refreshed.failureMessage().value_or("The managed local default branch is unavailable."));
  }
  const std::string current = *refreshed.revision();
  // The base is compared only while no integration is under way. After a squash, main has moved by
  // this run's own doing: with base a1 and squash b2 the tip reads b2, and comparing would send
  // back a candidate that is already merged.
  if (!state.delivery.pendingLocalIntegration && !state.delivery.localIntegrationRecord &&
      !state.delivery.localIntegrationRollback) {
    // Main moved while the candidate was checked: the ticket branch is reconciled first.
    if (text::trim(checkpoint.baseCommitSha.value_or("")) != current) {
      co_await access.announceProgress("main-advanced", kLocalMainAdvanced);
      co_return false;
    }
    // The gateway is optional. Where there is one, it is given the tip before the backend is asked
    // about a candidate built on it.
    if (m_services.tipGateway) {
      QCoro::Task<std::string> publishing = m_services.tipGateway->reconcile(
          prepared.descriptor, current, access.identity(), state.context.project.id);
      co_await std::move(publishing);
    }
  }

  // The key is derived from the validation digest, so repeating the step for the same validation
  // repeats the key. Digest d4 gives "local-candidate-ready:d4" here and "local-authorization:d4"
  // below, which keeps the two steps apart.
  const RivuLocalIntegrationStep ready{
      .currentDefaultBranchRevision = current,
      .idempotencyKey = "local-candidate-ready:" + validation.digest,
      .validation = validation};
  QCoro::Task<RivuCandidateReadiness> preparing =
      hosts->prepareLocalRunIntegration(access.identity(), state.claim.lease, ready);
  const RivuCandidateReadiness readiness = co_await std::move(preparing);
  // The answer is checked against this run and validation before its disposition is acted on.
  validateReadiness(state, readiness, validation);
  // Review ends the delivery here with no authorization requested and no branch moved.
  if (readiness.disposition == RivuCandidateDeliveryDisposition::review) {
    co_await finishAwaitingReview(access);
    co_return true;
  }

  co_await access.renewCurrentLease();
  // Last exit by false in this function. From the next request on there may be an authorization,
  // which has to be used or explicitly abandoned.
  if (localSteeringPending(access.state())) co_return false;
  const RivuLocalIntegrationStep authorizing{
      .currentDefaultBranchRevision = current,
      .idempotencyKey = "local-authorization:" + validation.digest,
      .validation = validation};
  QCoro::Task<RivuLocalIntegrationAuthorization> asking =
      hosts->authorizeLocalRunIntegration(access.identity(), state.claim.lease, authorizing);
  const RivuLocalIntegrationAuthorization authorization = co_await std::move(asking);
  requireAuthorizationOf(authorization, checkpoint, validation, state.context, current);

  co_await integrateAuthorizedLocalCandidate(access, authorization, std::move(checkpoint),
                                             prepared.descriptor, std::move(validation));
  co_return true;
}

// Lets one integration run at a time for this state. A second caller waits for the running one and
// gets its result or its exception; the arguments it brought are not used.
QCoro::Task<void> FoundationRunDelivery::integrateAuthorizedLocalCandidate(
    Run access, RivuLocalIntegrationAuthorization authorization, RivuRunCheckpoint checkpoint,
    RivuRepositoryMaterializationDescriptor descriptor, RivuCandidateValidationRecord validation) {
  const FoundationActiveRunState& state = access.state();
  if (state.delivery.authorizedLocalIntegration) {
    // The future is copied because the first caller clears the slot when it finishes, possibly
    // while this one is still waiting.
    const Future<> running = *state.delivery.authorizedLocalIntegration;
    co_await running;
    co_return;
  }
  // Nothing is awaited between the check above and storing the future, so another caller on the
  // same event loop finds the slot filled.
  const Future<> started = toFuture(
      performAuthorizedLocalCandidate(access, std::move(authorization), std::move(checkpoint),
                                      std::move(descriptor), std::move(validation)));
  access.delivery().authorizedLocalIntegration = started;
  // The exception is held back until the slot is cleared; otherwise a failed attempt would stay
  // there and later callers would receive its old error instead of starting anew.
  std::exception_ptr failed;
  try {
    co_await started;
  } catch (...) {
    failed = std::current_exception();
  }
  // Clears the slot only if it still holds this attempt, so that a newer one is not erased.
  if (state.delivery.authorizedLocalIntegration == started)
    access.delivery().authorizedLocalIntegration.reset();
  if (failed) std::rethrow_exception(failed);
}

// Saves the intent, squashes, saves the squashed revision, records it with the backend, then
// completes. Each failure is answered by how far it got: before main moved the authorization is
// handed back, after that main is rolled back, and once the backend may know of the squash both
// main and the record are kept.
QCoro::Task<void> FoundationRunDelivery::performAuthorizedLocalCandidate(
    Run access, RivuLocalIntegrationAuthorization authorization, RivuRunCheckpoint checkpoint,
    RivuRepositoryMaterializationDescriptor descriptor, RivuCandidateValidationRecord validation) {
  const FoundationActiveRunState& state = access.state();
  co_await access.renewPhase(RivuRunPhase::integrating, kSquashingStep);
  co_await access.announceProgress("publishing", kLocalPublishing);
  // If this throws, the squash has not been requested, so main is still untouched by this attempt.
  co_await persistLocalIntegrationIntent(access, authorization, checkpoint, descriptor, validation);

  std::optional<RivuRepositoryOperationResult> squash;
  // C++ does not allow co_await inside a catch block. The error is therefore stored and the
  // asynchronous clean-up done afterwards; the same pattern returns below.
  std::exception_ptr squashError;
  try {
    QCoro::Task<RivuRepositoryOperationResult> squashing =
        m_services.orchestrator->integrateLocalCandidate(LocalIntegrationRequest{
            .candidateBaseRevision = authorization.candidateBaseRevision,
            .candidateRevision = authorization.candidateRevision,
            .commitMessage = authorization.commitMessage,
            .integrationTime = authorization.commitTimestamp,
            .currentDefaultRevision = authorization.currentDefaultBranchRevision,
            .descriptor = descriptor,
            .localIntegrationId = authorization.authorizationId});
    squash = co_await std::move(squashing);
  } catch (...) {
    squashError = std::current_exception();
  }
  // A squash that reports success without a revision counts as failed, because there would be
  // nothing to record or to roll back from.
  if (squashError || !squash->succeeded() || !squash->revision()) {
    // Given back only while the branch is still at the authorized base; otherwise the record
    // stays for recovery to decide.
    co_await abandonUnadvancedLocalIntegration(access, authorization, descriptor, validation);
    // The squash's own error is thrown whether or not the authorization could be given back.
    if (squashError) std::rethrow_exception(squashError);
    throw PlatformStateError(
        squash->failureMessage().value_or("The local candidate was not integrated."));
  }
  const std::string squashed = *squash->revision();
  // Kept in memory before anything else can fail, as the rollback works from this entry and does
  // nothing without it. With base a1 and squash b2 it undoes b2 and restores a1.
  access.delivery().localIntegrationRollback = FoundationLocalIntegrationRollback{
      .descriptor = descriptor,
      .integratedRevision = squashed,
      .restoreRevision = authorization.currentDefaultBranchRevision};
  // Holds what the backend call needs, so recordPendingLocalIntegration() can repeat it without
  // the arguments of this function.
  access.delivery().localIntegrationRecord =
      FoundationLocalIntegrationRecord{.validation = validation,
                                       .authorization = authorization,
                                       .integratedRevision = squashed,
                                       .validationStepKeys = squash->validationStepKeys()};

  std::exception_ptr persistError;
  try {
    persistIntegratedLocalRevision(access.delivery(), *squash);
    access.delivery().localIntegrationRecordRefused = false;
  } catch (...) {
    persistError = std::current_exception();
  }
  // The backend has not heard of this squash, so the record is marked as refused. That makes the
  // rollback skip its attempt to send the record and undo the squash directly.
  if (persistError) {
    access.delivery().localIntegrationRecordRefused = true;
    co_await rollbackUnrecordedLocalIntegration(access);
    std::rethrow_exception(persistError);
  }

  std::optional<RivuLocalIntegrationResult> merged;
  std::exception_ptr recordError;
  try {
    merged = co_await recordPendingLocalIntegration(access);
  } catch (...) {
    recordError = std::current_exception();
  }
  // The refusal flag was already set while recording, so the rollback started here does not send
  // the record again.
  if (recordError) {
    // Any other failure may have reached the backend: main and the record stay for the retry.
    if (localRecordRefused(recordError)) co_await rollbackUnrecordedLocalIntegration(access);
    std::rethrow_exception(recordError);
  }
  // The record is built anew because the stored one is reset once recording succeeds. The step
  // keys stay empty, as requireRecordOf() does not look at them.
  requireRecordOf(*merged,
                  FoundationLocalIntegrationRecord{.validation = validation,
                                                   .authorization = authorization,
                                                   .integratedRevision = squashed,
                                                   .validationStepKeys = {}},
                  state.context);
  co_await prepareIntegratedPreview(access, descriptor, squashed);
  co_await completeLocalIntegration(access, merged->mergeCommitSha, merged->defaultBranchRevision,
                                    merged->mergeRecordId);
}

// Picks up, from the fields of the run, an integration that was authorized earlier. False means
// there is nothing to resume or the authorization was given back; true means the integration went
// through.
QCoro::Task<bool> FoundationRunDelivery::resumeAuthorizedLocalIntegrationIfNeeded(
    Run access, std::shared_ptr<FoundationRunPreparation> preparation) {
  const FoundationActiveRunState& state = access.state();
  const RivuRun& run = state.context.run;
  // Makes absent and blank fields the same empty string, so one emptiness test covers both.
  const auto trimmed = [](const std::optional<std::string>& value) {
    return text::trim(value.value_or(""));
  };
  const std::string authorizationId = trimmed(run.localIntegrationAuthorizationId);
  // Without an authorization there is nothing to resume, and a merge record id shows that the
  // backend already recorded the merge.
  if (authorizationId.empty() || !trimmed(run.mergeRecordId).empty()) co_return false;
  // Both checked before anything on disk or on the backend changes.
  if (state.context.repository.sourceControlProvider != "local" ||
      trimmed(run.localIntegrationHostId) != access.identity().hostId()) {
    throw PlatformStateError("A local integration can resume only on the Mac that authorized it.");
  }
  access.delivery().integrationStageReached = true;
  co_await access.renewPhase(RivuRunPhase::integrating,
                             "Recovering an authorized local integration on this Mac.");
  const RivuRunCheckpoint checkpoint = access.completedTicketLaneCheckpointFromRun();
  const std::string validationId = trimmed(run.candidateValidationId);
  const std::string candidateRevision = trimmed(run.candidateRevision);
  const std::string digest = trimmed(run.candidateValidationDigest);
  const std::optional<Instant> validatedAt = parseIso8601(trimmed(run.candidateValidatedAtIso8601));
  const std::string baseRevision = trimmed(run.localIntegrationBaseRevision);
  // A validation time that cannot be parsed counts as missing. The check comes before the
  // repository is prepared or a new authorization is requested.
  if (validationId.empty() || candidateRevision.empty() || digest.empty() || !validatedAt ||
      baseRevision.empty()) {
    throw PlatformStateError("The recoverable local integration record is incomplete.");
  }
  const RivuCandidateValidationRecord validation{.candidateValidationId = validationId,
                                                 .checkpointId = checkpoint.id,
                                                 .candidateRevision = candidateRevision,
                                                 .digest = digest,
                                                 .validatedAt = *validatedAt};

  QCoro::Task<FoundationRepositoryPreparation> resolving =
      preparation->resolveRepositoryPreparation(access);
  const FoundationRepositoryPreparation prepared = co_await std::move(resolving);
  if (prepared.remoteConnected) {
    throw PlatformStateError("A GitHub repository cannot use local integration.");
  }
  const RivuRepositoryMaterializationDescriptor& descriptor = prepared.descriptor;
  // Remembered early because completeLocalIntegration() reads this context back and takes its
  // descriptor from it.
  rememberCompletedTicketLaneCleanupContext(access, checkpoint, descriptor);
  QCoro::Task<RivuRepositoryOperationResult> materializing =
      m_services.orchestrator->materializeRepository(descriptor);
  const RivuRepositoryOperationResult materialized = co_await std::move(materializing);
  // A revision must exist, but it is not compared with the saved base: main may still be at base
  // a1 or already at squash b2, depending on where the earlier attempt stopped.
  if (!materialized.succeeded() || !materialized.revision()) {
    throw PlatformStateError(
        materialized.failureMessage().value_or("The managed local repository could not resume."));
  }
  // Sends the base saved in the run and not the tip just read, since the tip may already be the
  // squash. The key comes from the authorization id, so resuming again repeats the same request.
  QCoro::Task<RivuLocalIntegrationAuthorization> authorizing =
      access.services().hostGateway->authorizeLocalRunIntegration(
          access.identity(), state.claim.lease,
          RivuLocalIntegrationStep{
              .currentDefaultBranchRevision = baseRevision,
              .idempotencyKey = RivuIdempotencyKeys::resumeLocalIntegration(authorizationId),
              .validation = validation});
  const RivuLocalIntegrationAuthorization authorization = co_await std::move(authorizing);

  // The lambda is not a coroutine itself. It passes copies to resumeInSlot(), whose own frame then
  // owns them, so the returned task does not depend on the lambda's captures. It does depend on
  // this object staying alive.
  std::function<QCoro::Task<bool>(FoundationBuildSlot::Token)> resuming =
      [this, access, authorization, checkpoint, descriptor,
       validation](FoundationBuildSlot::Token) -> QCoro::Task<bool> {
    return resumeInSlot(access, authorization, checkpoint, descriptor, validation);
  };
  QCoro::Task<bool> holding = m_services.buildSlot->run<bool>(
      slotCancellation(access), FoundationBuildSlot::Token(), std::move(resuming));
  co_return co_await std::move(holding);
}

QCoro::Task<bool> FoundationRunDelivery::resumeInSlot(
    Run access, RivuLocalIntegrationAuthorization authorization, RivuRunCheckpoint checkpoint,
    RivuRepositoryMaterializationDescriptor descriptor, RivuCandidateValidationRecord validation) {
  const FoundationActiveRunState& state = access.state();
  // No changed paths and no required delivery means there is nothing to merge. An empty checkpoint
  // made for the sake of a delivery skips this block and is integrated as usual.
  if (checkpoint.paths.empty() &&
      !FoundationRunCheckpoints::isRequiredDeliveryOnlyCheckpoint(checkpoint)) {
    // A candidate that changes nothing: given back when main never moved.
    const FoundationRunContext& context = state.context;
    const std::string root = descriptor.applicationSupportRootDirectory();
    // Read from disk because memory is empty after a restart. A missing record is accepted; a
    // crash before the intent was saved leaves none.
    std::optional<FoundationPendingLocalIntegration> record =
        FoundationPendingLocalIntegrationStoreImpl().read(root, context.run.organizationId,
                                                          context.run.id);
    // Compared before the record is taken into memory, so a file belonging to another
    // authorization, host or candidate is neither used nor removed.
    if (record &&
        (record->authorizationId != authorization.authorizationId ||
         record->runId != context.run.id || record->organizationId != context.run.organizationId ||
         record->repositoryId != context.repository.id ||
         record->hostId != access.identity().hostId() ||
         record->candidateRevision != authorization.candidateRevision ||
         record->currentDefaultBranchRevision != authorization.currentDefaultBranchRevision)) {
      throw PlatformStateError("The saved integration does not match the authorized candidate.");
    }
    // Both values are needed: clearPendingLocalIntegration() removes the file only when it knows
    // the record and its root.
    access.delivery().pendingLocalIntegrationRoot = root;
    access.delivery().pendingLocalIntegration = std::move(record);
    QCoro::Task<bool> abandoning =
        abandonUnadvancedLocalIntegration(access, authorization, descriptor, validation);
    // Main was still at the base and the authorization is given back. If main had moved, say from
    // a1 to b2, the call answers false and the integration below is carried through.
    if (co_await std::move(abandoning)) co_return false;
  }
  QCoro::Task<void> integrating =
      integrateAuthorizedLocalCandidate(access, std::move(authorization), std::move(checkpoint),
                                        std::move(descriptor), std::move(validation));
  co_await std::move(integrating);
  co_return true;
}

// The reference parameters are not copied into the coroutine frame, so the caller has to await the
// task while its own objects are alive, as performAuthorizedLocalCandidate() does.
QCoro::Task<void> FoundationRunDelivery::persistLocalIntegrationIntent(
    Run access, const RivuLocalIntegrationAuthorization& authorization,
    const RivuRunCheckpoint& checkpoint, const RivuRepositoryMaterializationDescriptor& descriptor,
    const RivuCandidateValidationRecord& validation) {
  const FoundationActiveRunState& state = access.state();
  const FoundationRunContext& context = state.context;
  const FoundationPendingLocalIntegrationStoreImpl store;
  const std::string root = descriptor.applicationSupportRootDirectory();
  // A record from an earlier attempt is merged, not replaced. Dropping it would lose the
  // integrated revision and the receipts of deliveries already made.
  const std::optional<FoundationPendingLocalIntegration> existing =
      store.read(root, context.run.organizationId, context.run.id);
  const RivuCompletedTicketLaneCleanupContext cleanup =
      rememberCompletedTicketLaneCleanupContext(access, checkpoint, descriptor);
  QCoro::Task<Value> reading = configuredDeliveryActions(access, descriptor);
  const Value catalog = co_await std::move(reading);

  // Required actions can only grow here: x saved earlier, with x and y known now, gives x and y.
  std::vector<std::string> required =
      existing ? existing->requiredDeliveryActionIds.value_or(std::vector<std::string>{})
               : std::vector<std::string>{};
  required = unionOfIds(std::move(required), requiredDeliveryActionIds(state));
  // Identity, validation and authorization are taken fresh. The catalog, receipts, delivered and
  // integrated revisions, fence, creation time, cleanup context and step keys come from the
  // earlier record where it has them: a saved fence of 3 stays 3 even if the new authorization
  // carries 5.
  FoundationPendingLocalIntegration record{
      .requiredDeliveryActionIds = std::move(required),
      .configuredDeliveryActions = existing && existing->configuredDeliveryActions
                                       ? existing->configuredDeliveryActions
                                       : std::optional<Value>(catalog),
      .deliveryReceipts = existing ? existing->deliveryReceipts : std::nullopt,
      .deliveryPaths = checkpoint.paths,
      .deliveryCapabilities = currentDeliveryCapabilities(state),
      .deliveryCompletedRevision = existing ? existing->deliveryCompletedRevision : std::nullopt,
      .deliveryExecutedRevision = existing ? existing->deliveryExecutedRevision : std::nullopt,
      .organizationId = context.run.organizationId,
      .projectId = context.project.id,
      .repositoryId = context.repository.id,
      .runId = context.run.id,
      .ticketId = context.ticket.ticket.id,
      .hostId = access.identity().hostId(),
      .authorizationId = authorization.authorizationId,
      .authorizationFence = existing && existing->authorizationFence
                                ? existing->authorizationFence
                                : std::optional<std::int64_t>(authorization.authorizedLeaseFence),
      .validationId = validation.candidateValidationId,
      .validationDigest = validation.digest,
      .validatedAtIso8601 = validation.validatedAt.toIso8601(),
      .checkpointId = validation.checkpointId,
      .candidateRevision = authorization.candidateRevision,
      .candidateBaseRevision = authorization.candidateBaseRevision,
      .currentDefaultBranchRevision = authorization.currentDefaultBranchRevision,
      .defaultBranch = authorization.defaultBranch,
      .commitMessage = authorization.commitMessage,
      .commitTimestampIso8601 = authorization.commitTimestamp.toIso8601(),
      .recordIdempotencyKey = "local-integration:" + authorization.authorizationId,
      .createdAtIso8601 =
          existing ? existing->createdAtIso8601 : access.services().clock->now().toIso8601(),
      .integratedRevision = existing ? existing->integratedRevision : std::nullopt,
      .completionCleanupContext = existing && existing->completionCleanupContext
                                      ? existing->completionCleanupContext
                                      : std::optional(cleanup),
      .validationStepKeys = existing ? existing->validationStepKeys : std::vector<std::string>{},
  };
  // Durable (file and folder synced) before the branch may move.
  store.write(root, record);
  // Memory follows the disk: if the write throws, the state does not claim a record that was not
  // saved.
  access.delivery().pendingLocalIntegrationRoot = root;
  access.delivery().pendingLocalIntegration = std::move(record);
}

// Adds the squash to the saved intent, which must have been written before; without it this throws
// and the caller undoes the squash. From here on the recovery service can build an intent from the
// file.
void FoundationRunDelivery::persistIntegratedLocalRevision(
    FoundationRunDeliveryState& delivery, const RivuRepositoryOperationResult& squash) {
  if (!delivery.pendingLocalIntegration || !delivery.pendingLocalIntegrationRoot ||
      !squash.revision()) {
    throw PlatformStateError("The local integration recovery intent is unavailable.");
  }
  FoundationPendingLocalIntegration next =
      delivery.pendingLocalIntegration->copyWith(*squash.revision(), squash.validationStepKeys());
  // Written first and adopted after, so a failed write leaves the old record in memory.
  FoundationPendingLocalIntegrationStoreImpl().write(*delivery.pendingLocalIntegrationRoot, next);
  delivery.pendingLocalIntegration = std::move(next);
}

// Shares one backend call between the integration and a rollback that wants to know the outcome. A
// later caller waits for the running call and receives the same result or exception.
QCoro::Task<RivuLocalIntegrationResult> FoundationRunDelivery::recordPendingLocalIntegration(
    Run access) {
  const FoundationActiveRunState& state = access.state();
  if (state.delivery.pendingLocalIntegrationRecording) {
    const Future<RivuLocalIntegrationResult> running =
        *state.delivery.pendingLocalIntegrationRecording;
    co_return co_await running;
  }
  if (!state.delivery.localIntegrationRecord) {
    throw PlatformStateError("There is no local integration record to persist.");
  }
  // The record is passed by value because a successful call resets the field it is read from.
  const Future<RivuLocalIntegrationResult> started = toFuture(
      performPendingLocalIntegrationRecord(access, *state.delivery.localIntegrationRecord));
  access.delivery().pendingLocalIntegrationRecording = started;
  std::optional<RivuLocalIntegrationResult> merged;
  std::exception_ptr failed;
  try {
    merged = co_await started;
  } catch (...) {
    failed = std::current_exception();
  }
  // Cleared on failure too, so that the next call sends the record again instead of returning the
  // stored error.
  if (state.delivery.pendingLocalIntegrationRecording == started) {
    access.delivery().pendingLocalIntegrationRecording.reset();
  }
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*merged);
}

QCoro::Task<RivuLocalIntegrationResult> FoundationRunDelivery::performPendingLocalIntegrationRecord(
    Run access, FoundationLocalIntegrationRecord record) {
  const FoundationActiveRunState& state = access.state();
  std::optional<RivuLocalIntegrationResult> merged;
  std::exception_ptr failed;
  try {
    // Uses the same key that was saved in the durable record, so a retry and a later recovery
    // refer to the same operation. The main lane revision equals the integrated one, since the
    // squash is the main lane's tip.
    QCoro::Task<RivuLocalIntegrationResult> recording =
        access.services().hostGateway->recordLocalRunIntegration(
            access.identity(), state.claim.lease,
            RivuLocalIntegrationRecord{
                .authorization = record.authorization,
                .idempotencyKey = "local-integration:" + record.authorization.authorizationId,
                .integratedRevision = record.integratedRevision,
                .mainLaneRevision = record.integratedRevision,
                .stepKeys = record.validationStepKeys,
                .validation = record.validation});
    merged = co_await std::move(recording);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // The refusal is kept in the state because a rollback may be waiting for this call and judges
    // it by the flag, not by the exception.
    if (localRecordRefused(failed)) access.delivery().localIntegrationRecordRefused = true;
    std::rethrow_exception(failed);
  }
  // With the backend's agreement there is nothing left to undo. Resetting the rollback entry makes
  // a rollback that waited for this call return without touching main.
  access.delivery().localIntegrationRecord.reset();
  access.delivery().localIntegrationRollback.reset();
  access.delivery().localIntegrationRecordRefused = false;
  access.delivery().localIntegrationRecorded = true;
  co_return std::move(*merged);
}

// Gives the authorization back if main did not move, and says whether it did so. False changes
// nothing on the backend or on disk.
QCoro::Task<bool> FoundationRunDelivery::abandonUnadvancedLocalIntegration(
    Run access, RivuLocalIntegrationAuthorization authorization,
    RivuRepositoryMaterializationDescriptor descriptor, RivuCandidateValidationRecord validation) {
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      m_services.orchestrator->refreshObjectStore(descriptor);
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  // An unreadable branch counts as moved. Giving back an authorization whose squash is in fact on
  // main would leave a merge that the backend does not know.
  if (!refreshed.succeeded() ||
      refreshed.revision() != authorization.currentDefaultBranchRevision) {
    co_return false;
  }
  QCoro::Task<void> abandoning = abandonLocalIntegration(
      access, authorization, authorization.currentDefaultBranchRevision, validation);
  co_await std::move(abandoning);
  // Reached after the backend accepted the abandonment. If that call throws, the saved record
  // remains for recovery.
  clearPendingLocalIntegration(access.delivery());
  access.delivery().localIntegrationRecord.reset();
  access.delivery().localIntegrationRollback.reset();
  access.delivery().localIntegrationRecordRefused = false;
  access.delivery().completedLaneCleanupContext.reset();
  co_return true;
}

// Joins a rollback that is already running, so that the branch is not moved back twice and the
// authorization is not abandoned twice.
QCoro::Task<void> FoundationRunDelivery::rollbackUnrecordedLocalIntegration(Run access) {
  const FoundationActiveRunState& state = access.state();
  if (state.delivery.localIntegrationRollbackInFlight) {
    const Future<> running = *state.delivery.localIntegrationRollbackInFlight;
    co_await running;
    co_return;
  }
  const Future<> started = toFuture(performLocalIntegrationRollback(access));
  access.delivery().localIntegrationRollbackInFlight = started;
  std::exception_ptr failed;
  try {
    co_await started;
  } catch (...) {
    failed = std::current_exception();
  }
  if (state.delivery.localIntegrationRollbackInFlight == started) {
    access.delivery().localIntegrationRollbackInFlight.reset();
  }
  if (failed) std::rethrow_exception(failed);
}

// Moves main back only when the backend cannot hold the record. It waits for a running record
// call, settles an unknown outcome by sending the record again, restores the branch, abandons the
// authorization and finally removes the saved record.
QCoro::Task<void> FoundationRunDelivery::performLocalIntegrationRollback(Run access) {
  const FoundationActiveRunState& state = access.state();
  if (state.delivery.pendingLocalIntegrationRecording) {
    // A record and a rollback never race: the record's own outcome is judged below.
    const Future<RivuLocalIntegrationResult> recording =
        *state.delivery.pendingLocalIntegrationRecording;
    // The exception is dropped here on purpose of the flow: whether the call was refused is read
    // from the state, and a success has already reset the rollback entry.
    try {
      co_await recording;
    } catch (...) {
    }
  }
  if (!state.delivery.localIntegrationRollback) co_return;
  // Sending the record again has three outcomes. Success resets the rollback entry and the
  // function returns; a refusal sets the flag and main is restored; any other error leaves the
  // flag unset and throws with main preserved.
  if (!state.delivery.localIntegrationRecordRefused) {
    bool ambiguous = false;
    try {
      co_await recordPendingLocalIntegration(access);
    } catch (...) {
      ambiguous = !state.delivery.localIntegrationRecordRefused;
    }
    // Main moves back only once the backend refused the record or never received it.
    if (ambiguous) {
      throw PlatformStateError(
          "The local integration record outcome is ambiguous. Trevix Rivu preserved managed main "
          "and will retry the idempotent record.");
    }
  }
  if (!state.delivery.localIntegrationRollback) co_return;  // recorded after all
  // Copied because the state may change during the waits that follow and is reset at the end.
  const FoundationLocalIntegrationRollback rollback = *state.delivery.localIntegrationRollback;
  QCoro::Task<RivuRepositoryOperationResult> undoing =
      m_services.orchestrator->rollbackLocalIntegration(
          LocalRollbackRequest{.localIntegrationBaseRevision = rollback.restoreRevision,
                               .localIntegratedRevision = rollback.integratedRevision,
                               .descriptor = rollback.descriptor});
  const RivuRepositoryOperationResult undone = co_await std::move(undoing);
  // The branch must be back at exactly the restore revision before the backend is told that the
  // authorization is abandoned.
  if (!undone.succeeded() || undone.revision() != rollback.restoreRevision) {
    throw PlatformStateError(undone.failureMessage().value_or(
        "The unrecorded local integration could not be rolled back."));
  }
  if (state.delivery.localIntegrationRecord) {
    const FoundationLocalIntegrationRecord record = *state.delivery.localIntegrationRecord;
    co_await abandonLocalIntegration(access, record.authorization, rollback.restoreRevision,
                                     record.validation);
  }
  // Comes after git and the backend agree. A throw before this point keeps both the file and the
  // state, so the rollback can be tried again.
  clearPendingLocalIntegration(access.delivery());
  access.delivery().localIntegrationRollback.reset();
  access.delivery().localIntegrationRecord.reset();
  access.delivery().localIntegrationRecordRefused = false;
}

// Tells the backend that main is at the restored revision and the authorization will not be used.
// Both callers check the branch first, since this function does not.
QCoro::Task<void> FoundationRunDelivery::abandonLocalIntegration(
    Run access, RivuLocalIntegrationAuthorization authorization, std::string restoredRevision,
    RivuCandidateValidationRecord validation) {
  const FoundationActiveRunState& state = access.state();
  const RivuLocalIntegrationStep abandoning{
      .currentDefaultBranchRevision = std::move(restoredRevision),
      .idempotencyKey = "abandon-local-integration:" + authorization.authorizationId,
      .validation = std::move(validation)};
  QCoro::Task<void> abandon = access.services().hostGateway->abandonLocalRunIntegration(
      access.identity(), state.claim.lease, authorization, abandoning);
  co_await std::move(abandon);
  // Noted once the call has returned, so the id stands for an abandonment that the backend
  // accepted.
  access.delivery().abandonedLocalIntegrationAuthorizationId = authorization.authorizationId;
}

// Removes the file when both the record and its root are known and clears the memory either way.
// With nothing pending it does no harm and can be called again.
void FoundationRunDelivery::clearPendingLocalIntegration(FoundationRunDeliveryState& delivery) {
  if (delivery.pendingLocalIntegration && delivery.pendingLocalIntegrationRoot) {
    FoundationPendingLocalIntegrationStoreImpl().remove(*delivery.pendingLocalIntegrationRoot,
                                                        *delivery.pendingLocalIntegration);
  }
  delivery.pendingLocalIntegration.reset();
  delivery.pendingLocalIntegrationRoot.reset();
}

// Checks that main holds the merge, publishes it, delivers, saves the receipts and then reports
// completion. The saved record is removed after the backend has answered, so an interruption
// before that can be recovered from disk.
QCoro::Task<void> FoundationRunDelivery::completeLocalIntegration(Run access,
                                                                  std::string integratedRevision,
                                                                  std::string mainLaneRevision,
                                                                  std::string mergeRecordId) {
  const FoundationActiveRunState& state = access.state();
  const RivuCompletedTicketLaneCleanupContext cleanup = completedTicketLaneCleanupContext(access);
  // Refers into the cleanup context, a local of this coroutine, and therefore stays valid across
  // the waits below.
  const RivuRepositoryMaterializationDescriptor& descriptor = cleanup.materializationDescriptor;
  co_await verifyIntegratedMain(descriptor, integratedRevision, mainLaneRevision);
  co_await m_services.publication->publishIntegratedMain(access, descriptor);

  QCoro::Task<std::vector<Value>> delivering = deliver(access, descriptor, mainLaneRevision);
  std::vector<Value> receipts = co_await std::move(delivering);

  // Checked before completion is reported: without the record the receipts could not be saved, and
  // a crash would lose the proof of what was delivered.
  if (!state.delivery.pendingLocalIntegration || !state.delivery.pendingLocalIntegrationRoot) {
    throw PlatformStateError("The delivered integration has no durable journal.");
  }
  // The receipts are on disk before the backend hears of the completion.
  FoundationPendingLocalIntegration delivered = state.delivery.pendingLocalIntegration->copyWith(
      integratedRevision, state.delivery.pendingLocalIntegration->validationStepKeys,
      integratedRevision, mainLaneRevision, Value(receipts));
  // After a crash from here on, the recovery service can finish from the file, as it refuses
  // records without delivered revisions and sends the saved receipts itself.
  FoundationPendingLocalIntegrationStoreImpl().write(*state.delivery.pendingLocalIntegrationRoot,
                                                     delivered);
  access.delivery().pendingLocalIntegration = std::move(delivered);

  // Deliveries can take long and the lease may have been lost meanwhile, so authority is checked
  // once more right before the final report.
  access.assertDeliveryAuthority();
  QCoro::Task<RivuRunTerminalResult> completing = access.services().hostGateway->completeLocalRun(
      access.identity(), state.claim.lease,
      RivuRunCompletion{.completionCleanupContext = cleanup,
                        .deliveryReceipts = std::move(receipts),
                        .integratedRevision = integratedRevision,
                        .mainLaneRevision = mainLaneRevision,
                        .mergeRecordId = mergeRecordId});
  const RivuRunTerminalResult terminal = co_await std::move(completing);
  // If the call above throws, this is not reached, and the record with its receipts stays on disk.
  clearPendingLocalIntegration(access.delivery());
  access.end().markFinished();
  co_await access.clearTicketRuntime();
  // Uses the backend's final answer, so the ticket lane is retired after the run has been
  // completed and not before.
  co_await retireCompletedTicketLane(access, terminal);
}

QCoro::Task<void> FoundationRunDelivery::verifyIntegratedMain(
    RivuRepositoryMaterializationDescriptor descriptor, std::string integratedRevision,
    std::string mainLaneRevision) {
  // The squash just made is the main lane's own commit, which contains itself: git need not say.
  if (integratedRevision == mainLaneRevision) co_return;
  const std::shared_ptr<RivuPlatformCommandRunner> runner =
      m_services.sourceValidation->services().runner;
  QCoro::Task<RivuPlatformCommandResult> checking =
      runner->run(RivuGitCommandBuilder::verifyRevisionAncestor(integratedRevision,
                                                                mainLaneRevision, descriptor));
  const RivuPlatformCommandResult checked = co_await std::move(checking);
  // Exit code 0 is the one accepted answer. A check that could not start, timed out or has no exit
  // code proves nothing and is treated like a negative one.
  if (!checked.exitCode || *checked.exitCode != 0 || checked.startFailure || checked.timedOut) {
    throw PlatformStateError("Current main does not contain this ticket's verified merge.");
  }
}

// Returns the delivery catalog and keeps it in the state after the first read, so the saved intent
// and the later delivery work from the same list even if the repository changes in between.
QCoro::Task<Value> FoundationRunDelivery::configuredDeliveryActions(
    Run access, RivuRepositoryMaterializationDescriptor descriptor) {
  const FoundationActiveRunState& state = access.state();
  // A resumed integration delivers exactly the catalog frozen when it was authorized.
  if (state.delivery.pendingLocalIntegration &&
      state.delivery.pendingLocalIntegration->configuredDeliveryActions) {
    if (!state.delivery.deliveryActions) {
      access.delivery().deliveryActions =
          state.delivery.pendingLocalIntegration->configuredDeliveryActions;
    }
    co_return Value(*state.delivery.deliveryActions);
  }
  if (!state.delivery.deliveryActions) {
    // Reading the committed catalog needs a descriptor with credentials. The cache test above
    // keeps this from being repeated for later calls.
    QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
        access.authenticatedRemoteDescriptor(std::move(descriptor));
    RivuRepositoryMaterializationDescriptor authenticated = co_await std::move(authenticating);
    QCoro::Task<Value> reading =
        FoundationDeliveryActions::readCommittedCatalog(*m_services.orchestrator, authenticated);
    Value catalog = co_await std::move(reading);
    // Tested again because another caller may have filled the cache during the waits. The first
    // stored catalog wins, and both callers return that one.
    if (!state.delivery.deliveryActions) access.delivery().deliveryActions = std::move(catalog);
  }
  co_return Value(*state.delivery.deliveryActions);
}

// Collects ids from the saved record, the last claimed checkpoint, the latest lane checkpoint, the
// worker's outcome and the delivery state. A source may add an id but not remove one, so a
// requirement saved before a restart still holds afterwards.
std::vector<std::string> FoundationRunDelivery::requiredDeliveryActionIds(
    const FoundationActiveRunState& state) {
  std::vector<std::string> ids;
  if (state.delivery.pendingLocalIntegration) {
    ids = unionOfIds(std::move(ids),
                     state.delivery.pendingLocalIntegration->requiredDeliveryActionIds);
  }
  const std::vector<RivuRunCheckpoint>& claimed = state.context.run.checkpoints;
  // back() on an empty vector is undefined, hence the null pointer, which handoffIds() accepts.
  ids = unionOfIds(std::move(ids), handoffIds(claimed.empty() ? nullptr : &claimed.back()));
  ids =
      unionOfIds(std::move(ids),
                 handoffIds(state.lane.latestCheckpoint ? &*state.lane.latestCheckpoint : nullptr));
  if (state.worker.workerOutcome) {
    ids = unionOfIds(std::move(ids), state.worker.workerOutcome->requiredDeliveryActionIds);
  }
  return unionOfIds(std::move(ids), state.delivery.requiredDeliveryActionIds);
}

std::vector<std::string> FoundationRunDelivery::currentDeliveryCapabilities(
    const FoundationActiveRunState& state) {
  // Prefers the run last received with the claim to the one the context started with. A run that
  // names no capabilities gives an empty list.
  const RivuRun& run = state.claim.latestRun ? *state.claim.latestRun : state.context.run;
  return run.requiredHostCapabilities.value_or(std::vector<std::string>{});
}

QCoro::Task<std::vector<Value>> FoundationRunDelivery::deliver(
    Run access, RivuRepositoryMaterializationDescriptor descriptor, std::string revision) {
  const FoundationActiveRunState& state = access.state();
  QCoro::Task<Value> reading = configuredDeliveryActions(access, descriptor);
  Value catalog = co_await std::move(reading);
  // Prefers the lane's latest checkpoint and falls back to the run's last one. The pointer goes
  // into live state, so it is taken after the wait above and its paths are copied before the next;
  // with no checkpoint the list of changed paths is empty.
  const RivuRunCheckpoint* last = state.lane.latestCheckpoint ? &*state.lane.latestCheckpoint
                                  : state.context.run.checkpoints.empty()
                                      ? nullptr
                                      : &state.context.run.checkpoints.back();
  // The callbacks hold the executor weakly, so a delivery still running does not keep a finished
  // run alive.
  const std::weak_ptr<FoundationActiveRunExecutor> weak = access.weak();
  const FoundationSourceValidation::Services& shared = m_services.sourceValidation->services();
  QCoro::Task<std::vector<Value>> running = FoundationDeliveryActions::run(
      FoundationDeliveryActions::Services{.runner = shared.runner,
                                          .authenticator = shared.authenticator},
      FoundationDeliveryRequest{
          .assertAuthority =
              [weak] {
                const std::shared_ptr<FoundationActiveRunExecutor> owner = weak.lock();
                // An executor that is gone counts as lost authority. This throws, whereas the
                // progress callback below just drops its message in the same case.
                if (!owner) throw PlatformStateError("The fenced run lease is no longer valid.");
                owner->assertDeliveryAuthority();
              },
          .cancellation = access.commandCancellation(),
          .capabilities = currentDeliveryCapabilities(state),
          .changedPaths = last ? last->paths : std::vector<std::string>{},
          .configuredActions = std::move(catalog),
          .descriptor = std::move(descriptor),
          .onHostUpdate = access.services().hostUpdateHandler,
          // The announcement holds the run while it saves.
          .onProgress = [weak](std::string message) -> QCoro::Task<void> {
            const std::shared_ptr<FoundationActiveRunExecutor> owner = weak.lock();
            if (!owner) return endedTask();
            // The key is a hash of the message: the same text gives the same key, and different
            // texts are announced separately.
            return owner->liveOutput().announceProgress("delivery-" + sha256Hex(message), message);
          },
          .requiredActionIds = requiredDeliveryActionIds(state),
          .revision = std::move(revision),
          .runId = state.context.run.id});
  co_return co_await std::move(running);
}

}  // namespace trevix
