/*
 * Takes a checkpointed ticket candidate through repeated passes until it is delivered, released or
 * failed, or the run stops. A pass applies pending user direction, imports committed attached
 * main, merges the fetched default revision, then either has the worker resolve conflicts or
 * validates and integrates the result. Steps share one Pass record and the run's state. Each step
 * that changes the lane ends in a new checkpoint, and the pass usually starts over from there,
 * because the default branch or the user's direction may have moved meanwhile. Worker turns for
 * conflicts and repairs are bounded by kAttemptLimit, and errors no step handles leave through the
 * coroutine as exceptions.
 */
#include "agents/runs/foundation_run_reconciliation.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_remote_lane_handoff.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_delivery.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runs/foundation_worker_turns.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "models/rivu_run_handoff.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

// This failure code is not treated as a failure: it reports a resolved merge in the lane that no
// checkpoint holds yet. Both reconcile paths record the checkpoint and then reconcile again.
constexpr const char* kCheckpointRequired = "ticket_reconciliation_checkpoint_required";
constexpr const char* kRecoveredMerge =
    "Recovered the resolved merge from the retained ticket lane.";
// The next action for checkpoints made before the integration stage is reached, so that a resumed
// run goes back to implementing rather than to integrating.
constexpr const char* kContinueImplementing =
    "Continue implementing the accepted ticket requirements.";

// The ticket's code trimmed, or its id when the code is blank.
std::string ticketCodeOf(const FoundationRunContext& context) {
  const std::string code = text::trim(context.ticket.code);
  return code.empty() ? context.ticket.ticket.id : code;
}

// The turn's text (or `fallback`) packed with the last work transcript.
std::string packedSummary(const FoundationActiveRunState& state,
                          const FoundationAgentTurnResult& turn, std::string_view fallback) {
  const std::string text = text::trim(turn.text);
  // A missing transcript is packed as empty text, so a summary is produced even when no work turn
  // has left one.
  return RivuRunHandoff::encodeWorkerSummary(text.empty() ? fallback : text,
                                             state.worker.lastWorkTranscript.value_or(""));
}

// Needs both a completed turn and a ready outcome. A turn that completes without a ready outcome
// is therefore not success, and failNotReady reports it under its own code.
bool endedReady(const FoundationActiveRunState& state, const FoundationAgentTurnResult& turn) {
  return turn.status == "completed" && state.worker.workerOutcome &&
         state.worker.workerOutcome->isReady();
}

