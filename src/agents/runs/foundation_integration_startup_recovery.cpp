// A run claimed again after this Mac restarted, its lease lapsed or a member stopped it mid
// integration: the run document and the pending record on disk tell how far the earlier
// execution got. A member's control that arrived while a squash was authorized but unrecorded is
// honoured once the managed branch is settled; a merge the backend already recorded is
// published, delivered and completed without repeating implementation or validation.

#include "agents/runs/foundation_run_delivery.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_pending_local_integration_store_impl.h"
#include "agents/runs/foundation_publication_recovery.h"
#include "agents/runs/foundation_publication_source_recovery.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_publication.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/turns/foundation_build_slot.h"
#include "base/async/cancellation.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

// Reported through renewPhase when a claim finds a recorded merge, so the step shown says that
// finished work is being recovered.
constexpr const char* kRecoveringVerifiedMergeStep =
    "Recovering a verified merge in the managed default-branch lane.";
// Sent together with the progress message below when publication recovery starts validating; the
// phase changes to validating at the same moment.
constexpr const char* kValidatingCombinedStep =
    "Validating the completed merge together with newer main changes.";
constexpr const char* kPublicationRecoveryProgress =
    "Main changed while this ticket was being published. Trevix is checking the combined changes "
    "and will retry publication without repeating the implementation.";

// Treats a missing field, an empty one and one holding only spaces alike: all three come back as
// an empty string. The checks below can therefore test `empty()` once and need not ask first
// whether the optional is set.
std::string trimmedField(const std::optional<std::string>& value) {
  return text::trim(value.value_or(""));
}

// Lets a full ref and a short branch name compare equal: "refs/heads/ticket-7" becomes "ticket-7",
// while "ticket-7" is returned unchanged. Only a leading prefix is removed, so the same text
// further inside a name stays.
std::string withoutHeadsPrefix(std::string branch) {
  constexpr std::string_view heads = "refs/heads/";
  if (branch.starts_with(heads)) branch.erase(0, heads.size());
  return branch;
}

// The run's candidate checkpoint as the earlier execution recorded it (id, commit and base).
const RivuRunCheckpoint* candidateCheckpointOf(const RivuRun& run) {
  // An empty id matches nothing, even a checkpoint whose own id is empty, so a run without a
  // recorded candidate yields null. The loop does not stop at a match; if two checkpoints carry
  // the same id, the later one wins. The pointer refers into `run.checkpoints` and is valid only
  // while that vector is left unchanged.
  const std::string id = trimmedField(run.candidateCheckpointId);
  const RivuRunCheckpoint* found = nullptr;
  for (const RivuRunCheckpoint& checkpoint : run.checkpoints) {
    if (!id.empty() && checkpoint.id == id) found = &checkpoint;
  }
  return found;
}

// Retires the publication recovery's lane at `revision`; a lane that could not be retired only
// stays on disk.
decltype(FoundationPublicationRecovery::Request::retireRecoverySource) recoverySourceRetirement(
    FoundationRunHandle access, std::shared_ptr<RivuGitRepositoryOrchestrator> git,
    RivuRepositoryMaterializationDescriptor descriptor, std::string runId, std::string ticketId) {
  // Everything is captured by value because the callback is handed to the recovery and runs later.
  // An unsuccessful result is turned into an exception so that it and a thrown error meet in the
  // same log path. Neither reaches the caller, so a failed retirement cannot fail a publication
  // that has already succeeded.
  return [access, git, descriptor, runId, ticketId](std::string revision) -> QCoro::Task<void> {
    std::exception_ptr failure;
    try {
      QCoro::Task<RivuRepositoryOperationResult> retiring = git->retireTicketLane(
          descriptor, revision,
          FoundationPublicationSourceRecovery::recoveryLane(descriptor, runId, ticketId));
      const RivuRepositoryOperationResult retired = co_await std::move(retiring);
      if (!retired.succeeded()) {
        throw PlatformStateError(
            retired.failureMessage().value_or("The recovery lane was not retired."));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && access.services().log) {
      access.services().log->failure("Trevix Rivu retained publication recovery source " + runId,
                                     failure);
    }
  };
}

}  // namespace

