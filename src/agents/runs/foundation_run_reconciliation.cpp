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

constexpr const char* kCheckpointRequired = "ticket_reconciliation_checkpoint_required";
constexpr const char* kRecoveredMerge =
    "Recovered the resolved merge from the retained ticket lane.";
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
  return RivuRunHandoff::encodeWorkerSummary(text.empty() ? fallback : text,
                                             state.lastWorkTranscript.value_or(""));
}

bool endedReady(const FoundationActiveRunState& state, const FoundationAgentTurnResult& turn) {
  return turn.status == "completed" && state.workerOutcome && state.workerOutcome->isReady();
}

// A rejected candidate the worker may repair: its source or the host's tools failed its checks.
std::optional<std::string> repairableRejection(const std::exception_ptr& error) {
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

int FoundationRunReconciliation::repairCheckpointCount(const RivuRun& run) {
  return static_cast<int>(std::count_if(
      run.checkpoints.begin(), run.checkpoints.end(), [&run](const RivuRunCheckpoint& checkpoint) {
        const std::shared_ptr<const RivuRunHandoff>& handoff = checkpoint.handoff;
        if (!handoff || handoff->nextAction != kRepairNextAction ||
            !handoff->summary.starts_with(kRepairSummaryPrefix)) {
          return false;
        }
        // Texts of both widths ("…00.000Z" and "…00.000100Z") name instants: compare those.
        return !run.queuedAtIso8601 ||
               compareIso8601Times(checkpoint.createdAtIso8601, *run.queuedAtIso8601) >= 0;
      }));
}

QCoro::Task<RivuRunCheckpoint> FoundationRunReconciliation::checkpoint(
    std::shared_ptr<FoundationActiveRunExecutor> executor, std::string nextAction,
    std::string summary, std::vector<std::string> resolvedConflictPaths) {
  QCoro::Task<RivuRunCheckpoint> checkpointing = m_services.checkpoints->checkpoint(
      executor,
      FoundationRunCheckpoints::Request{.nextAction = std::move(nextAction),
                                        .summary = std::move(summary),
                                        .resolvedConflictPaths = std::move(resolvedConflictPaths)});
  co_return co_await std::move(checkpointing);
}

QCoro::Task<bool> FoundationRunReconciliation::releasedForLimitation(
    std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint,
    FoundationPreparedRun prepared) {
  const std::optional<std::string> limitation =
      FoundationRunCheckpoints::limitationAfterCheckpoint(executor->state(), checkpoint, prepared);
  if (!limitation) co_return false;
  co_await m_services.release(executor, *limitation);
  co_return true;
}

QCoro::Task<void> FoundationRunReconciliation::failNotReady(
    std::shared_ptr<FoundationActiveRunExecutor> executor, std::string code, std::string fallback) {
  const std::optional<FoundationAgentTurnResult>& turn = executor->state().lastTurnResult;
  if (turn && turn->status == "completed") {
    co_await executor->failRun("worker_outcome_not_ready",
                               FoundationWorkerTurns::workerReadinessFailure(*executor));
    co_return;
  }
  co_await executor->failRun(std::move(code), turn && turn->error ? *turn->error : fallback);
}

QCoro::Task<void> FoundationRunReconciliation::reconcileAndIntegrate(
    std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint,
    FoundationPreparedRun prepared) {
  FoundationActiveRunState& state = executor->state();
  const RivuGitRepositoryOrchestrator& git = *m_services.orchestrator;
  FoundationWorkerTurns& turns = *m_services.workerTurns;
  state.integrationStageReached = true;
  int repairs = repairCheckpointCount(state.latestRun.value_or(state.context.run));
  int resolutions = 0;
  RivuRunCheckpoint current = std::move(checkpoint);
  while (true) {
    if (state.isFinishedOrStopping()) {
      if (state.isStopping() && !state.settled().isDone()) co_await state.settled();
      co_return;
    }
    if (FoundationWorkerTurns::pendingSteeringInstruction(*executor)) {
      co_await executor->renewPhase(RivuRunPhase::working,
                                    "The selected coding provider is applying the latest ticket "
                                    "direction.");
    } else {
      co_await executor->renewPhase(RivuRunPhase::integrating,
                                    "Reconciling the ticket branch with the latest default "
                                    "revision.");
    }
    QCoro::Task<FoundationPreparedRun> rebuilding =
        m_services.handoff->rematerializeRetiredRemoteTicketLane(executor, current, prepared);
    prepared = co_await std::move(rebuilding);

    // A member's newer instruction goes first.
    QCoro::Task<std::optional<RivuRunCheckpoint>> steering =
        turns.implementSourceTurns(executor, false, prepared);
    const std::optional<RivuRunCheckpoint> steered = co_await std::move(steering);
    if (state.isFinished()) co_return;
    if (state.isStopping()) {
      if (!state.settled().isDone()) co_await state.settled();
      co_return;
    }
    if (steered) {
      if (co_await releasedForLimitation(executor, *steered, prepared)) co_return;
      current = *steered;
      continue;
    }

    QCoro::Task<std::optional<RivuRunCheckpoint>> importing =
        reconcileAttachedSource(executor, prepared);
    const std::optional<RivuRunCheckpoint> imported = co_await std::move(importing);
    if (state.isFinishedOrStopping()) co_return;
    if (imported) current = *imported;

    RivuRepositoryMaterializationDescriptor fetchFrom = prepared.descriptor;
    if (prepared.remoteConnected) {
      QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
          executor->authenticatedRemoteDescriptor(prepared.descriptor);
      fetchFrom = co_await std::move(authenticating);
    }
    QCoro::Task<RivuRepositoryOperationResult> refreshing =
        git.refreshObjectStore(std::move(fetchFrom));
    const RivuRepositoryOperationResult fetched = co_await std::move(refreshing);
    const bool commandFailed =
        std::any_of(fetched.commandResults().begin(), fetched.commandResults().end(),
                    [](const RivuPlatformCommandResult& result) { return !result.succeeded(); });
    if (fetched.failureCode() || commandFailed || !fetched.revision()) {
      throw PlatformStateError(fetched.failureMessage().value_or(
          "Trevix Rivu could not resolve the latest default revision."));
    }
    QCoro::Task<RivuTicketBranchReconciliation> merging =
        git.reconcileTicketBranch(ReconciliationRequest{
            .message = ticketCodeOf(state.context) + ": integrate latest default branch",
            .defaultRevision = *fetched.revision(),
            .descriptor = prepared.descriptor,
            .lane = prepared.ticketLane});
    const RivuTicketBranchReconciliation merged = co_await std::move(merging);
    if (merged.failureCode() == kCheckpointRequired) {
      current = co_await this->checkpoint(executor, kRemoteIntegration, kRecoveredMerge);
      continue;
    }
    if (merged.failureCode()) {
      throw PlatformStateError(
          merged.failureMessage().value_or("Trevix Rivu could not reconcile the ticket branch."));
    }
    prepared.baseRevision = merged.defaultRevision();
    state.preparedRun = prepared;

    if (merged.requiresWorkerResolution()) {
      ++resolutions;
      co_await executor->renewPhase(RivuRunPhase::changesRequested,
                                    "The Worker is resolving conflicts inside the ticket "
                                    "worktree.");
      co_await turns.ensureAgentThread(executor, prepared);
      std::optional<FoundationAgentTurnResult> turn;
      std::exception_ptr turnFailure;
      try {
        QCoro::Task<FoundationAgentTurnResult> resolving = turns.runWorkerTurn(
            executor, prepared,
            FoundationRunText::conflictResolutionPrompt(state.context, merged.conflictPaths(),
                                                        merged.defaultRevision()));
        turn = co_await std::move(resolving);
      } catch (...) {
        turnFailure = std::current_exception();
      }
      if (turnFailure) {
        if (isRunControl(turnFailure)) std::rethrow_exception(turnFailure);
        if (resolutions < kAttemptLimit) continue;
        co_await executor->failRun(
            "conflict_resolution_provider_failed",
            FoundationRunFailure::bounded(FoundationRunFailure::readable(turnFailure)));
        co_return;
      }
      if (endedReady(state, *turn)) {
        state.workerSummary =
            packedSummary(state, *turn, "The Worker resolved the default-branch conflicts.");
        current = co_await this->checkpoint(executor, kIntegrateSameBranch, state.workerSummary,
                                            merged.conflictPaths());
        if (co_await releasedForLimitation(executor, current, prepared)) co_return;
        // Reconciled once more before it is validated: main may have moved meanwhile.
        continue;
      }
      if (resolutions < kAttemptLimit) continue;
      co_await failNotReady(executor, "conflict_resolution_provider_failed",
                            "The coding provider could not resolve the ticket-branch conflicts.");
      co_return;
    }

    const bool unchanged = current.commitSha == merged.laneRevision() &&
                           current.baseCommitSha == merged.defaultRevision();
    if (!unchanged) {
      std::string summary = state.workerSummary;
      if (summary.empty() && current.handoff) summary = text::trim(current.handoff->summary);
      if (summary.empty() && !current.handoff) {
        summary = "Integrated the latest default revision into the ticket branch.";
      }
      current = co_await this->checkpoint(executor, kIntegrateSameBranch, summary);
      if (co_await releasedForLimitation(executor, current, prepared)) co_return;
    }

    std::exception_ptr rejected;
    bool delivered = false;
    try {
      QCoro::Task<bool> delivering =
          m_services.delivery->validateAndIntegrate(executor, current, prepared);
      delivered = co_await std::move(delivering);
    } catch (...) {
      rejected = std::current_exception();
    }
    if (!rejected) {
      if (delivered) co_return;
      continue;
    }
    // Repair of a rejected candidate, while nothing was integrated yet.
    const std::optional<std::string> repairable = repairableRejection(rejected);
    if (!repairable || state.integrationResult || state.localIntegrationRecord ||
        state.pendingLocalIntegration || state.localIntegrationRecorded ||
        (state.phase != RivuRunPhase::validating && state.phase != RivuRunPhase::previewing) ||
        repairs >= kAttemptLimit) {
      std::rethrow_exception(rejected);
    }
    executor->assertDeliveryAuthority();
    co_await this->checkpoint(executor, kRepairNextAction,
                              std::string(kRepairSummaryPrefix) + " " + *repairable);
    const int attempt = ++repairs;
    co_await executor->renewPhase(RivuRunPhase::working,
                                  "Repairing the candidate after its checks failed (attempt " +
                                      std::to_string(attempt) + " of 3).");
    co_await turns.ensureAgentThread(executor, prepared);
    QCoro::Task<FoundationAgentTurnResult> repairing = turns.runWorkerTurn(
        executor, prepared,
        FoundationRunText::integrationRecoveryPrompt(state.context, *repairable));
    const FoundationAgentTurnResult turn = co_await std::move(repairing);
    if (state.isFinishedOrStopping()) co_return;
    if (endedReady(state, turn)) {
      state.workerSummary =
          packedSummary(state, turn, "The Worker repaired the candidate validation failure.");
      current = co_await this->checkpoint(
          executor, prepared.remoteConnected ? kRemoteIntegration : kLocalIntegration,
          state.workerSummary);
      continue;
    }
    co_await this->checkpoint(
        executor, kRepairNextAction,
        packedSummary(state, turn, "The Worker could not finish the validation repair."));
    co_await failNotReady(executor, "candidate_source_repair_failed",
                          "The Worker did not report the candidate repair ready.");
    co_return;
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

QCoro::Task<std::optional<RivuRunCheckpoint>> FoundationRunReconciliation::reconcileAttachedSource(
    std::shared_ptr<FoundationActiveRunExecutor> executor, FoundationPreparedRun prepared) {
  if (!prepared.descriptor.usesLocalDefaultBranch()) co_return std::nullopt;
  FoundationActiveRunState& state = executor->state();
  FoundationWorkerTurns& turns = *m_services.workerTurns;
  const std::string nextAction =
      state.integrationStageReached ? kIntegrateSameBranch : kContinueImplementing;
  std::optional<RivuRunCheckpoint> result;
  for (int pass = 1; pass <= kAttemptLimit; ++pass) {
    executor->assertDeliveryAuthority();
    QCoro::Task<RivuTicketBranchReconciliation> importing =
        m_services.orchestrator->reconcileAttachedDefault(
            attachedMainImport(state.context, prepared));
    const RivuTicketBranchReconciliation imported = co_await std::move(importing);
    if (imported.failureCode() == kCheckpointRequired) {
      result = co_await checkpoint(
          executor, state.integrationStageReached ? kRemoteIntegration : kContinueImplementing,
          kRecoveredMerge);
      continue;
    }
    if (imported.failureCode()) {
      throw PlatformStateError(imported.failureMessage().value_or(
          "Trevix Rivu could not import committed changes from attached main."));
    }
    if (!imported.requiresWorkerResolution()) {
      if (state.latestCheckpoint && imported.laneRevision() == state.latestCheckpoint->commitSha) {
        co_return result;
      }
      co_return co_await checkpoint(executor, nextAction,
                                    "Reconciled committed attached main inside this ticket lane.");
    }
    co_await executor->renewPhase(RivuRunPhase::changesRequested,
                                  "Reconciling newer committed main changes inside the ticket "
                                  "worktree.");
    co_await executor->announceProgress(
        "attached-main-conflicts",
        "Trevix compared this ticket with newer committed main changes and found overlapping "
        "edits. The Worker is reconciling the reported paths before candidate validation.");
    co_await turns.ensureAgentThread(executor, prepared);
    QCoro::Task<FoundationAgentTurnResult> resolving = turns.runWorkerTurn(
        executor, prepared,
        FoundationRunText::conflictResolutionPrompt(state.context, imported.conflictPaths(),
                                                    imported.defaultRevision()));
    const FoundationAgentTurnResult turn = co_await std::move(resolving);
    if (state.isFinishedOrStopping()) co_return std::nullopt;
    if (endedReady(state, turn)) {
      state.workerSummary =
          packedSummary(state, turn, "Reconciled the ticket with committed attached main.");
      result =
          co_await checkpoint(executor, nextAction, state.workerSummary, imported.conflictPaths());
      continue;
    }
    if (pass == kAttemptLimit) {
      throw PlatformStateError(
          turn.status == "completed"
              ? FoundationWorkerTurns::workerReadinessFailure(*executor)
              : turn.error.value_or("The coding provider could not reconcile committed main "
                                    "changes."));
    }
  }
  co_return result;
}

}  // namespace trevix