// A rejected candidate the worker may repair: its source or the host's tools failed its checks.
std::optional<std::string> repairableRejection(const std::exception_ptr& error) {
  // Rethrowing is how the type behind an exception_ptr is read. Other codes and other exception
  // types end as nullopt; nothing is lost by that, since the caller still holds the pointer and
  // rethrows it.
  try {
    std::rethrow_exception(error);
  } catch (const RivuPlatformFoundationException& rejected) {
    if (rejected.code() == "candidate_source_invalid" ||
        rejected.code() == "host_toolchain_unavailable") {
      return rejected.message();
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Tells a stop that is unwinding the run from a provider failure, so that a retry loop does not
// count the stop as a failed attempt and carry on.
bool isRunControl(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FoundationRunControlHandled&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

FoundationRunReconciliation::FoundationRunReconciliation(Services services)
    : m_services(std::move(services)) {}

// Rebuilds the number of repairs already spent from stored checkpoints, so a resumed run does not
// get a fresh allowance. Checkpoints older than the latest queueing are left out: for a run queued
// at 10:00 with repair checkpoints at 09:50, 10:05 and 10:20, the result is 2. Without a queue
// time all matching ones count.
int FoundationRunReconciliation::repairCheckpointCount(const RivuRun& run) {
  return static_cast<int>(std::count_if(
      run.checkpoints.begin(), run.checkpoints.end(), [&run](const RivuRunCheckpoint& checkpoint) {
        const std::shared_ptr<const RivuRunHandoff>& handoff = checkpoint.handoff;
        // Both marks must match. repairCandidate writes them together before its worker turn;
        // changing either constant would make repairs stored under the old text drop out of the
        // count.
        if (!handoff || handoff->nextAction != kRepairNextAction ||
            !handoff->summary.starts_with(kRepairSummaryPrefix)) {
          return false;
        }
        // Texts of both widths ("…00.000Z" and "…00.000100Z") name instants: compare those.
        return !run.queuedAtIso8601 ||
               compareIso8601Times(checkpoint.createdAtIso8601, *run.queuedAtIso8601) >= 0;
      }));
}

// The one route by which this class records checkpoints. The next action and summary given here
// are what a later run reads back, including repairCheckpointCount, so callers must choose them
// for resuming and not just for display.
QCoro::Task<RivuRunCheckpoint> FoundationRunReconciliation::checkpoint(
    Run access, std::string nextAction, std::string summary,
    std::vector<std::string> resolvedConflictPaths) {
  QCoro::Task<RivuRunCheckpoint> checkpointing = m_services.checkpoints->checkpoint(
      access,
      FoundationRunCheckpoints::Request{.nextAction = std::move(nextAction),
                                        .summary = std::move(summary),
                                        .resolvedConflictPaths = std::move(resolvedConflictPaths)});
  co_return co_await std::move(checkpointing);
}

// True means the run was released and the caller must end its work. Call it after the checkpoint
// is made, since the limitation is judged from that checkpoint and the work is then already kept.
QCoro::Task<bool> FoundationRunReconciliation::releasedForLimitation(
    Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared) {
  const std::optional<std::string> limitation =
      FoundationRunCheckpoints::limitationAfterCheckpoint(access.state(), checkpoint, prepared);
  if (!limitation) co_return false;
  co_await m_services.release(access, *limitation);
  co_return true;
}

// Picks the failure from the last turn. If that turn completed, the worker itself was not ready,
// and the given code and fallback are ignored; otherwise the given code is used with the turn's
// own error, or the fallback when it has none.
QCoro::Task<void> FoundationRunReconciliation::failNotReady(FoundationRunHandle access,
                                                            std::string code,
                                                            std::string fallback) {
  const std::optional<FoundationAgentTurnResult>& turn = access.state().worker.lastTurnResult;
  if (turn && turn->status == "completed") {
    co_await access.failRun("worker_outcome_not_ready",
                            FoundationWorkerTurns::workerReadinessFailure(access.state()));
    co_return;
  }
  co_await access.failRun(std::move(code), turn && turn->error ? *turn->error : fallback);
}

// One candidate's way through the loop: its latest checkpoint and lane, and the repairs and
// conflict resolutions spent on it.
struct FoundationRunReconciliation::Pass {
  RivuRunCheckpoint current;
  FoundationPreparedRun prepared;
  // Seeded from the run's stored checkpoints, so it carries over when the run is resumed.
  int repairs = 0;
  // Starts at zero on each call to reconcileAndIntegrate and is not reset between passes, so
  // conflicts from different default revisions draw on the same allowance.
  int resolutions = 0;
  // This pass's import of attached main, when it left the lane clean at the current checkpoint.
  std::optional<RivuTicketBranchReconciliation> imported;
};

QCoro::Task<void> FoundationRunReconciliation::reconcileAndIntegrate(
    Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared) {
  const FoundationActiveRunState& state = access.state();
  // Set before any step runs, because reconcileAttachedSource reads it to choose its next action:
  // from here on its checkpoints point to integration instead of further implementing.
  access.delivery().integrationStageReached = true;
  Pass pass{.current = std::move(checkpoint),
            .prepared = std::move(prepared),
            .repairs = repairCheckpointCount(state.claim.latestRun.value_or(state.context.run)),
            .resolutions = 0};
  // Policy: each pass goes on until a step ends the run's work here or starts the next pass.
  while (true) {
    if (co_await beginPass(access, pass) == Step::done) co_return;
    Step step = co_await applySteering(access, pass);
    // New work from steering restarts the pass, so instructions that arrived during those turns
    // are also applied before anything is merged.
    if (step == Step::again) continue;
    if (step == Step::done) co_return;
    // An import from an earlier pass says nothing about the lane now; keeping it could make
    // mergeDefaultRevision skip a merge that is needed.
    pass.imported.reset();
    QCoro::Task<std::optional<RivuRunCheckpoint>> importing =
        reconcileAttachedSource(access, pass.prepared, &pass.imported);
    const std::optional<RivuRunCheckpoint> imported = co_await std::move(importing);
    if (state.isFinishedOrStopping()) co_return;
    if (imported) pass.current = *imported;
    // The import is a usable shortcut just while the lane stands at the checkpoint this pass
    // delivers. For any other revision it is dropped, and the full reconciliation runs.
    if (pass.imported && pass.imported->laneRevision() != pass.current.commitSha) {
      pass.imported.reset();
    }

    const std::optional<RivuTicketBranchReconciliation> merged =
        co_await mergeDefaultRevision(access, pass);
    // No result means a recovered merge was just checkpointed, so the pass starts over from that
    // checkpoint.
    if (!merged) continue;
    step = merged->requiresWorkerResolution() ? co_await resolveConflicts(access, pass, *merged)
                                              : co_await deliverCandidate(access, pass, *merged);
    if (step == Step::done) co_return;
  }
}

AttachedDefaultRequest FoundationRunReconciliation::attachedMainImport(
    const FoundationRunContext& context, const FoundationPreparedRun& prepared) {
  return AttachedDefaultRequest{
      .mergeCommitMessage =
          "Trevix Rivu: reconcile committed attached main for " + context.ticket.code,
      .attachedImportManagedDefault = prepared.baseRevision,
      .descriptor = prepared.descriptor,
      .lane = prepared.ticketLane};
}

QCoro::Task<FoundationRunReconciliation::Step> FoundationRunReconciliation::beginPass(Run access,
                                                                                      Pass& pass) {
  const FoundationActiveRunState& state = access.state();
  if (state.isFinishedOrStopping()) {
    // Waits for the stop to settle, so that the caller does not return while the run is still
    // being wound up.
    if (state.stopRequested() && !state.end.settled().isDone()) co_await state.end.settled();
    co_return Step::done;
  }
  // Chooses just the phase shown to the user; applySteering does the steering itself straight
  // afterwards.
  if (FoundationWorkerTurns::pendingSteeringInstruction(state)) {
    co_await access.renewPhase(RivuRunPhase::working,
                               "The selected coding provider is applying the latest ticket "
                               "direction.");
  } else {
    co_await access.renewPhase(RivuRunPhase::integrating,
                               "Reconciling the ticket branch with the latest default "
                               "revision.");
  }
  // The lane may have been retired since the last pass. The prepared run is replaced by the
  // returned one, and the later steps must use that instead of an earlier copy.
  QCoro::Task<FoundationPreparedRun> rebuilding =
      m_services.handoff->rematerializeRetiredRemoteTicketLane(access, pass.current, pass.prepared);
  pass.prepared = co_await std::move(rebuilding);
  co_return Step::next;
}

QCoro::Task<FoundationRunReconciliation::Step> FoundationRunReconciliation::applySteering(
    Run access, Pass& pass) {
  // A member's newer instruction goes first.
  const FoundationActiveRunState& state = access.state();
  QCoro::Task<std::optional<RivuRunCheckpoint>> steering =
      m_services.workerTurns->implementSourceTurns(access, false, pass.prepared);
  const std::optional<RivuRunCheckpoint> steered = co_await std::move(steering);
  if (state.isFinished()) co_return Step::done;
  if (state.stopRequested()) {
    if (!state.end.settled().isDone()) co_await state.end.settled();
    co_return Step::done;
  }
  // No checkpoint means no source turn produced new work, so the pass goes on with the candidate
  // it has.
  if (!steered) co_return Step::next;
  if (co_await releasedForLimitation(access, *steered, pass.prepared)) co_return Step::done;
  pass.current = *steered;
  co_return Step::again;
}

// Fetches the default branch and merges it into the ticket lane. The result may still hold
// conflicts for the worker; nullopt means that the current checkpoint was replaced and the pass
// must restart.
QCoro::Task<std::optional<RivuTicketBranchReconciliation>>
FoundationRunReconciliation::mergeDefaultRevision(Run access, Pass& pass) {
  const RivuGitRepositoryOrchestrator& git = *m_services.orchestrator;
  // A separate copy, so the authenticated descriptor serves the fetch alone and does not enter
  // pass.prepared, which is stored in the run's lane state below.
  RivuRepositoryMaterializationDescriptor fetchFrom = pass.prepared.descriptor;
  if (pass.prepared.remoteConnected) {
    QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
        access.authenticatedRemoteDescriptor(pass.prepared.descriptor);
    fetchFrom = co_await std::move(authenticating);
  }
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      git.refreshObjectStore(std::move(fetchFrom));
  const RivuRepositoryOperationResult fetched = co_await std::move(refreshing);
  const bool commandFailed =
      std::any_of(fetched.commandResults().begin(), fetched.commandResults().end(),
                  [](const RivuPlatformCommandResult& result) { return !result.succeeded(); });
  // A fetch counts only if it reports no failure code, each of its commands succeeded and it names
  // a revision. Merging after less could integrate against an outdated default branch.
  if (fetched.failureCode() || commandFailed || !fetched.revision()) {
    throw PlatformStateError(fetched.failureMessage().value_or(
        "Trevix Rivu could not resolve the latest default revision."));
  }
  std::optional<RivuTicketBranchReconciliation> reconciled;
  if (pass.imported && pass.imported->defaultRevision() == *fetched.revision()) {
    // The import a moment ago merged this very revision into the lane, which it found clean and
    // left at the current checkpoint; the run's lease keeps every other writer out of the lane.
    // Reconciling again would read the whole lane to say "already contained".
    reconciled = RivuTicketBranchReconciliation(
        {.defaultRevision = *fetched.revision(), .laneRevision = pass.imported->laneRevision()});
  } else {
    QCoro::Task<RivuTicketBranchReconciliation> merging =
        git.reconcileTicketBranch(ReconciliationRequest{
            .message = ticketCodeOf(access.context()) + ": integrate latest default branch",
            .defaultRevision = *fetched.revision(),
            .descriptor = pass.prepared.descriptor,
            .lane = pass.prepared.ticketLane});
    reconciled = co_await std::move(merging);
  }
  const RivuTicketBranchReconciliation merged = std::move(*reconciled);
  if (merged.failureCode() == kCheckpointRequired) {
    pass.current = co_await this->checkpoint(access, kRemoteIntegration, kRecoveredMerge);
    co_return std::nullopt;
  }
  if (merged.failureCode()) {
    throw PlatformStateError(
        merged.failureMessage().value_or("Trevix Rivu could not reconcile the ticket branch."));
  }
  // Moved forward even when conflicts remain, so the worker turn and the checkpoints that follow
  // are based on the revision being merged. The shared lane state gets the same value.
  pass.prepared.baseRevision = merged.defaultRevision();
  access.lane().preparedRun = pass.prepared;
  co_return merged;
}

// Gives the worker one turn on the conflicts. Success and a failure within the limit both return
// Step::again, so the next pass merges afresh. With a limit of 3, for example, failed turns 1 and
// 2 lead to another pass and the third fails the run.
QCoro::Task<FoundationRunReconciliation::Step> FoundationRunReconciliation::resolveConflicts(
    Run access, Pass& pass, RivuTicketBranchReconciliation merged) {
  const FoundationActiveRunState& state = access.state();
  FoundationWorkerTurns& turns = *m_services.workerTurns;
  ++pass.resolutions;
  co_await access.renewPhase(RivuRunPhase::changesRequested,
                             "The Worker is resolving conflicts inside the ticket "
                             "worktree.");
  co_await turns.ensureAgentThread(access, pass.prepared);
  std::optional<FoundationAgentTurnResult> turn;
  std::exception_ptr turnFailure;
  try {
    QCoro::Task<FoundationAgentTurnResult> resolving =
        turns.runWorkerTurn(access, pass.prepared,
                            FoundationRunText::conflictResolutionPrompt(
                                state.context, merged.conflictPaths(), merged.defaultRevision()));
    turn = co_await std::move(resolving);
  } catch (...) {
    // Kept for after the handler, because C++ does not allow co_await inside a catch block and the
    // failure path has to await failRun.
    turnFailure = std::current_exception();
  }
  if (turnFailure) {
    // A stop must go on unwinding; counted as a provider failure, it would start another pass on a
    // run that is ending.
    if (isRunControl(turnFailure)) std::rethrow_exception(turnFailure);
    if (pass.resolutions < kAttemptLimit) co_return Step::again;
    co_await access.failRun(
        "conflict_resolution_provider_failed",
        FoundationRunFailure::bounded(FoundationRunFailure::readable(turnFailure)));
    co_return Step::done;
  }
  if (endedReady(state, *turn)) {
    access.worker().workerSummary =
        packedSummary(state, *turn, "The Worker resolved the default-branch conflicts.");
    pass.current = co_await this->checkpoint(access, kIntegrateSameBranch,
                                             state.worker.workerSummary, merged.conflictPaths());
    if (co_await releasedForLimitation(access, pass.current, pass.prepared)) co_return Step::done;
    // Reconciled once more before it is validated: main may have moved meanwhile.
    co_return Step::again;
  }
  if (pass.resolutions < kAttemptLimit) co_return Step::again;
  co_await failNotReady(access, "conflict_resolution_provider_failed",
                        "The coding provider could not resolve the ticket-branch conflicts.");
  co_return Step::done;
}

QCoro::Task<FoundationRunReconciliation::Step> FoundationRunReconciliation::deliverCandidate(
    Run access, Pass& pass, RivuTicketBranchReconciliation merged) {
  const FoundationActiveRunState& state = access.state();
  // Both revisions must match. If the lane is still at the checkpoint's commit but the checkpoint
  // names an older base, a new one is made, so that validation sees the base the candidate really
  // contains.
  const bool unchanged = pass.current.commitSha == merged.laneRevision() &&
                         pass.current.baseCommitSha == merged.defaultRevision();
  if (!unchanged) {
    // Takes the worker's summary first, then the one in the current handoff. The standard sentence
    // is used just when there is no handoff; a handoff with a blank summary leaves the summary
    // empty.
    std::string summary = state.worker.workerSummary;
    if (summary.empty() && pass.current.handoff) {
      summary = text::trim(pass.current.handoff->summary);
    }
    if (summary.empty() && !pass.current.handoff) {
      summary = "Integrated the latest default revision into the ticket branch.";
    }
    pass.current = co_await this->checkpoint(access, kIntegrateSameBranch, summary);
    if (co_await releasedForLimitation(access, pass.current, pass.prepared)) co_return Step::done;
  }
  std::exception_ptr rejected;
  bool delivered = false;
  try {
    QCoro::Task<bool> delivering =
        m_services.delivery->validateAndIntegrate(access, pass.current, pass.prepared);
    delivered = co_await std::move(delivering);
  } catch (...) {
    rejected = std::current_exception();
  }
  // Not delivered without an error means the candidate needs another pass.
  if (!rejected) co_return delivered ? Step::done : Step::again;
  // Repair of a rejected candidate, while nothing was integrated yet.
  const std::optional<std::string> repairable = repairableRejection(rejected);
  // Repair is allowed just while validating or previewing, with no integration result, record or
  // pending integration. Past that point, changing the candidate would part it from what was
  // integrated, so the original error is rethrown, as it is once the repairs are used up.
  if (!repairable || state.delivery.integrationResult || state.delivery.localIntegrationRecord ||
      state.delivery.pendingLocalIntegration || state.delivery.localIntegrationRecorded ||
      (state.claim.phase != RivuRunPhase::validating &&
       state.claim.phase != RivuRunPhase::previewing) ||
      pass.repairs >= kAttemptLimit) {
    std::rethrow_exception(rejected);
  }
  co_return co_await repairCandidate(access, pass, *repairable);
}

QCoro::Task<FoundationRunReconciliation::Step> FoundationRunReconciliation::repairCandidate(
    Run access, Pass& pass, std::string repairable) {
  const FoundationActiveRunState& state = access.state();
  FoundationWorkerTurns& turns = *m_services.workerTurns;
  access.assertDeliveryAuthority();
  // Written before the worker's turn, so the attempt is counted even if the process ends during
  // it. The returned checkpoint is not taken as pass.current, because it records a rejected
  // candidate.
  co_await this->checkpoint(access, kRepairNextAction,
                            std::string(kRepairSummaryPrefix) + " " + repairable);
  const int attempt = ++pass.repairs;
  // The 3 is literal text and does not follow kAttemptLimit.
  co_await access.renewPhase(RivuRunPhase::working,
                             "Repairing the candidate after its checks failed (attempt " +
                                 std::to_string(attempt) + " of 3).");
  co_await turns.ensureAgentThread(access, pass.prepared);
  QCoro::Task<FoundationAgentTurnResult> repairing =
      turns.runWorkerTurn(access, pass.prepared,
                          FoundationRunText::integrationRecoveryPrompt(state.context, repairable));
  // An exception from this turn is not caught here: it ends the loop, whereas resolveConflicts
  // retries provider failures.
  const FoundationAgentTurnResult turn = co_await std::move(repairing);
  if (state.isFinishedOrStopping()) co_return Step::done;
  if (endedReady(state, turn)) {
    access.worker().workerSummary =
        packedSummary(state, turn, "The Worker repaired the candidate validation failure.");
    // The repaired candidate becomes current and goes through a whole new pass, so it is merged
    // with the latest default branch and validated again before delivery.
    pass.current = co_await this->checkpoint(
        access, pass.prepared.remoteConnected ? kRemoteIntegration : kLocalIntegration,
        state.worker.workerSummary);
    co_return Step::again;
  }
  // Keeps what the worker did manage, with its transcript, under the repair action before the run
  // is failed.
  co_await this->checkpoint(
      access, kRepairNextAction,
      packedSummary(state, turn, "The Worker could not finish the validation repair."));
  co_await failNotReady(access, "candidate_source_repair_failed",
                        "The Worker did not report the candidate repair ready.");
  co_return Step::done;
}

// Imports committed attached main into the lane, repeating until it is clean. Returns the last
// checkpoint made here, or nullopt if none was needed. For example, pass 1 finds conflicts and the
// resolved lane is checkpointed; pass 2 finds the lane clean at that commit, fills settled and
// returns the checkpoint.
QCoro::Task<std::optional<RivuRunCheckpoint>> FoundationRunReconciliation::reconcileAttachedSource(
    Run access, FoundationPreparedRun prepared,
    std::optional<RivuTicketBranchReconciliation>* settled) {
  if (!prepared.descriptor.usesLocalDefaultBranch()) co_return std::nullopt;
  const FoundationActiveRunState& state = access.state();
  FoundationWorkerTurns& turns = *m_services.workerTurns;
  const std::string nextAction =
      state.delivery.integrationStageReached ? kIntegrateSameBranch : kContinueImplementing;
  std::optional<RivuRunCheckpoint> result;
  for (int pass = 1; pass <= kAttemptLimit; ++pass) {
    // Checked on each pass, since a long worker turn may have run since the last check.
    access.assertDeliveryAuthority();
    QCoro::Task<RivuTicketBranchReconciliation> importing =
        m_services.orchestrator->reconcileAttachedDefault(
            attachedMainImport(state.context, prepared));
    const RivuTicketBranchReconciliation imported = co_await std::move(importing);
    if (imported.failureCode() == kCheckpointRequired) {
      result = co_await checkpoint(
          access,
          state.delivery.integrationStageReached ? kRemoteIntegration : kContinueImplementing,
          kRecoveredMerge);
      continue;
    }
    if (imported.failureCode()) {
      throw PlatformStateError(imported.failureMessage().value_or(
          "Trevix Rivu could not import committed changes from attached main."));
    }
    if (!imported.requiresWorkerResolution()) {
      if (state.lane.latestCheckpoint &&
          imported.laneRevision() == state.lane.latestCheckpoint->commitSha) {
        // Filled just here, where the lane is clean and already at the latest checkpoint. The
        // caller relies on that to skip a second reconciliation.
        if (settled) *settled = imported;
        co_return result;
      }
      // The import moved the lane, so the new commit is checkpointed. Settled stays unset, and the
      // caller reconciles in full.
      co_return co_await checkpoint(access, nextAction,
                                    "Reconciled committed attached main inside this ticket lane.");
    }
    co_await access.renewPhase(RivuRunPhase::changesRequested,
                               "Reconciling newer committed main changes inside the ticket "
                               "worktree.");
    co_await access.announceProgress(
        "attached-main-conflicts",
        "Trevix compared this ticket with newer committed main changes and found overlapping "
        "edits. The Worker is reconciling the reported paths before candidate validation.");
    co_await turns.ensureAgentThread(access, prepared);
    QCoro::Task<FoundationAgentTurnResult> resolving = turns.runWorkerTurn(
        access, prepared,
        FoundationRunText::conflictResolutionPrompt(state.context, imported.conflictPaths(),
                                                    imported.defaultRevision()));
    const FoundationAgentTurnResult turn = co_await std::move(resolving);
    // Checked before the outcome is read, so a stopping run gets no further checkpoint. The caller
    // has to look at the run's state before it reads nullopt as "nothing to import".
    if (state.isFinishedOrStopping()) co_return std::nullopt;
    if (endedReady(state, turn)) {
      access.worker().workerSummary =
          packedSummary(state, turn, "Reconciled the ticket with committed attached main.");
      result = co_await checkpoint(access, nextAction, state.worker.workerSummary,
                                   imported.conflictPaths());
      continue;
    }
    // An unready turn on an earlier pass falls through and the import is tried again; the last
    // pass reports why the worker did not finish.
    if (pass == kAttemptLimit) {
      throw PlatformStateError(
          turn.status == "completed"
              ? FoundationWorkerTurns::workerReadinessFailure(access.state())
              : turn.error.value_or("The coding provider could not reconcile committed main "
                                    "changes."));
    }
  }
  // Reached when the last allowed pass ended in a checkpoint. No further import has confirmed that
  // lane, so settled is left unset.
  co_return result;
}

}  // namespace trevix