// Returns true when this call has dealt with the control, even if settling failed, and false when
// there is nothing of this kind to settle. The caller can tell a failure only from the log and
// from the execution having been settled.
QCoro::Task<bool> FoundationRunDelivery::reconcilePendingAuthorizedLocalControlIfNeeded(
    Run access, std::shared_ptr<FoundationRunPreparation> preparation) {
  const FoundationActiveRunState& state = access.state();
  const RivuRun& run = state.context.run;
  // The control delivered with the claimed lease takes precedence; the one stored on the run
  // document is used only when the lease carries none.
  const std::optional<RivuRunControlAction> control =
      state.claimedLease.controlRequest ? state.claimedLease.controlRequest : run.controlRequest;
  // The window handled here is narrow: a squash was authorized, but neither a merge record nor a
  // default-branch tip record exists. Once `mergeRecordId` is set, resumeVerifiedMergeIfNeeded
  // takes over, because a recorded merge has to be completed and not rolled back.
  if (!control || trimmedField(run.localIntegrationAuthorizationId).empty() ||
      !trimmedField(run.mergeRecordId).empty() ||
      !trimmedField(run.defaultBranchTipRecordId).empty()) {
    co_return false;
  }
  // The managed branch and the pending record live on the disk of one host, so another machine has
  // nothing to reconcile. This throws before any control flag is changed, which leaves the
  // execution state as it was.
  if (trimmedField(run.localIntegrationHostId) != access.identity().hostId() ||
      state.context.repository.sourceControlProvider != "local") {
    throw PlatformStateError(
        "Only the Mac owning this local integration can reconcile its control.");
  }
  // A control accepted meanwhile waits for this recovery instead of starting its own handling.
  FoundationRunControlState& controls = access.control();
  controls.controlHandlingDeferred = true;
  access.control().controlHandlingActive = true;
  // Ordinary work is stopped and its commands cancelled before the repository is touched, so that
  // nothing else owned by this run works on the branch while it is inspected and perhaps moved
  // back.
  access.requestStop();
  access.cancelOwnedCommands();
  controls.controlAction = *control;
  access.delivery().integrationStageReached = true;

  // Policy: any failure preserves the record and ends the execution without a release or a
  // failure; the record is settled by a later claim.
  std::exception_ptr failure;
  try {
    QCoro::Task<void> settling = settlePendingLocalControl(access, preparation, *control);
    co_await std::move(settling);
  } catch (...) {
    // The failure is kept and not rethrown. The code after it still has to log, settle the
    // execution and reset both control flags, and the method must return true so that the caller
    // does not go on as if no control had been found.
    failure = std::current_exception();
  }
  if (failure) {
    if (const std::shared_ptr<DebugLog>& log = access.services().log) {
      log->failure("Trevix Rivu preserved pending local integration " + run.id, failure);
    }
    access.end().settle();
  }
  access.control().controlHandlingActive = false;
  controls.controlHandlingDeferred = false;
  co_return true;
}

