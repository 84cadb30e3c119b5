/*
 * Carries a persistent Main Chat worktree from one delivery generation to the next and keeps a
 * stored recovery record in step with it. The lane operations compare the stored record with the
 * one the caller expects, work through Git, and write the new record last. If a run stops between
 * the two, Git is ahead of the record, and recovery and realignment accept that state when called
 * again. Discard wraps realignment: it aborts an open merge before it and deletes the old branch
 * after it. Recording a pull request changes only the record.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_repository_orchestrator_p.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include "base/clock.h"
#include "base/text.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using orchestrator_detail::appendTrail;
using orchestrator_detail::exitedWith;

using Builder = RivuGitCommandBuilder;
using Trail = RivuGitRepositoryOrchestrator::Trail;

// Results from inner operations are relabelled with these, so callers see the operation they asked
// for.
constexpr auto kCheckpoint = RivuRepositoryOperation::checkpointMainChatLane;
constexpr auto kRealign = RivuRepositoryOperation::realignMainChatLane;
constexpr auto kRecover = RivuRepositoryOperation::recoverMainChatLane;

// Git ends its answers with a newline. Without trimming, comparing a branch name or an object id
// would fail.
std::string trimmedOutput(const RivuPlatformCommandResult& result) {
  return text::trim(result.standardOutput);
}

// A copy of `result` whose trail starts with `prefix`; everything else is kept.
RivuRepositoryOperationResult withTrailPrefix(const Trail& prefix,
                                              const RivuRepositoryOperationResult& result) {
  // The prefix goes first so that the commands stay in the order in which they ran.
  Trail trail = prefix;
  appendTrail(trail, result.commandResults());
  // The fields are carried over one by one. A field added to the result type has to be added here
  // too, or discard would drop it.
  return RivuRepositoryOperationResult(std::move(trail), result.operation(),
                                       {.revision = result.revision(),
                                        .publishedToRemote = result.publishedToRemote(),
                                        .checkpoint = result.checkpoint(),
                                        .paths = result.paths(),
                                        .validationStepKeys = result.validationStepKeys(),
                                        .failureCode = result.failureCode(),
                                        .failureMessage = result.failureMessage()});
}

// The later of the clock's time and `floor`: records never move back in time.
Instant notBefore(Instant now, Instant floor) {
  // With a record stamped 10:05 and a clock that now says 10:00, the result is 10:05.
  return std::max(now, floor);
}

}  // namespace

// Throws when the lane belongs to another workspace, repository or state directory. The lane
// operations call it first, before they read the record or run a command.
void RivuGitRepositoryOrchestrator::validateMainChatLaneOwner(
    const Descriptor& descriptor, const RivuMainChatLaneDescriptor& laneDescriptor) {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  RivuRepositoryDescriptorSafety::validateLane(descriptor, laneDescriptor.lane());
  // The added slash makes this a test for a path below the root: with root "/lanes", "/lanes/a"
  // passes, while "/lanes-old/a" and "/lanes" itself do not.
  const bool owned =
      laneDescriptor.workspaceId() == descriptor.workspaceId() &&
      laneDescriptor.repositoryId() == descriptor.repositoryId() &&
      laneDescriptor.stateRootDirectory() == descriptor.mainChatStateRootDirectory() &&
      laneDescriptor.lane().sourceDirectory().starts_with(descriptor.mainChatLaneRootDirectory() +
                                                          "/");
  if (!owned) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_repository_owner_mismatch",
        "The Main Chat lane descriptor does not belong to this repository materialization.");
  }
}

// Builds the refusals for checkpoint, realignment and recovery. The last argument, the changed
// flag, is false here; details left out by the caller stay empty.
RivuMainChatLaneResult RivuGitRepositoryOrchestrator::mainChatFailure(
    RivuMainChatLaneDescriptor laneDescriptor, std::string failureCode, std::string failureMessage,
    RivuRepositoryOperation operation, MainChatFailureDetails details) {
  RivuRepositoryOperationResult result(std::move(details.commandResults), operation,
                                       {.paths = std::move(details.paths),
                                        .failureCode = std::move(failureCode),
                                        .failureMessage = std::move(failureMessage)});
  return RivuMainChatLaneResult(std::move(laneDescriptor), std::move(result),
                                std::move(details.state), false);
}

// ---- Checkpoint ------------------------------------------------------------------------------

QCoro::Task<RivuMainChatLaneResult> RivuGitRepositoryOrchestrator::checkpointMainChatLane(
    Descriptor descriptor, RivuMainChatLaneState expectedState,
    RivuHostLaunchIdentity launchIdentity, RivuMainChatLaneDescriptor laneDescriptor,
    std::string message, bool push) const {
  // Compares the stored record with the caller's, makes the checkpoint in Git, then moves the
  // record to the new head. The record check must stay ahead of checkpointSourceLane, because its
  // refusal tells the caller that no Git command was run.
  validateMainChatLaneOwner(descriptor, laneDescriptor);
  expectedState.requireBelongsTo(laneDescriptor);

  const std::optional<RivuMainChatLaneState> stored =
      co_await m_laneStateStore.read(laneDescriptor);
  // A missing record is refused like a changed one, since there is then nothing to compare or to
  // replace.
  if (!stored || !stored->hasSameRecoveryRecordAs(expectedState)) {
    co_return mainChatFailure(laneDescriptor, "main_chat_checkpoint_state_changed",
                              "The Main Chat crash-recovery state changed before checkpointing. "
                              "No Git command was run.",
                              kCheckpoint, {.state = stored});
  }

  const std::string baseRevision = expectedState.generation().baseRevision();
  const RivuRepositoryOperationResult checkpointed = co_await checkpointSourceLane(
      baseRevision, descriptor, launchIdentity, laneDescriptor.lane(), message, push);
  const RivuRepositoryOperationResult result = checkpointed.relabel(kCheckpoint);
  // A failed push still made a complete local checkpoint: its head is recorded all the same.
  if (!result.checkpoint() || !result.revision()) {
    co_return RivuMainChatLaneResult(laneDescriptor, result, stored, false);
  }

  const RivuMainChatDeliveryGeneration& current = stored->generation();
  const Instant time = notBefore(m_clock.now(), current.updatedAt());
  // Only the checkpoint id, the head and the time are new. The base revision is passed in
  // unchanged, because a checkpoint extends the generation and does not start another.
  const RivuMainChatDeliveryGeneration next = current.recordCheckpoint(
      current.baseRevision(), result.checkpoint()->id(), time, *result.revision());
  const RivuMainChatLaneState nextState = stored->withGeneration(next, next.updatedAt());
  std::optional<RivuPlatformFoundationException> refused;
  // Only this exception type is turned into a result. Other exceptions pass through to the caller,
  // with the checkpoint already made in Git.
  try {
    // The record as it was read goes in beside the new one, so the store can refuse when another
    // writer came in between.
    co_await m_laneStateStore.replace(laneDescriptor, *stored, nextState);
  } catch (const RivuPlatformFoundationException& error) {
    refused.emplace(error);
  }
  if (refused) {
    // The commit (and push) stay; the caller must not assume the record moved.
    RivuRepositoryOperationResult failed =
        result.relabel(kCheckpoint, refused->code(), refused->message());
    // The true flag sets this exit apart from the others in this method: Git has moved on, while
    // the state returned is the one read at the start.
    co_return RivuMainChatLaneResult(laneDescriptor, std::move(failed), stored, true);
  }
  // The result may still carry a push failure. The state names the new head in that case too,
  // because the local checkpoint is complete.
  co_return RivuMainChatLaneResult(laneDescriptor, result, nextState, false);
}

// ---- Realignment -----------------------------------------------------------------------------

QCoro::Task<RivuMainChatLaneResult>
RivuGitRepositoryOrchestrator::realignMainChatLaneAfterIntegration(
    RivuMainChatLaneDescriptor laneDescriptor, Descriptor descriptor,
    RivuMainChatLaneState expectedState, RivuMainChatDeliveryGeneration nextGeneration,
    std::string verifiedDefaultRevision, IntegrationLockContext context) const {
  // Moves the worktree to a new branch at the verified default revision. The default branch and
  // the main lane are checked first, then the old lane, and only then is a branch switched. The
  // outcome is read back before the record is replaced. Each stage can be met half done by a
  // repeated call: the record may already be rotated, the worktree already switched, or the new
  // branch already created.
  validateMainChatLaneOwner(descriptor, laneDescriptor);
  expectedState.requireBelongsTo(laneDescriptor);
  const std::string verified = RivuPathSafety::requireGitObjectId("mainChatVerifiedDefaultRevision",
                                                                  verifiedDefaultRevision);

  const RivuMainChatDeliveryGeneration& current = laneDescriptor.generation();
  // The new generation needs both a new id and a new branch name. Its base and head must equal the
  // verified revision, and it must carry no checkpoint or pull request, since those would belong
  // to work already delivered.
  const bool startsClean =
      nextGeneration.generationId() != current.generationId() &&
      nextGeneration.branchRef() != current.branchRef() &&
      nextGeneration.baseRevision() == verified && nextGeneration.headRevision() == verified &&
      !nextGeneration.latestCheckpointId() && !nextGeneration.pullRequestNumber();
  if (!startsClean) {
    co_return mainChatFailure(laneDescriptor, "main_chat_next_generation_invalid",
                              "A new Main Chat delivery generation must start clean at the "
                              "verified default revision with a new branch and no delivery "
                              "identity.",
                              kRealign, {.state = expectedState});
  }

  // The lane id and project id carry over, so only the generation differs. The commands that
  // switch and verify the worktree are built from this descriptor, the earlier probes from the old
  // one.
  const RivuMainChatLaneDescriptor nextLane =
      descriptor.mainChatLane(nextGeneration, laneDescriptor.laneId(), laneDescriptor.projectId());

  const std::optional<RivuMainChatLaneState> stored =
      co_await m_laneStateStore.read(laneDescriptor);
  // Without a record nothing shows which head the old branch should have, so the lane is not
  // touched.
  if (!stored) {
    co_return mainChatFailure(laneDescriptor, "main_chat_realign_state_missing",
                              "The current Main Chat crash-recovery record is missing. The "
                              "worktree was left untouched.",
                              kRealign);
  }
  // This has to come before the comparison with expectedState. After a completed rotation the
  // record holds the new generation, so a repeated call with the old state would otherwise be
  // refused as a mismatch.
  if (stored->generation().hasSameGitIdentityAs(nextGeneration)) {
    // Rotated before: only report where the next lane stands.
    const RivuRepositoryOperationResult inspected =
        co_await inspectSourceLane(descriptor, nextLane.lane());
    co_return RivuMainChatLaneResult(nextLane, inspected.relabel(kRealign), stored, false);
  }
  if (!stored->hasSameRecoveryRecordAs(expectedState)) {
    co_return mainChatFailure(laneDescriptor, "main_chat_realign_generation_mismatch",
                              "The Main Chat generation changed before realignment. The worktree "
                              "was left untouched.",
                              kRealign, {.state = stored});
  }

  Trail trail;
  // The trail is captured by reference and copied when the lambda is called, so a failure lists
  // the commands run up to that moment.
  auto fail = [&](std::string rivu, std::string message, const RivuMainChatLaneDescriptor& lane) {
    return mainChatFailure(lane, std::move(rivu), std::move(message), kRealign,
                           {.commandResults = trail, .state = stored});
  };

  const RivuRepositoryOperationResult refreshed = co_await refreshObjectStore(descriptor);
  appendTrail(trail, refreshed.commandResults());
  // The revision is compared as well, because a refresh can succeed and still find another tip. If
  // the result then has no code or message of its own, the fallbacks explain the refusal.
  if (!refreshed.succeeded() || refreshed.revision() != verified) {
    co_return fail(refreshed.failureCode().value_or("main_chat_verified_default_revision_mismatch"),
                   refreshed.failureMessage().value_or(
                       "The current default branch does not match the server-verified "
                       "integration tip."),
                   laneDescriptor);
  }

  const RivuRepositoryLaneDescriptor mainLane = descriptor.mainLane();
  // The main lane is brought to the verified tip before the Main Chat worktree is touched, so a
  // failure here leaves the chat on its old generation.
  const RivuRepositoryOperationResult warmed =
      co_await prepareWarmLane(descriptor, mainLane, context);
  appendTrail(trail, warmed.commandResults());
  if (!warmed.succeeded() || warmed.revision() != verified) {
    co_return fail(warmed.failureCode().value_or("main_chat_main_lane_not_verified"),
                   warmed.failureMessage().value_or(
                       "The clean managed main lane did not reach the verified integration tip."),
                   laneDescriptor);
  }
  RivuPlatformCommand mainStatusCommand = Builder::readCompleteLaneStatus(mainLane);
  const RivuPlatformCommandResult mainStatus = co_await run(std::move(mainStatusCommand), trail);
  // Reaching the right revision does not exclude local files, so the status is read separately. An
  // unreadable status is refused too.
  if (!mainStatus.succeeded() || !trimmedOutput(mainStatus).empty()) {
    co_return fail("main_chat_main_lane_dirty",
                   "The managed main lane contains local files and was left untouched.",
                   laneDescriptor);
  }

  // All four probes run before any is judged, so the trail of a refusal shows the full picture of
  // the lane.
  const RivuRepositoryLaneDescriptor& lane = laneDescriptor.lane();
  RivuPlatformCommand probeCommand = Builder::probeLaneCommonDirectory(lane);
  const RivuPlatformCommandResult probe = co_await run(std::move(probeCommand), trail);
  RivuPlatformCommand branchCommand = Builder::readLaneBranch(lane);
  const RivuPlatformCommandResult branch = co_await run(std::move(branchCommand), trail);
  RivuPlatformCommand statusCommand = Builder::readCompleteLaneStatus(lane);
  const RivuPlatformCommandResult status = co_await run(std::move(statusCommand), trail);
  RivuPlatformCommand revisionCommand = Builder::readLaneRevision(lane);
  const RivuPlatformCommandResult revision = co_await run(std::move(revisionCommand), trail);
  // The directory and branch probes must exit with exactly 0. A probe can count as succeeded with
  // another exit code, and its output would then not be a usable answer.
  if (!exitedWith(probe, 0) || !exitedWith(branch, 0) || !status.succeeded() ||
      !trimmedOutput(status).empty() || !revision.succeeded()) {
    co_return fail("main_chat_realign_lane_not_clean",
                   "The persistent Main Chat worktree is unavailable or not clean and was left "
                   "untouched.",
                   laneDescriptor);
  }
  const std::string commonDirectory =
      RivuPathSafety::requireAbsolutePath("mainChatRealignCommonDirectory", trimmedOutput(probe));
  // A directory at the expected place could still be a worktree of a different repository, and
  // switching a branch there would change the wrong one.
  if (!isExactObjectStore(commonDirectory, descriptor)) {
    co_return fail("main_chat_realign_repository_mismatch",
                   "The persistent Main Chat worktree belongs to another Git object store.",
                   laneDescriptor);
  }
  const std::string head =
      RivuPathSafety::requireGitObjectId("mainChatRealignRevision", trimmedOutput(revision));
  const std::string checkedOutBranch = trimmedOutput(branch);

  // Three cases. On the old branch the switch is still to be done. On the next branch at the
  // verified revision an earlier attempt already switched, so control goes straight to the
  // verification. Any other branch or head is refused.
  if (checkedOutBranch == lane.revisionRef()) {
    // A head that differs from the recorded one means commits the integration did not cover.
    // Switching away would leave them behind unnoticed.
    if (head != expectedState.generation().headRevision()) {
      co_return fail("main_chat_realign_head_changed",
                     "The Main Chat branch changed after integration verification and was left "
                     "untouched.",
                     laneDescriptor);
    }
    RivuPlatformCommand nextProbeCommand =
        Builder::probeBranch(nextGeneration.branchRef(), descriptor);
    const RivuPlatformCommandResult nextProbe = co_await run(std::move(nextProbeCommand), trail);
    if (!nextProbe.succeeded()) {
      co_return fail("main_chat_next_branch_probe_failed", commandFailureMessage(nextProbe),
                     laneDescriptor);
    }
    // Exit code 1 means that the branch does not exist yet, so it is created at the verified
    // revision. Otherwise it is there already, for example from an attempt that stopped after
    // creating it.
    if (nextProbe.exitCode == 1) {
      RivuPlatformCommand createCommand =
          Builder::switchSourceLaneToNewBranch(verified, nextLane.lane());
      const RivuPlatformCommandResult created = co_await run(std::move(createCommand), trail);
      if (!created.succeeded()) {
        co_return fail("main_chat_generation_creation_failed", commandFailureMessage(created),
                       laneDescriptor);
      }
    } else {
      RivuPlatformCommand resolveCommand =
          Builder::resolveRevision(descriptor, nextGeneration.branchRef());
      const RivuPlatformCommandResult resolved = co_await run(std::move(resolveCommand), trail);
      // An existing branch is reused only if it points to the verified revision. At any other
      // commit it would bring foreign work into a generation that has to start clean.
      if (!resolved.succeeded() || text::toLower(trimmedOutput(resolved)) != verified) {
        co_return fail("main_chat_next_branch_not_clean_base",
                       "The next Main Chat generation branch already exists at another revision.",
                       laneDescriptor);
      }
      RivuPlatformCommand switchCommand =
          Builder::switchSourceLaneToExistingBranch(nextLane.lane());
      const RivuPlatformCommandResult switched = co_await run(std::move(switchCommand), trail);
      if (!switched.succeeded()) {
        co_return fail("main_chat_generation_switch_failed", commandFailureMessage(switched),
                       laneDescriptor);
      }
    }
  } else if (checkedOutBranch != nextGeneration.branchRef() || head != verified) {
    co_return fail("main_chat_realign_branch_mismatch",
                   "The persistent Main Chat worktree is on an unexpected delivery branch.",
                   laneDescriptor);
  }

  // Read back on every path, also when no switch was needed. The record may be rotated only if
  // branch, revision and status all fit the next generation.
  RivuPlatformCommand nextBranchCommand = Builder::readLaneBranch(nextLane.lane());
  const RivuPlatformCommandResult nextBranch = co_await run(std::move(nextBranchCommand), trail);
  RivuPlatformCommand nextRevisionCommand = Builder::readLaneRevision(nextLane.lane());
  const RivuPlatformCommandResult nextRevision =
      co_await run(std::move(nextRevisionCommand), trail);
  RivuPlatformCommand nextStatusCommand = Builder::readCompleteLaneStatus(nextLane.lane());
  const RivuPlatformCommandResult nextStatus = co_await run(std::move(nextStatusCommand), trail);
  if (!exitedWith(nextBranch, 0) || trimmedOutput(nextBranch) != nextGeneration.branchRef() ||
      !nextRevision.succeeded() || text::toLower(trimmedOutput(nextRevision)) != verified ||
      !nextStatus.succeeded() || !trimmedOutput(nextStatus).empty()) {
    // Names the next lane instead of the old one, because the worktree may already have been
    // switched.
    co_return fail("main_chat_realign_verification_failed",
                   "The persistent Main Chat worktree did not reach the exact clean next "
                   "generation.",
                   nextLane);
  }

  const Instant time = notBefore(m_clock.now(), nextGeneration.updatedAt());
  const RivuMainChatLaneState rotated = stored->withGeneration(nextGeneration, time);
  // Both successful endings share this. The changed flag is false when this call wrote the record
  // and true when the re-read showed that another attempt had already rotated it.
  auto succeed = [&](std::optional<RivuMainChatLaneState> state, bool changed) {
    RivuRepositoryOperationResult result(
        trail, kRealign,
        {.revision = verified,
         .validationStepKeys = {"verified_default_revision", "clean_main_lane",
                                "clean_main_chat_lane", "rotated_delivery_generation"}});
    return RivuMainChatLaneResult(nextLane, std::move(result), std::move(state), changed);
  };
  std::optional<RivuPlatformFoundationException> refused;
  try {
    co_await m_laneStateStore.replace(laneDescriptor, *stored, rotated);
  } catch (const RivuPlatformFoundationException& error) {
    refused.emplace(error);
  }
  if (!refused) co_return succeed(rotated, false);

  // co_await is not allowed inside a catch handler, so the exception is kept and the record is
  // read again out here.
  const std::optional<RivuMainChatLaneState> reread =
      co_await m_laneStateStore.read(laneDescriptor);
  // If the record now holds the wanted generation, the goal is reached no matter who wrote it. The
  // state returned is the one found in the store.
  if (reread && reread->generation().hasSameGitIdentityAs(nextGeneration)) {
    co_return succeed(reread, true);
  }
  // Reports the newest state known: the re-read record if there is one, otherwise the record from
  // the start.
  co_return mainChatFailure(nextLane, refused->code(), refused->message(), kRealign,
                            {.commandResults = trail, .state = reread ? reread : stored});
}

QCoro::Task<RivuMainChatLaneResult> RivuGitRepositoryOrchestrator::realignMainChatLaneAfterDiscard(
    RivuMainChatLaneDescriptor laneDescriptor, Descriptor descriptor,
    RivuMainChatLaneState expectedState, RivuMainChatDeliveryGeneration nextGeneration,
    std::string verifiedDefaultRevision, IntegrationLockContext context) const {
  // Abandons the current generation in three stages: abort an unfinished merge, realign to the
  // next generation, delete the old branch. The deletion has to come last, because Git refuses to
  // delete a branch that a worktree has checked out. A repeated call passes over the stages
  // already done.
  validateMainChatLaneOwner(descriptor, laneDescriptor);
  expectedState.requireBelongsTo(laneDescriptor);
  // An argument error is raised before the merge below is aborted, not after.
  RivuPathSafety::requireGitObjectId("mainChatVerifiedDefaultRevision", verifiedDefaultRevision);

  const std::optional<RivuMainChatLaneState> stored =
      co_await m_laneStateStore.read(laneDescriptor);
  if (!stored) {
    co_return mainChatFailure(laneDescriptor, "main_chat_discard_state_missing",
                              "The Main Chat discard recovery record is missing. The worktree "
                              "was left untouched.",
                              kRealign);
  }
  // True when an earlier discard got as far as rotating the record. The merge stage is then
  // skipped, since the worktree has left the old generation, but the old branch may still have to
  // be deleted.
  const bool rotated = stored->generation().hasSameGitIdentityAs(nextGeneration);
  if (!rotated && !stored->hasSameRecoveryRecordAs(expectedState)) {
    co_return mainChatFailure(laneDescriptor, "main_chat_discard_generation_mismatch",
                              "The Main Chat generation changed before discard realignment. The "
                              "worktree was left untouched.",
                              kRealign, {.state = stored});
  }

  Trail trail;
  auto fail = [&](std::string rivu, std::string message) {
    return mainChatFailure(laneDescriptor, std::move(rivu), std::move(message), kRealign,
                           {.commandResults = trail, .state = stored});
  };
  const RivuRepositoryLaneDescriptor& lane = laneDescriptor.lane();
  // Taken from the caller's expected state, not from Git. Both the merge abort and the branch
  // deletion require the branch to be still at this commit.
  const std::string& discardedHead = expectedState.generation().headRevision();

  if (!rotated) {
    RivuPlatformCommand mergeHeadCommand = Builder::readTicketMergeHead(lane);
    const RivuPlatformCommandResult mergeHead = co_await run(std::move(mergeHeadCommand), trail);
    if (!mergeHead.succeeded()) {
      co_return fail("main_chat_discard_merge_probe_failed", commandFailureMessage(mergeHead));
    }
    // Exit code 0 means that a merge is in progress. With any other code from a successful probe
    // there is nothing to abort.
    if (mergeHead.exitCode == 0) {
      RivuPlatformCommand probeCommand = Builder::probeLaneCommonDirectory(lane);
      const RivuPlatformCommandResult probe = co_await run(std::move(probeCommand), trail);
      RivuPlatformCommand branchCommand = Builder::readLaneBranch(lane);
      const RivuPlatformCommandResult branch = co_await run(std::move(branchCommand), trail);
      RivuPlatformCommand revisionCommand = Builder::readLaneRevision(lane);
      const RivuPlatformCommandResult revision = co_await run(std::move(revisionCommand), trail);
      // An abort throws away the merge's uncommitted content, so the lane must first prove to be
      // the one meant: this object store, the old branch, and the recorded head.
      const bool sameLane =
          exitedWith(probe, 0) && trimmedOutput(probe) == descriptor.objectStoreDirectory() &&
          exitedWith(branch, 0) && trimmedOutput(branch) == lane.revisionRef() &&
          revision.succeeded() && text::toLower(trimmedOutput(revision)) == discardedHead;
      if (!sameLane) {
        co_return fail("main_chat_discard_merge_identity_mismatch",
                       "The conflicted Main Chat source lane no longer matches its fenced discard "
                       "authority.");
      }
      RivuPlatformCommand abortCommand = Builder::abortSourceLaneMerge(lane);
      const RivuPlatformCommandResult aborted = co_await run(std::move(abortCommand), trail);
      // The status is read even if the abort failed, so that the trail shows what is left in the
      // lane.
      RivuPlatformCommand statusCommand = Builder::readCompleteLaneStatus(lane);
      const RivuPlatformCommandResult status = co_await run(std::move(statusCommand), trail);
      if (!aborted.succeeded() || !status.succeeded() || !trimmedOutput(status).empty()) {
        // A failed abort reports the command's own message. The fixed text covers an abort that
        // succeeded but left files behind or a status that could not be read.
        co_return fail("main_chat_discard_merge_abort_failed",
                       aborted.succeeded() ? std::string("The discarded Main Chat conflict did "
                                                         "not return to its exact clean "
                                                         "checkpoint.")
                                           : commandFailureMessage(aborted));
      }
    }
  }

  const std::string& discardedBranch = lane.revisionRef();
  // Both spellings are compared: the reference built from the branch name, and the one the main
  // lane uses. The test comes before the realignment, so a refusal here leaves the lane on its
  // branch and the branch undeleted.
  if (discardedBranch == "refs/heads/" + descriptor.defaultBranchName() ||
      discardedBranch == descriptor.mainLane().revisionRef()) {
    co_return fail("main_chat_discard_default_branch_forbidden",
                   "The managed default branch can never be retired by Main Chat discard.");
  }

  // Also called when the record was already rotated; it then only inspects the next lane, and the
  // work goes on with the old branch.
  RivuMainChatLaneResult realigned = co_await realignMainChatLaneAfterIntegration(
      laneDescriptor, descriptor, expectedState, nextGeneration, verifiedDefaultRevision, context);
  // The trail keeps the merge abort too, so that it names every command this discard ran.
  RivuRepositoryOperationResult realignedResult = withTrailPrefix(trail, realigned.result());
  if (!realigned.succeeded()) {
    // The failure keeps the state and the flag that realignment reported. Only the trail is
    // extended.
    co_return RivuMainChatLaneResult(realigned.laneDescriptor(), std::move(realignedResult),
                                     realigned.state(), realigned.changed());
  }
  // Replaced, not appended to, because the new trail already begins with the old one. The commands
  // below are added behind it.
  trail = realignedResult.commandResults();
  auto failRetirement = [&](std::string rivu, std::string message) {
    // By now the rotation is complete, so these failures name the realigned lane and state. Only
    // the old branch is still to be dealt with.
    return mainChatFailure(realigned.laneDescriptor(), std::move(rivu), std::move(message),
                           kRealign, {.commandResults = trail, .state = realigned.state()});
  };

  RivuPlatformCommand branchProbeCommand = Builder::probeBranch(discardedBranch, descriptor);
  const RivuPlatformCommandResult branchProbe = co_await run(std::move(branchProbeCommand), trail);
  if (!branchProbe.succeeded()) {
    co_return failRetirement("main_chat_discard_branch_probe_failed",
                             commandFailureMessage(branchProbe));
  }
  // A branch that no longer exists was deleted before, and the discard counts as successful
  // without further commands.
  if (branchProbe.exitCode == 0) {
    RivuPlatformCommand resolveCommand = Builder::resolveRevision(descriptor, discardedBranch);
    const RivuPlatformCommandResult resolved = co_await run(std::move(resolveCommand), trail);
    // If the branch has moved since the discard was decided, it holds commits nobody agreed to
    // drop, so it is kept.
    if (!resolved.succeeded() || text::toLower(trimmedOutput(resolved)) != discardedHead) {
      co_return failRetirement("main_chat_discard_branch_revision_mismatch",
                               "The discarded Main Chat branch changed before local retirement.");
    }
    RivuPlatformCommand deleteCommand =
        Builder::deleteSourceBranch(descriptor, discardedHead, lane);
    const RivuPlatformCommandResult deleted = co_await run(std::move(deleteCommand), trail);
    RivuPlatformCommand reprobeCommand = Builder::probeBranch(discardedBranch, descriptor);
    const RivuPlatformCommandResult reprobe = co_await run(std::move(reprobeCommand), trail);
    // The deletion counts only if a second probe answers with exit code 1, which means that the
    // branch is gone.
    if (!deleted.succeeded() || !exitedWith(reprobe, 1)) {
      co_return failRetirement("main_chat_discard_branch_retirement_failed",
                               deleted.succeeded()
                                   ? std::string("The discarded Main Chat branch was retained "
                                                 "locally.")
                                   : commandFailureMessage(deleted));
    }
  }

  std::vector<std::string> keys = realignedResult.validationStepKeys();
  // Added also when the branch was already missing, because the key states the end result and not
  // that this call ran the deletion.
  keys.push_back("retired_discarded_generation_branch");
  RivuRepositoryOperationResult result(std::move(trail), kRealign,
                                       {.revision = realignedResult.revision(),
                                        .paths = realignedResult.paths(),
                                        .validationStepKeys = std::move(keys)});
  co_return RivuMainChatLaneResult(realigned.laneDescriptor(), std::move(result), realigned.state(),
                                   realigned.changed());
}

// ---- Recovery and the pull request mirror ----------------------------------------------------

QCoro::Task<RivuMainChatLaneResult> RivuGitRepositoryOrchestrator::recoverMainChatLane(
    Descriptor descriptor, RivuMainChatLaneState expectedState,
    RivuMainChatLaneDescriptor laneDescriptor) const {
  // Brings three views of one generation together: the caller's cloud state, the local record, and
  // the worktree's actual head. The head decides, as long as it contains the heads known to the
  // other two. The local lane may thus be ahead, but must not have diverged.
  validateMainChatLaneOwner(descriptor, laneDescriptor);
  expectedState.requireBelongsTo(laneDescriptor);
  const RivuMainChatDeliveryGeneration& cloud = expectedState.generation();

  const std::optional<RivuMainChatLaneState> record =
      co_await m_laneStateStore.read(laneDescriptor);
  // A missing record is accepted here and created at the end. An existing one must describe the
  // same generation with a compatible pull request, otherwise it cannot be told which side is
  // right.
  if (record && (!record->generation().hasSameGitIdentityAs(cloud) ||
                 !record->generation().hasCompatiblePullRequestMirror(cloud))) {
    co_return mainChatFailure(laneDescriptor, "main_chat_cloud_local_generation_mismatch",
                              "The cloud and local Main Chat delivery generations disagree. The "
                              "lane was left untouched.",
                              kRecover, {.state = record});
  }

  const std::string baseRevision = cloud.baseRevision();
  const RivuRepositoryLaneDescriptor lane = laneDescriptor.lane();
  // The lane is prepared before it is inspected, since the inspection supplies the head that the
  // rest of the method relies on.
  const RivuRepositoryOperationResult prepared =
      co_await prepareSourceLane(baseRevision, descriptor, lane);
  if (!prepared.succeeded()) {
    co_return RivuMainChatLaneResult(laneDescriptor, prepared.relabel(kRecover), record, false);
  }
  const RivuRepositoryOperationResult inspected = co_await inspectSourceLane(descriptor, lane);
  Trail trail = prepared.commandResults();
  appendTrail(trail, inspected.commandResults());
  if (!inspected.succeeded() || !inspected.revision()) {
    co_return mainChatFailure(
        laneDescriptor, inspected.failureCode().value_or("main_chat_lane_recovery_unavailable"),
        inspected.failureMessage().value_or(
            "The Main Chat worktree could not be inspected for recovery."),
        kRecover, {.commandResults = trail, .paths = inspected.paths(), .state = record});
  }
  const std::string head = *inspected.revision();
  auto fail = [&](std::string rivu, std::string message) {
    return mainChatFailure(laneDescriptor, std::move(rivu), std::move(message), kRecover,
                           {.commandResults = trail, .paths = inspected.paths(), .state = record});
  };

  // With the cloud at A and the lane at B built on A, recovery goes on. If the lane stands on a
  // commit that does not contain A, going on would lose the cloud's checkpoint.
  RivuPlatformCommand cloudAncestryCommand =
      Builder::verifyRevisionAncestor(cloud.headRevision(), head, descriptor);
  const RivuPlatformCommandResult cloudAncestry =
      co_await run(std::move(cloudAncestryCommand), trail);
  if (!exitedWith(cloudAncestry, 0)) {
    co_return fail("main_chat_cloud_head_not_in_local_lane",
                   "The local Main Chat branch does not contain the cloud checkpoint head and was "
                   "left untouched.");
  }
  // The local record can be ahead of the cloud, so its head needs its own ancestry test.
  if (record) {
    const RivuMainChatDeliveryGeneration& local = record->generation();
    RivuPlatformCommand localAncestryCommand =
        Builder::verifyRevisionAncestor(local.headRevision(), head, descriptor);
    const RivuPlatformCommandResult localAncestry =
        co_await run(std::move(localAncestryCommand), trail);
    if (!exitedWith(localAncestry, 0)) {
      co_return fail("main_chat_local_state_head_diverged",
                     "The Main Chat branch diverged from its crash-recovery mirror and was left "
                     "untouched.");
    }
    // Different ids are a contradiction only when the worktree, the cloud and the record all stand
    // at the same commit. At different heads, two ids simply name two checkpoints.
    if (head == cloud.headRevision() && head == local.headRevision() &&
        cloud.latestCheckpointId() && local.latestCheckpointId() &&
        cloud.latestCheckpointId() != local.latestCheckpointId()) {
      co_return fail("main_chat_checkpoint_identity_mismatch",
                     "The cloud and local Main Chat checkpoint identities disagree at the same "
                     "revision.");
    }
  }

  // Stays empty when the head matches neither side. With cloud and record both at A and the lane
  // at B, neither id describes B, so none is stored for it.
  std::optional<std::string> checkpointId;
  if (head == cloud.headRevision() && cloud.latestCheckpointId()) {
    checkpointId = cloud.latestCheckpointId();
  } else if (record && head == record->generation().headRevision()) {
    checkpointId = record->generation().latestCheckpointId();
  }
  // The pull request fields come from one side as a set. The record is used only if it exists and
  // the cloud has no pull request number, which keeps a pull request so far known only locally.
  const RivuMainChatDeliveryGeneration& mirror =
      cloud.pullRequestNumber() || !record ? cloud : record->generation();
  // The time is raised to the cloud's stamp and then to the record's, so the recovered generation
  // is not older than either.
  Instant updatedAt = notBefore(m_clock.now(), cloud.updatedAt());
  if (record) updatedAt = notBefore(updatedAt, record->generation().updatedAt());
  // The identity fields and the creation time come from the cloud, the head from the worktree, and
  // the pull request fields from the side chosen above.
  const RivuMainChatDeliveryGeneration recoveredGeneration({
      .generationId = cloud.generationId(),
      .branchRef = cloud.branchRef(),
      .baseRevision = cloud.baseRevision(),
      .headRevision = head,
      .latestCheckpointId = checkpointId,
      .providerRepositoryId = mirror.providerRepositoryId(),
      .pullRequestNumber = mirror.pullRequestNumber(),
      .pullRequestUrl = mirror.pullRequestUrl(),
      .createdAt = cloud.createdAt(),
      .updatedAt = updatedAt,
  });
  const RivuMainChatLaneState recovered =
      expectedState.withGeneration(recoveredGeneration, updatedAt);

  std::optional<RivuPlatformFoundationException> refused;
  try {
    // An existing record is replaced against the copy read at the start, while a missing one is
    // created. Either call can be refused if another attempt wrote in the meantime.
    if (record) {
      co_await m_laneStateStore.replace(laneDescriptor, *record, recovered);
    } else {
      co_await m_laneStateStore.create(laneDescriptor, recovered);
    }
  } catch (const RivuPlatformFoundationException& error) {
    refused.emplace(error);
  }
  if (refused) {
    // Awaited after the handler for the same reason as in realignment: a catch block cannot
    // contain co_await.
    const std::optional<RivuMainChatLaneState> reread =
        co_await m_laneStateStore.read(laneDescriptor);
    // Another attempt that wrote exactly this record is as good as this one.
    if (!reread || !reread->hasSameRecoveryRecordAs(recovered)) {
      co_return mainChatFailure(
          laneDescriptor, refused->code(), refused->message(), kRecover,
          {.commandResults = trail, .paths = inspected.paths(), .state = reread ? reread : record});
    }
  }

  // Compared with the record read at the start, not with the store's present content. An identical
  // record written by another attempt meanwhile therefore still counts as a change for this
  // caller.
  const bool changed = !record || record->generation().headRevision() != head ||
                       !record->hasSameRecoveryRecordAs(recovered);
  RivuRepositoryOperationResult result(
      std::move(trail), kRecover,
      {.revision = head,
       .paths = inspected.paths(),
       .validationStepKeys = {"cloud_generation_identity", "cloud_head_ancestry",
                              "local_head_ancestry", "source_lane_identity"}});
  co_return RivuMainChatLaneResult(laneDescriptor, std::move(result), recovered, changed);
}

// Adds the pull request to the stored generation without running a Git command. It returns the new
// state and reports its refusals as exceptions, unlike the lane operations, which put most of
// theirs into a result.
QCoro::Task<RivuMainChatLaneState> RivuGitRepositoryOrchestrator::recordMainChatPullRequestMirror(
    RivuMainChatLaneState expectedState, std::string pullRequestHeadRevision,
    RivuMainChatLaneDescriptor laneDescriptor, std::string providerRepositoryId,
    std::int64_t pullRequestNumber, std::string pullRequestUrl) const {
  expectedState.requireBelongsTo(laneDescriptor);
  const std::string head = RivuPathSafety::requireGitObjectId("mainChatPullRequestHeadRevision",
                                                              pullRequestHeadRevision);
  // The pull request must have been opened for exactly the recorded head. If the lane has since
  // been checkpointed from A to B, a pull request seen at A is refused, so the record does not tie
  // it to the wrong commit.
  if (head != expectedState.generation().headRevision()) {
    throw RivuPlatformFoundationException(
        "main_chat_pull_request_head_mismatch",
        "The Main Chat pull request mirror must match the exact checkpoint head.");
  }
  const std::optional<RivuMainChatLaneState> stored =
      co_await m_laneStateStore.read(laneDescriptor);
  // The new state is built from expectedState, so the stored record must still match it, or the
  // write would undo a newer one.
  if (!stored || !stored->hasSameRecoveryRecordAs(expectedState)) {
    throw RivuPlatformFoundationException(
        "main_chat_pull_request_state_changed",
        "The local Main Chat generation changed before its pull request could be mirrored.");
  }
  const Instant now = m_clock.now();
  const RivuMainChatDeliveryGeneration generation = expectedState.generation().recordPullRequest(
      pullRequestNumber, now, providerRepositoryId, head, pullRequestUrl);
  const RivuMainChatLaneState next = expectedState.withGeneration(generation, now);
  // A refusal by the store is not caught here. It reaches the caller as an exception, and the new
  // state is returned only after the write went through.
  co_await m_laneStateStore.replace(laneDescriptor, *stored, next);
  co_return next;
}

}  // namespace trevix
