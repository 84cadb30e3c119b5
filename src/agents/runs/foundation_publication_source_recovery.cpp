/*
 * Builds one combined revision in a source lane of its own that belongs to the run, so that a
 * failed or interrupted attempt can be continued. reconcile prepares the lane, lets
 * resumeEarlierAttempt look for a merge or edits left there, then hands an ordered list of
 * revisions to mergeRevisions, which merges them and finally the attached default branch. repair
 * runs the same path for a candidate that failed validation, then gives the worker a turn and
 * commits its edits. Conflicts go to the caller's callback, and the worker's results are kept as
 * checkpoints in the lane.
 */
#include "agents/runs/foundation_publication_source_recovery.h"

#include "base/text.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace trevix {

namespace {

// The message tells which step made a commit: this one is for the listed revisions, the next for
// the attached default branch, and the other three for checkpoints of worker edits.
constexpr const char* kReconcileMessage = "Trevix Rivu: reconcile completed source for publication";
constexpr const char* kAttachedTipsMessage = "Trevix Rivu: reconcile current publication tips";
constexpr const char* kInterruptedRepairMessage =
    "Trevix Rivu: retain interrupted publication source repair";
constexpr const char* kConflictResolutionMessage =
    "Trevix Rivu: preserve publication conflict resolution";
constexpr const char* kValidationRepairMessage =
    "Trevix Rivu: repair publication validation findings";

// The fallback is used only when no message is present; an empty message that is present is passed
// on as it is.
[[noreturn]] void fail(std::string_view code, const std::optional<std::string>& message,
                       std::string fallback) {
  throw RivuPlatformFoundationException(std::string(code), message.value_or(std::move(fallback)));
}

// The recovery lane's commit of the worker's edits on top of main, never pushed.
QCoro::Task<RivuRepositoryOperationResult> checkpointPublicationLane(
    const RivuGitRepositoryOrchestrator& git, const std::string& mainRevision,
    const RivuRepositoryMaterializationDescriptor& descriptor,
    const RivuHostLaunchIdentity& identity, const RivuRepositoryLaneDescriptor& lane,
    std::string message, std::vector<std::string> resolvedConflictPaths = {}) {
  // This function is not a coroutine: the request is filled in during the call, and the
  // orchestrator's own task is returned for the caller to await.
  return git.checkpointSourceLane(
      CheckpointRequest{.baseRevision = mainRevision,
                        .descriptor = descriptor,
                        .launchIdentity = identity,
                        .lane = lane,
                        .message = std::move(message),
                        .resolvedConflictPaths = std::move(resolvedConflictPaths)});
}

}  // namespace

FoundationPublicationSourceRecovery::FoundationPublicationSourceRecovery(
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator,
    std::shared_ptr<RivuPlatformCommandRunner> runner)
    : m_orchestrator(std::move(orchestrator)), m_runner(std::move(runner)) {}

// Depends on the run id alone, so a later attempt of the same run finds the same lane. Run r7
// gives publication-r7.
std::string FoundationPublicationSourceRecovery::laneName(const std::string& runId) {
  return "publication-" + runId;
}

RivuRepositoryLaneDescriptor FoundationPublicationSourceRecovery::recoveryLane(
    const RivuRepositoryMaterializationDescriptor& descriptor, const std::string& runId,
    const std::string& ticketId) {
  return descriptor.ticketLane(laneName(runId), ticketId, laneName(runId));
}

QCoro::Task<std::string> FoundationPublicationSourceRecovery::reconcile(
    ReconcileRequest request) const {
  const std::shared_ptr<RivuGitRepositoryOrchestrator> git = m_orchestrator;
  const std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  const RivuRepositoryLaneDescriptor lane =
      recoveryLane(request.descriptor, request.runId, request.ticketId);
  request.assertAuthority();
  QCoro::Task<RivuRepositoryOperationResult> preparing =
      git->prepareSourceLane(request.mainRevision, request.descriptor, lane);
  const RivuRepositoryOperationResult prepared = co_await std::move(preparing);
  // Nothing may be inspected or merged before the lane is prepared, as the later steps all work
  // inside it.
  if (!prepared.succeeded()) {
    fail("attached_main_sync_repair_unavailable", prepared.failureMessage(),
         "The retained publication recovery lane is unavailable.");
  }

  // What an earlier attempt left in the lane.
  const std::optional<std::string> inProgress = co_await resumeEarlierAttempt(request, lane);

  // The merge already in progress comes first, ahead of main and the incoming revision. Empty and
  // repeated entries are dropped, keeping the first: with B in progress, main A and incoming B,
  // the list is B, A.
  std::vector<std::string> revisions;
  for (const std::optional<std::string>& revision :
       {inProgress, std::optional(request.mainRevision), std::optional(request.incomingRevision)}) {
    if (revision && !revision->empty() &&
        std::find(revisions.begin(), revisions.end(), *revision) == revisions.end()) {
      revisions.push_back(*revision);
    }
  }

  co_return co_await mergeRevisions(request, lane, std::move(revisions),
                                    prepared.revision().value_or(request.mainRevision));
}