// Decides from the branch tip whether the authorized squash took effect. With recorded base A, a
// tip of A means the branch never moved and only the record needs clearing. A tip of B means
// something was integrated, so the squash is identified, the branch is put back to A, and only
// then is the run cancelled or paused.
QCoro::Task<void> FoundationRunDelivery::settlePendingLocalControl(
    Run access, std::shared_ptr<FoundationRunPreparation> preparation,
    RivuRunControlAction control) {
  const FoundationActiveRunState& state = access.state();
  const FoundationRunContext& context = state.context;
  const RivuRun& run = context.run;
  QCoro::Task<FoundationRepositoryPreparation> resolving =
      preparation->resolveRepositoryPreparation(access);
  const FoundationRepositoryPreparation prepared = co_await std::move(resolving);
  // Rolling back is possible only on a branch this host manages alone; a remote's default branch
  // may already have been read by others.
  if (prepared.remoteConnected) {
    throw PlatformStateError("A remote repository cannot use local recovery.");
  }
  const RivuRepositoryMaterializationDescriptor& descriptor = prepared.descriptor;
  const std::string base = trimmedField(run.localIntegrationBaseRevision);
  const RivuRunCheckpoint* checkpoint = candidateCheckpointOf(run);
  const std::optional<Instant> committedAt =
      parseIso8601(trimmedField(run.localIntegrationCommitTimestampIso8601));
  // All the recorded inputs are required before the repository is materialized, although some are
  // used only if the branch moved. An unparsable timestamp counts as missing. Throwing here keeps
  // the pending record for a later claim.
  if (base.empty() || !checkpoint || text::trim(checkpoint->commitSha).empty() ||
      trimmedField(checkpoint->baseCommitSha).empty() || !committedAt ||
      trimmedField(run.localIntegrationCommitMessage).empty()) {
    throw PlatformStateError("The pending local integration is incomplete.");
  }
  const std::string root = descriptor.applicationSupportRootDirectory();
  // The root is stored along with the record read from it. `read` may find nothing, and that is
  // acceptable as long as the branch still stands at its base; the check after materializing
  // decides.
  access.delivery().pendingLocalIntegrationRoot = root;
  access.delivery().pendingLocalIntegration =
      FoundationPendingLocalIntegrationStoreImpl().read(root, run.organizationId, run.id);

  QCoro::Task<RivuRepositoryOperationResult> materializing =
      m_services.orchestrator->materializeRepository(descriptor);
  const RivuRepositoryOperationResult materialized = co_await std::move(materializing);
  if (!materialized.succeeded() || !materialized.revision()) {
    throw PlatformStateError(materialized.failureMessage().value_or(
        "The managed local repository could not be reconciled."));
  }
  // Equality with the base proves that the squash did not move the branch, so the identification
  // and rollback below are skipped.
  if (*materialized.revision() != base) {
    const std::optional<FoundationPendingLocalIntegration>& record =
        state.delivery.pendingLocalIntegration;
    const std::string authorizationId = trimmedField(run.localIntegrationAuthorizationId);
    // A moved branch alone does not show who moved it. Without a record carrying the same
    // authorization id, rolling back could discard commits from another ticket, so the branch is
    // left as it is and the method throws.
    if (!record || record->authorizationId != authorizationId) {
      throw PlatformStateError(
          "The managed local branch moved without its durable recovery intent.");
    }
    // The same squash again identifies the integrated revision without moving the branch.
    const std::optional<Instant> recordedAt = parseIso8601(record->commitTimestampIso8601);
    // A Git commit id depends on its tree, parents, message and timestamps. That is why the inputs
    // come from the record and not from the current time or tip: a different second would give a
    // different id, and the rollback would then name a commit that is not on the branch.
    QCoro::Task<RivuRepositoryOperationResult> identifying =
        m_services.orchestrator->integrateLocalCandidate(
            LocalIntegrationRequest{.candidateBaseRevision = record->candidateBaseRevision,
                                    .candidateRevision = record->candidateRevision,
                                    .commitMessage = record->commitMessage,
                                    .integrationTime = recordedAt.value_or(*committedAt),
                                    .currentDefaultRevision = record->currentDefaultBranchRevision,
                                    .descriptor = descriptor,
                                    .localIntegrationId = authorizationId});
    const RivuRepositoryOperationResult identified = co_await std::move(identifying);
    if (!identified.succeeded() || !identified.revision()) {
      throw PlatformStateError(identified.failureMessage().value_or(
          "The pending local integration could not be identified."));
    }
    // rollbackUnrecordedLocalIntegration receives only `access`, so the revisions travel through
    // the delivery state and must be set before the call. With base A and identified commit B, it
    // holds B as the integrated revision and A as the one to restore.
    access.delivery().localIntegrationRollback =
        FoundationLocalIntegrationRollback{.descriptor = descriptor,
                                           .integratedRevision = *identified.revision(),
                                           .restoreRevision = base};
    access.delivery().localIntegrationRecordRefused = true;
    co_await rollbackUnrecordedLocalIntegration(access);
  }
  // Restores the candidate as the latest checkpoint, so the member's work stays reachable from
  // this execution although its integration was undone.
  access.lane().latestCheckpoint = *checkpoint;
  // The order matters on both sides. Clearing earlier would lose the record that a later claim
  // needs if the rollback throws. Clearing later would make the paused release fail, because
  // performReleaseLease refuses to run while an intent is held without a recorded integration.
  clearPendingLocalIntegration(access.delivery());
  // Only a cancel ends the run; every other control action is treated as a pause, which gives the
  // lease back and leaves the run resumable.
  if (control == RivuRunControlAction::cancel) {
    co_await access.failRun("cancelled_by_member",
                            "Cancelled after reconciling the managed local branch.", true);
  } else {
    co_await access.releaseLease("Paused after reconciling the managed local branch.",
                                 FoundationRunReleaseOptions{.paused = true});
  }
}

// Picks up a run whose merge the backend has recorded and drives it to completion. It returns
// false without side effects when there is no merge record, and true once finishing has succeeded;
// failures are thrown. Validation of repository and records happens first, and the remaining work
// then runs inside the build slot.
QCoro::Task<bool> FoundationRunDelivery::resumeVerifiedMergeIfNeeded(
    Run access, std::shared_ptr<FoundationRunPreparation> preparation) {
  const FoundationActiveRunState& state = access.state();
  const FoundationRunContext& context = state.context;
  const RivuRun& run = context.run;
  const std::string mergeRecordId = trimmedField(run.mergeRecordId);
  if (mergeRecordId.empty()) co_return false;
  access.delivery().integrationStageReached = true;
  const std::string integrated = trimmedField(run.publicationCommitSha);
  const std::string verified = trimmedField(run.defaultBranchRevision);
  // The integrated commit and the verified default-branch revision are both needed later, the
  // first to check that main contains the merge and the second to complete a remote one. A record
  // lacking either cannot be finished.
  if (integrated.empty() || verified.empty()) {
    throw PlatformStateError("The server merge record is missing its verified revisions.");
  }
  // Either sign is enough to choose the local path: the authority recorded with the revision, or
  // the repository's current provider. The check after preparation then catches a disagreement
  // between this choice and the actual connection.
  const bool local = trimmedField(run.defaultBranchRevisionAuthority) == "local_host_fenced" ||
                     context.repository.sourceControlProvider == "local";
  std::optional<RivuRunCheckpoint> candidate;
  // Set only for remote runs, and the same `local` flag guards the dereference further down. Local
  // runs take their cleanup data from the pending record on disk.
  if (!local) candidate = access.completedTicketLaneCheckpointFromRun();
  co_await access.renewPhase(RivuRunPhase::integrating, kRecoveringVerifiedMergeStep);

  QCoro::Task<FoundationRepositoryPreparation> resolving =
      preparation->resolveRepositoryPreparation(access);
  const FoundationRepositoryPreparation prepared = co_await std::move(resolving);
  // The two flags must be opposites. Local with a connected remote (true, true) and remote without
  // one (false, false) are both refused, since the wrong completion path would otherwise run
  // against this repository.
  if (local == prepared.remoteConnected) {
    throw PlatformStateError("The recorded integration does not match its repository provider.");
  }
  const RivuRepositoryMaterializationDescriptor& descriptor = prepared.descriptor;
  if (local) {
    const std::string root = descriptor.applicationSupportRootDirectory();
    access.delivery().pendingLocalIntegrationRoot = root;
    std::optional<FoundationPendingLocalIntegration> record =
        FoundationPendingLocalIntegrationStoreImpl().read(root, run.organizationId, run.id);
    if (!record)
      throw PlatformStateError("The verified local merge has no durable recovery intent.");
    // The record is validated before it is moved into the delivery state, so a record belonging to
    // another run or host never becomes this execution's pending integration.
    rememberPendingLocalCompletionCleanupContext(access, verified, descriptor, integrated, *record);
    access.delivery().pendingLocalIntegration = std::move(record);
  } else {
    rememberCompletedTicketLaneCleanupContext(access, *candidate, descriptor);
  }

  // Captures copies of the revisions and the descriptor, because the slot may start this only
  // after waiting and the callback must not depend on locals that could have changed.
  std::function<QCoro::Task<void>(FoundationBuildSlot::Token)> finishing =
      [this, access, descriptor, local, integrated, verified,
       mergeRecordId](FoundationBuildSlot::Token) -> QCoro::Task<void> {
    return finishVerifiedMergeInSlot(access, descriptor, local, integrated, verified,
                                     mergeRecordId);
  };
  QCoro::Task<void> holding = m_services.buildSlot->run(
      slotCancellation(access), FoundationBuildSlot::Token(), std::move(finishing));
  co_await std::move(holding);
  co_return true;
}