QCoro::Task<std::optional<std::string>> FoundationPublicationSourceRecovery::resumeEarlierAttempt(
    ReconcileRequest request, RivuRepositoryLaneDescriptor lane) const {
  const std::shared_ptr<RivuGitRepositoryOrchestrator> git = m_orchestrator;
  const std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  QCoro::Task<RivuPlatformCommandResult> readingHead =
      runner->run(RivuGitCommandBuilder::readTicketMergeHead(lane));
  const RivuPlatformCommandResult mergeHead = co_await std::move(readingHead);
  if (!mergeHead.succeeded()) {
    fail("attached_main_sync_repair_inspection_failed", std::nullopt,
         "The retained publication merge could not be inspected.");
  }
  std::optional<std::string> inProgress;
  // Success and exit code 0 are separate tests: a command that succeeded with another exit code
  // means no merge is in progress, not an error. The output is trimmed so that it can be compared
  // with the other revisions.
  if (mergeHead.exitCode == 0) inProgress = text::trim(mergeHead.standardOutput);
  QCoro::Task<RivuPlatformCommandResult> readingPaths =
      runner->run(RivuGitCommandBuilder::readUnmergedTicketPaths(lane));
  const RivuPlatformCommandResult unmerged = co_await std::move(readingPaths);
  if (!unmerged.succeeded()) {
    fail("attached_main_sync_repair_inspection_failed", std::nullopt,
         "Retained publication conflict paths could not be inspected.");
  }
  // Paths are split at null characters because a Git path may itself contain spaces or line feeds.
  const std::vector<std::string> unmergedPaths =
      RivuGitOutputParser::nullSeparatedRepositoryPaths(unmerged.standardOutput);

  // Loose edits are handled here only when neither a merge head nor unmerged paths exist.
  // Otherwise the lane is in the middle of a merge, which mergeRevisions takes up, and a plain
  // checkpoint here would commit it before its conflicts were resolved.
  if (!inProgress && unmergedPaths.empty()) {
    QCoro::Task<RivuRepositoryOperationResult> inspecting =
        git->inspectSourceLane(request.descriptor, lane);
    const RivuRepositoryOperationResult inspected = co_await std::move(inspecting);
    if (!inspected.succeeded()) {
      fail("attached_main_sync_repair_inspection_failed", inspected.failureMessage(),
           "Retained publication repair edits could not be inspected.");
    }
    if (!inspected.paths().empty()) {
      // An interrupted repair: the worker completes it, then it is kept in the lane.
      QCoro::Task<void> completing =
          request.resolveConflicts(lane, request.incomingRevision, inspected.paths());
      co_await std::move(completing);
      QCoro::Task<RivuRepositoryOperationResult> keeping =
          checkpointPublicationLane(*git, request.mainRevision, request.descriptor,
                                    request.identity, lane, kInterruptedRepairMessage);
      const RivuRepositoryOperationResult kept = co_await std::move(keeping);
      // Success is enough here, since the checkpoint's revision is not used; the merges that
      // follow build on the lane itself.
      if (!kept.succeeded()) {
        fail("attached_main_sync_repair_checkpoint_failed", kept.failureMessage(),
             "The retained publication source repair could not be checkpointed.");
      }
    }
  }

  co_return inProgress;
}