// Brings the managed main up to date, checks that it contains the merge, and for local
// repositories also publishes it to the attached one. Only then does it prepare the preview and
// complete the run, so completion is never reported for a merge that could not be found on main.
QCoro::Task<void> FoundationRunDelivery::finishVerifiedMergeInSlot(
    Run access, RivuRepositoryMaterializationDescriptor descriptor, bool local,
    std::string integrated, std::string verified, std::string mergeRecordId) {
  std::string mainRevision;
  std::exception_ptr failure;
  try {
    // Only the fetch carries the credential; nothing else keeps it.
    QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
        access.authenticatedRemoteDescriptor(descriptor);
    const RivuRepositoryMaterializationDescriptor fetching = co_await std::move(authenticating);
    QCoro::Task<RivuRepositoryOperationResult> materializing =
        m_services.orchestrator->materializeRepository(fetching);
    const RivuRepositoryOperationResult materialized = co_await std::move(materializing);
    if (!materialized.succeeded() || !materialized.revision()) {
      // A remote run fails with a plain state error. A local run throws a coded exception instead,
      // because its finished repository is kept and the attempt can be repeated when the storage
      // is back.
      if (!local) {
        throw PlatformStateError(materialized.failureMessage().value_or(
            "The managed default-branch lane did not reach the verified tip."));
      }
      throw RivuPlatformFoundationException(
          "attached_main_sync_repository_unavailable",
          materialized.failureMessage().value_or(
              "The completed repository is retained while its storage becomes available."));
    }
    mainRevision = *materialized.revision();
    // Materializing only tells where main is now. Main may have moved on since the merge, so the
    // integrated commit is checked against that tip and not expected to equal it.
    co_await verifyIntegratedMain(descriptor, integrated, mainRevision);
    if (local) {
      QCoro::Task<std::string> publishing =
          recoverLocalPublication(access, descriptor, mainRevision);
      // Recovery may return a newer tip. If main was M1 and combining it with newer changes gives
      // M2, then the gateway, the preview and the completion all use M2, while `integrated` still
      // names the ticket's own commit.
      mainRevision = co_await std::move(publishing);
      if (m_services.tipGateway) {
        QCoro::Task<std::string> reconciling = m_services.tipGateway->reconcile(
            descriptor, mainRevision, access.identity(), access.state().context.project.id);
        co_await std::move(reconciling);
      }
    }
  } catch (const FoundationRunControlHandled&) {
    // This signals that a member's control has already been handled. It must pass through
    // unchanged, because the handler below would turn it into a publication failure for a local
    // run.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!local) std::rethrow_exception(failure);
    // Retried without limit as the attached default branch's recovery; a lost authority wins.
    access.assertDeliveryAuthority();
    throw FoundationRunPublication::attachedMainFailure(
        failure, "attached_main_sync_publication_recovery_pending");
  }
  co_await prepareIntegratedPreview(access, descriptor, mainRevision);
  if (local) {
    // No verified revision is passed here: for local runs
    // rememberPendingLocalCompletionCleanupContext has already required it to equal `integrated`.
    co_await completeLocalIntegration(access, integrated, mainRevision, mergeRecordId);
  } else {
    co_await completeVerifiedMerge(access, verified, mainRevision, integrated, mergeRecordId);
  }
}

// Wires FoundationPublicationRecovery to this run and returns the main revision it settles on. The
// recovery decides when to validate, repair or merge; the callbacks here supply the lease checks,
// the phase updates, the worker turns and the lane cleanup. The callbacks capture the
// `mainRevision` given to this call, so they keep referring to the tip at which recovery began.
QCoro::Task<std::string> FoundationRunDelivery::recoverLocalPublication(
    Run access, RivuRepositoryMaterializationDescriptor descriptor, std::string mainRevision) {
  const FoundationRunContext& context = access.state().context;
  const std::string runId = context.run.id;
  const std::string ticketId = context.ticket.ticket.id;
  const std::shared_ptr<FoundationRunPublication> publication = m_services.publication;
  const std::shared_ptr<RivuGitRepositoryOrchestrator> git = m_services.orchestrator;
  // Shared ownership lets the repair callback and the conflict callback use the same helper and
  // keeps it alive for as long as either callback exists.
  const auto sources = std::make_shared<FoundationPublicationSourceRecovery>(
      git, m_services.sourceValidation->services().runner);
  const std::function<void()> assertAuthority = [access] { access.assertDeliveryAuthority(); };
  // The worker resolves a conflicting merge in the recovery lane on a fresh thread.
  const FoundationPublicationSourceRecovery::ResolveConflicts resolveConflicts =
      [access, publication, descriptor, mainRevision](
          RivuRepositoryLaneDescriptor lane, std::string revision,
          std::vector<std::string> paths) -> QCoro::Task<void> {
    co_await publication->resolvePublicationConflicts(
        access,
        FoundationRunPublication::ConflictTurn{.conflictPaths = std::move(paths),
                                               .incomingRevision = std::move(revision),
                                               .publicationCommitRevision = mainRevision},
        descriptor, std::move(lane));
  };
  // `recovery` is a local object and the awaited work uses it, so this method must await the task
  // before returning and must not hand it on unfinished.
  const FoundationPublicationRecovery recovery(
      FoundationPublicationRecovery::Services{.orchestrator = git,
                                              .sourceValidation = m_services.sourceValidation,
                                              .clock = m_services.clock});
  QCoro::Task<std::string> reconciling = recovery.reconcile(FoundationPublicationRecovery::Request{
      .assertAuthority = assertAuthority,
      .cancellation = access.commandCancellation(),
      .descriptor = descriptor,
      .mainRevision = mainRevision,
      .onValidating = [access]() -> QCoro::Task<void> {
        co_await access.renewPhase(RivuRunPhase::validating, kValidatingCombinedStep);
        co_await access.announceProgress("publication-recovery", kPublicationRecoveryProgress);
      },
      .projectRoot = context.project.pathInRepository,
      .repairSource = [access, publication, sources, assertAuthority, resolveConflicts, descriptor,
                       mainRevision, runId, ticketId](
                          std::string revision, std::string failed) -> QCoro::Task<std::string> {
        co_return co_await sources->repair(FoundationPublicationSourceRecovery::RepairRequest{
            .assertAuthority = assertAuthority,
            .candidateRevision = revision,
            .descriptor = descriptor,
            .identity = access.identity(),
            .mainRevision = mainRevision,
            .repairTurn = [access, publication, descriptor, mainRevision, revision,
                           failed](RivuRepositoryLaneDescriptor lane) -> QCoro::Task<void> {
              co_await publication->resolvePublicationConflicts(
                  access,
                  FoundationRunPublication::ConflictTurn{.conflictPaths = {},
                                                         .incomingRevision = revision,
                                                         .publicationCommitRevision = mainRevision,
                                                         .validationFailure = failed},
                  descriptor, std::move(lane));
            },
            .resolveConflicts = resolveConflicts,
            .runId = runId,
            .ticketId = ticketId});
      },
      .resolveConflictingTip = [access, sources, assertAuthority, resolveConflicts, descriptor,
                                mainRevision, runId,
                                ticketId](std::string tip) -> QCoro::Task<std::string> {
        co_return co_await sources->reconcile(FoundationPublicationSourceRecovery::ReconcileRequest{
            .assertAuthority = assertAuthority,
            .descriptor = descriptor,
            .identity = access.identity(),
            .incomingRevision = std::move(tip),
            .mainRevision = mainRevision,
            .resolveConflicts = resolveConflicts,
            .runId = runId,
            .ticketId = ticketId});
      },
      .retireRecoverySource = recoverySourceRetirement(access, git, descriptor, runId, ticketId),
      .runId = runId});
  co_return co_await std::move(reconciling);
}