QCoro::Task<std::string> FoundationPublicationSourceRecovery::mergeRevisions(
    ReconcileRequest request, RivuRepositoryLaneDescriptor lane, std::vector<std::string> revisions,
    std::string laneRevision) const {
  const std::shared_ptr<RivuGitRepositoryOrchestrator> git = m_orchestrator;
  // Policy: each listed revision once, then the attached default branch until it merges without
  // conflicts and without a required checkpoint.
  std::size_t step = 0;
  while (true) {
    // Once the list is used up, each further pass merges the attached default branch. With A, B
    // where B conflicts, step goes 0, 1, 2; a conflict in the attached merge leaves it at 2 for
    // another pass, and a clean one ends the loop.
    const bool attachedStep = step >= revisions.size();
    request.assertAuthority();
    QCoro::Task<RivuTicketBranchReconciliation> merging =
        attachedStep
            ? git->reconcileAttachedDefault(
                  AttachedDefaultRequest{.mergeCommitMessage = kAttachedTipsMessage,
                                         .attachedImportManagedDefault = request.mainRevision,
                                         .descriptor = request.descriptor,
                                         .lane = lane})
            : git->reconcileTicketBranch(ReconciliationRequest{.message = kReconcileMessage,
                                                               .defaultRevision = revisions[step],
                                                               .descriptor = request.descriptor,
                                                               .lane = lane});
    const RivuTicketBranchReconciliation merged = co_await std::move(merging);
    // This code is not treated as a failure: the merge needs a commit in the lane before it counts
    // as done, even when there are no conflicts for the worker.
    const bool checkpointRequired =
        merged.failureCode() == lane_failure::kTicketReconciliationCheckpointRequired;
    if (merged.failureCode() && !checkpointRequired) {
      fail("attached_main_sync_repair_failed", merged.failureMessage(),
           "The publication recovery lane could not be reconciled.");
    }
    // The tip of the attached default branch is known only from the merge result, while a listed
    // revision is known beforehand.
    const std::string mergedIn = attachedStep ? merged.defaultRevision() : revisions[step];
    if (merged.requiresWorkerResolution()) {
      QCoro::Task<void> resolving =
          request.resolveConflicts(lane, mergedIn, merged.conflictPaths());
      co_await std::move(resolving);
    }
    // Nothing is left to commit, so the lane's revision is taken straight from the merge. This is
    // the only way out of the loop other than an exception.
    if (!merged.requiresWorkerResolution() && !checkpointRequired) {
      laneRevision = merged.laneRevision();
      if (attachedStep) break;
      ++step;
      continue;
    }
    // The worker may have been busy for a long time, so authority is checked again before its
    // resolution is committed.
    request.assertAuthority();
    // The conflict paths tell the checkpoint which files the worker has resolved; the list is
    // empty when only a checkpoint was required.
    QCoro::Task<RivuRepositoryOperationResult> keeping =
        checkpointPublicationLane(*git, request.mainRevision, request.descriptor, request.identity,
                                  lane, kConflictResolutionMessage, merged.conflictPaths());
    const RivuRepositoryOperationResult kept = co_await std::move(keeping);
    if (!kept.succeeded() || !kept.checkpoint()) {
      fail("attached_main_sync_repair_checkpoint_failed", kept.failureMessage(),
           "Publication conflict resolution is retained for another attempt.");
    }
    // A listed revision is finished once its checkpoint exists, so the step moves on without
    // merging it again.
    laneRevision = kept.checkpoint()->revision();
    // The attached default branch is merged again until it merges cleanly.
    if (!attachedStep) ++step;
  }
  co_return laneRevision;
}

QCoro::Task<std::string> FoundationPublicationSourceRecovery::repair(RepairRequest request) const {
  const std::shared_ptr<RivuGitRepositoryOrchestrator> git = m_orchestrator;
  // The failed candidate is the incoming revision, so the lane contains the rejected source before
  // the worker starts to repair it. The returned revision is not needed, because the checkpoint
  // below supplies the final one.
  QCoro::Task<std::string> reconciling =
      reconcile(ReconcileRequest{.assertAuthority = request.assertAuthority,
                                 .descriptor = request.descriptor,
                                 .identity = request.identity,
                                 .incomingRevision = request.candidateRevision,
                                 .mainRevision = request.mainRevision,
                                 .resolveConflicts = request.resolveConflicts,
                                 .runId = request.runId,
                                 .ticketId = request.ticketId});
  co_await std::move(reconciling);
  const RivuRepositoryLaneDescriptor lane =
      recoveryLane(request.descriptor, request.runId, request.ticketId);
  // Runs only after the merges are finished, so the worker's edits do not mix with an open merge.
  QCoro::Task<void> repairing = request.repairTurn(lane);
  co_await std::move(repairing);
  request.assertAuthority();
  QCoro::Task<RivuRepositoryOperationResult> keeping =
      checkpointPublicationLane(*git, request.mainRevision, request.descriptor, request.identity,
                                lane, kValidationRepairMessage);
  const RivuRepositoryOperationResult kept = co_await std::move(keeping);
  // Both are required, as the checkpoint's revision is what the caller validates next. On failure
  // no revision is returned, and the code marks the repair as pending rather than rejected.
  if (!kept.succeeded() || !kept.checkpoint()) {
    fail("attached_main_sync_validation_repair_pending", kept.failureMessage(),
         "Publication source repair is retained for another attempt.");
  }
  co_return kept.checkpoint()->revision();
}

}  // namespace trevix