// Accepts the cleanup context stored on disk only if it belongs to exactly this run, host, session
// and merge. It changes the delivery state in its last statement, so a thrown mismatch leaves
// nothing half set.
void FoundationRunDelivery::rememberPendingLocalCompletionCleanupContext(
    const Run& access, const std::string& defaultBranchRevision,
    const RivuRepositoryMaterializationDescriptor& descriptor,
    const std::string& publicationRevision, const FoundationPendingLocalIntegration& record) const {
  const FoundationActiveRunState& state = access.state();
  const FoundationRunContext& context = state.context;
  const RivuRun& run = context.run;
  const std::string hostId = access.identity().hostId();
  const std::vector<RivuRunCheckpoint>& checkpoints = run.checkpoints;
  // The newest checkpoint is used here and not the one found by candidate id; a run without
  // checkpoints gives null and fails the match.
  const RivuRunCheckpoint* last = checkpoints.empty() ? nullptr : &checkpoints.back();
  const std::string checkpointId = trimmedField(run.candidateCheckpointId);
  const std::string candidateRevision = trimmedField(run.candidateRevision);
  const std::optional<RivuCompletedTicketLaneCleanupContext>& cleanup =
      record.completionCleanupContext;
  // A blank candidate id or revision on the run is accepted, because the record's own value is
  // then compared with itself. A filled one must agree: "c2" on the run against "c1" in the record
  // fails. The order also protects the pointers: `last` and `cleanup` are tested before they are
  // dereferenced, so a missing one ends the expression as false.
  const bool matches =
      record.organizationId == run.organizationId && record.projectId == context.project.id &&
      record.repositoryId == context.repository.id && record.runId == run.id &&
      record.ticketId == context.ticket.ticket.id && record.hostId == hostId &&
      trimmedField(run.localIntegrationHostId) == hostId && state.claim.lease.hostId == hostId &&
      state.claim.lease.sessionId == access.identity().sessionId() &&
      record.authorizationId == trimmedField(run.localIntegrationAuthorizationId) &&
      record.integratedRevision == publicationRevision &&
      publicationRevision == defaultBranchRevision &&
      (checkpointId.empty() ? record.checkpointId : checkpointId) == record.checkpointId &&
      (candidateRevision.empty() ? record.candidateRevision : candidateRevision) ==
          record.candidateRevision &&
      last && last->commitSha == record.candidateRevision &&
      last->baseCommitSha == record.candidateBaseRevision && cleanup && cleanup->isValid() &&
      withoutHeadsPrefix(cleanup->candidateBranch) == withoutHeadsPrefix(last->branch) &&
      cleanup->candidateRevision == record.candidateRevision &&
      cleanup->organizationId == record.organizationId && cleanup->projectId == record.projectId &&
      cleanup->repositoryId == record.repositoryId && cleanup->ticketId == record.ticketId &&
      cleanup->runId == record.runId && cleanup->sourceControlProvider == "local" &&
      record.matchesRecoveryWorkspace(descriptor);
  if (!matches) {
    throw PlatformStateError(
        "The verified local merge does not match its durable recovery intent.");
  }
  // Remembering the same context twice is harmless, so a repeated call passes. A different one
  // throws, because replacing it would point cleanup at another lane. The serialized maps are
  // compared so that every field they contain counts.
  if (state.delivery.completedLaneCleanupContext &&
      state.delivery.completedLaneCleanupContext->toMap().dump() != cleanup->toMap().dump()) {
    throw PlatformStateError("Trevix Rivu will not replace the exact ticket cleanup context.");
  }
  access.delivery().completedLaneCleanupContext = *cleanup;
}

}  // namespace trevix
