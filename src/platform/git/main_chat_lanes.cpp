/*
 * Moves the persistent Main Chat worktree of a repository through its delivery generations:
 * checkpointing it, rotating it to a new branch after an integration or a discard, rebuilding its
 * crash-recovery record, and mirroring a pull request into that record. The record in the lane
 * state store is the shared state: a flow reads it, compares it with what the caller expects, does
 * its Git work, and then hands the same record back to the store as the one to be replaced. The
 * record is written after the Git work, so an interrupted run leaves the old generation on record
 * and a retry can pick up from there. Discard is built on the realignment, with a merge abort
 * before it and the retirement of the old branch after it. Invalid arguments raise, while
 * disagreements found by the Git flows come back as results that carry a failure code and the
 * commands run so far.
 */
#include "platform/git/main_chat_lanes.h"

#include "base/clock.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/lane_checkpoints.h"
#include "platform/git/lane_materialization.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/source_lanes.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
namespace step = lane_step;
using Builder = RivuGitCommandBuilder;

// The inner checkpoint and source lane calls return results labelled with their own operation;
// these labels replace it, so that a caller sees the Main Chat operation it asked for.
constexpr auto kCheckpoint = RivuRepositoryOperation::checkpointMainChatLane;
constexpr auto kRealign = RivuRepositoryOperation::realignMainChatLane;
constexpr auto kRecover = RivuRepositoryOperation::recoverMainChatLane;

// A copy of `result` whose trail starts with `prefix`; everything else is kept.
Result withTrailPrefix(const Trail& prefix, const Result& result) {
  // The prefix goes in first because a trail lists commands in the order they ran. With two abort
  // commands in the prefix and five from the realignment, the copy holds seven, the abort's first.
  Trail trail = prefix;
  appendTrail(trail, result.commandResults());
  return Result(std::move(trail), result.operation(),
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
  // With a clock at 10:00 and a floor of 10:05 this gives 10:05, so a clock that was set back
  // cannot date a new record before the one it follows.
  return std::max(now, floor);
}

// Lowers the letter case of printed object ids before they are compared. The id on the other side
// of the comparison is used as it stands.
std::string lowerOutput(const RivuPlatformCommandResult& result) {
  return text::toLower(trimmedOutput(result));
}

}  // namespace

// Raises on a mismatch instead of returning a failure, because a foreign descriptor is a caller's
// error and not a state of the lane. Checkpoint, both realignments and recovery call it before
// they read the store or run a command; the pull request mirror has no repository descriptor to
// check against.
void MainChatLanes::validateMainChatLaneOwner(const Descriptor& descriptor,
                                              const RivuMainChatLaneDescriptor& laneDescriptor) {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  RivuRepositoryDescriptorSafety::validateLane(descriptor, laneDescriptor.lane());
  // The workspace, repository and state root must match exactly, and the worktree must lie below
  // the lane root. The added slash matters: with the root /data/lanes, a plain prefix test would
  // also accept /data/lanes-old/x.
  const bool owned =
      laneDescriptor.workspaceId() == descriptor.workspaceId() &&
      laneDescriptor.repositoryId() == descriptor.repositoryId() &&
      laneDescriptor.stateRootDirectory() == descriptor.mainChatStateRootDirectory() &&
      laneDescriptor.lane().sourceDirectory().starts_with(descriptor.mainChatLaneRootDirectory() +
                                                          "/");
  if (!owned) {
    throw RivuPlatformFoundationException(
        std::string(failure::kMainChatLaneRepositoryOwnerMismatch),
        "The Main Chat lane descriptor does not belong to this repository materialization.");
  }
}

// Builds a failed lane result without a revision or checkpoint. The state in `details` is what the
// caller is told about the record, and it stays empty where none was found. The closing false is
// the flag that changed() returns.
RivuMainChatLaneResult MainChatLanes::mainChatFailure(RivuMainChatLaneDescriptor laneDescriptor,
                                                      std::string_view failureCode,
                                                      std::string failureMessage,
                                                      RivuRepositoryOperation operation,
                                                      FailureDetails details) {
  Result result(std::move(details.commandResults), operation,
                {.paths = std::move(details.paths),
                 .failureCode = std::string(failureCode),
                 .failureMessage = std::move(failureMessage)});
  // Descriptor, result and state are moved along, so the arguments are spent after this call.
  return RivuMainChatLaneResult(std::move(laneDescriptor), std::move(result),
                                std::move(details.state), false);
}

// ---- Checkpoint ---------------------------------------------------------------------------------

QCoro::Task<RivuMainChatLaneResult> MainChatLanes::checkpointMainChatLane(
    MainChatCheckpointRequest request) const {
  // This reference points into the coroutine's own copy of the request, so it stays valid across
  // the awaits below.
  const RivuMainChatLaneDescriptor& laneDescriptor = request.laneDescriptor;
  validateMainChatLaneOwner(request.descriptor, laneDescriptor);
  request.expectedState.requireBelongsTo(laneDescriptor);

  const std::optional<RivuMainChatLaneState> stored =
      co_await m_context.laneStateStore().read(laneDescriptor);
  // The record is the fence against a concurrent run. A missing record counts as changed too, and
  // both cases end before the checkpoint can commit or push anything. The state returned is the
  // one just read, so the caller can see what replaced its expectation.
  if (!stored || !stored->hasSameRecoveryRecordAs(request.expectedState)) {
    co_return mainChatFailure(laneDescriptor, failure::kMainChatCheckpointStateChanged,
                              "The Main Chat crash-recovery state changed before checkpointing. "
                              "No Git command was run.",
                              kCheckpoint, {.state = stored});
  }

  // The base comes from the expected state, which the check above has just matched with the stored
  // record, and not from the lane descriptor's own generation.
  CheckpointRequest checkpointRequest{
      .baseRevision = request.expectedState.generation().baseRevision(),
      .descriptor = request.descriptor,
      .launchIdentity = request.launchIdentity,
      .lane = laneDescriptor.lane(),
      .message = request.message,
      .push = request.push,
  };
  QCoro::Task<Result> checkpointing =
      m_checkpoints.checkpointSourceLane(std::move(checkpointRequest));
  const Result result = (co_await std::move(checkpointing)).relabel(kCheckpoint);
  // A failed push still made a complete local checkpoint: its head is recorded all the same.
  if (!result.checkpoint() || !result.revision()) {
    co_return RivuMainChatLaneResult(laneDescriptor, result, stored, false);
  }

  // Builds the new generation from the stored record and not from the caller's copy. Only the
  // checkpoint id, head and time are new; the base is passed through unchanged. The time is held
  // at or after the previous update.
  const RivuMainChatDeliveryGeneration& current = stored->generation();
  const Instant time = notBefore(m_context.clock().now(), current.updatedAt());
  const RivuMainChatDeliveryGeneration next = current.recordCheckpoint(
      current.baseRevision(), result.checkpoint()->id(), time, *result.revision());
  const RivuMainChatLaneState nextState = stored->withGeneration(next, next.updatedAt());
  // The refusal is copied out of the handler, so that the result is built after the try block has
  // ended. An exception of another type is not caught here and reaches the caller.
  std::optional<RivuPlatformFoundationException> refused;
  try {
    co_await m_context.laneStateStore().replace(laneDescriptor, *stored, nextState);
  } catch (const RivuPlatformFoundationException& error) {
    refused.emplace(error);
  }
  // The checkpoint result is kept but gets the store's code and message, so a refused record turns
  // an otherwise good checkpoint into a failure. The state handed back is the one read at the
  // start, not `nextState`.
  if (refused) {
    // The commit (and push) stay; the caller must not assume the record moved.
    Result failed = result.relabel(kCheckpoint, refused->code(), refused->message());
    co_return RivuMainChatLaneResult(laneDescriptor, std::move(failed), stored, true);
  }
  co_return RivuMainChatLaneResult(laneDescriptor, result, nextState, false);
}

// ---- Realignment --------------------------------------------------------------------------------

// A realignment under way: what it was asked, the record it found and the commands it ran.
struct MainChatLanes::Realigning {
  // `request` is owned here because the steps refer to it across awaits. `verified` is the checked
  // id that each step compares against. `stored` is the record as read, handed back to the store
  // as the expected old value at the end. `trail` grows with each command, and a failure copies it
  // as it stands at that moment.
  MainChatRealignRequest request;
  std::string verified;
  RivuMainChatLaneDescriptor nextLane;
  RivuMainChatLaneState stored;
  Trail trail;

  // Fails on `lane` with the commands so far; the record stays as it was found.
  RivuMainChatLaneResult fail(std::string_view code, std::string message,
                              const RivuMainChatLaneDescriptor& lane) const {
    return mainChatFailure(lane, code, std::move(message), kRealign,
                           {.commandResults = trail, .paths = {}, .state = stored});
  }
  // Reports on the current lane, which is right as long as the next generation has not been
  // confirmed. The final verification passes the next lane instead, since the worktree should be
  // on that branch by then.
  RivuMainChatLaneResult fail(std::string_view code, std::string message) const {
    return fail(code, std::move(message), request.laneDescriptor);
  }
};

// Rotates the lane in four stages: the main line is proved to be at the verified revision, the
// worktree is switched to the next branch, the switched lane is read again, and the record is
// replaced last. A run that breaks off after the switch can be repeated, since the second stage
// recognises a worktree that already stands on the next branch.
QCoro::Task<RivuMainChatLaneResult> MainChatLanes::realignMainChatLaneAfterIntegration(
    MainChatRealignRequest request, IntegrationLockContext context) const {
  const RivuMainChatLaneDescriptor& laneDescriptor = request.laneDescriptor;
  const RivuMainChatDeliveryGeneration& next = request.nextGeneration;
  validateMainChatLaneOwner(request.descriptor, laneDescriptor);
  request.expectedState.requireBelongsTo(laneDescriptor);
  std::string verified = RivuPathSafety::requireGitObjectId("mainChatVerifiedDefaultRevision",
                                                            request.verifiedDefaultRevision);

  const RivuMainChatDeliveryGeneration& current = laneDescriptor.generation();
  // The next generation needs another id and another branch, its base and head both at the
  // verified revision, and no checkpoint or pull request. For a verified revision V, a generation
  // with base V and head W is refused, because W would be work that this rotation has not
  // verified.
  const bool startsClean = next.generationId() != current.generationId() &&
                           next.branchRef() != current.branchRef() &&
                           next.baseRevision() == verified && next.headRevision() == verified &&
                           !next.latestCheckpointId() && !next.pullRequestNumber();
  if (!startsClean) {
    // The store has not been read at this point, so the state returned is the caller's own
    // expectation.
    co_return mainChatFailure(laneDescriptor, failure::kMainChatNextGenerationInvalid,
                              "A new Main Chat delivery generation must start clean at the "
                              "verified default revision with a new branch and no delivery "
                              "identity.",
                              kRealign, {.state = request.expectedState});
  }
  // Lane id and project id are carried over, so the new descriptor stands for the same lane with
  // another generation.
  RivuMainChatLaneDescriptor nextLane =
      request.descriptor.mainChatLane(next, laneDescriptor.laneId(), laneDescriptor.projectId());

  const std::optional<RivuMainChatLaneState> stored =
      co_await m_context.laneStateStore().read(laneDescriptor);
  if (!stored) {
    co_return mainChatFailure(laneDescriptor, failure::kMainChatRealignStateMissing,
                              "The current Main Chat crash-recovery record is missing. The "
                              "worktree was left untouched.",
                              kRealign);
  }
  // This test must come before the comparison with the expected state. After a finished rotation
  // the record holds the next generation, so a repeated call would otherwise be turned down as a
  // mismatch although its work is done.
  if (stored->generation().hasSameGitIdentityAs(next)) {
    // Rotated before: only report where the next lane stands.
    QCoro::Task<Result> inspecting =
        m_sourceLanes.inspectSourceLane(request.descriptor, nextLane.lane());
    const Result inspected = co_await std::move(inspecting);
    co_return RivuMainChatLaneResult(nextLane, inspected.relabel(kRealign), stored, false);
  }
  if (!stored->hasSameRecoveryRecordAs(request.expectedState)) {
    co_return mainChatFailure(laneDescriptor, failure::kMainChatRealignGenerationMismatch,
                              "The Main Chat generation changed before realignment. The worktree "
                              "was left untouched.",
                              kRealign, {.state = stored});
  }

  // The request is moved here, and the references taken from it above must not be used from now
  // on. The stages read what they need through `realigning`.
  Realigning realigning{.request = std::move(request),
                        .verified = std::move(verified),
                        .nextLane = std::move(nextLane),
                        .stored = *stored,
                        .trail = {}};
  // Policy: stop on the first failure; nothing before the branch switch changes the lane.
  if (auto failed = co_await verifyMainLine(realigning, context)) co_return std::move(*failed);
  if (auto failed = co_await moveToNextBranch(realigning)) co_return std::move(*failed);
  if (auto failed = co_await verifyNextLane(realigning)) co_return std::move(*failed);
  co_return co_await rotateRecord(realigning);
}

// Each stage returns an empty optional to let the realignment go on, or the finished failure. This
// one brings the object store and then the managed main lane to the verified revision before the
// Main Chat worktree is touched.
QCoro::Task<std::optional<RivuMainChatLaneResult>> MainChatLanes::verifyMainLine(
    Realigning& realigning, IntegrationLockContext context) const {
  const Descriptor& descriptor = realigning.request.descriptor;
  const Result refreshed = co_await m_materialization.refreshObjectStore(descriptor);
  appendTrail(realigning.trail, refreshed.commandResults());
  // Two failures share this branch. A failed refresh brings its own code and message; a refresh
  // that worked but ended at another revision has to fall back on the mismatch code given here.
  if (!refreshed.succeeded() || refreshed.revision() != realigning.verified) {
    co_return realigning.fail(
        refreshed.failureCode().value_or(
            std::string(failure::kMainChatVerifiedDefaultRevisionMismatch)),
        refreshed.failureMessage().value_or("The current default branch does not match the "
                                            "server-verified integration tip."));
  }

  const RivuRepositoryLaneDescriptor mainLane = descriptor.mainLane();
  // The caller's lock context is passed on to the preparation of the main lane, which is the one
  // step in this stage that receives it.
  const Result warmed = co_await m_materialization.prepareWarmLane(descriptor, mainLane, context);
  appendTrail(realigning.trail, warmed.commandResults());
  if (!warmed.succeeded() || warmed.revision() != realigning.verified) {
    co_return realigning.fail(
        warmed.failureCode().value_or(std::string(failure::kMainChatMainLaneNotVerified)),
        warmed.failureMessage().value_or(
            "The clean managed main lane did not reach the verified integration tip."));
  }
  const RivuPlatformCommandResult mainStatus =
      co_await m_context.run(Builder::readCompleteLaneStatus(mainLane), realigning.trail);
  // A lane at the right revision can still hold local files, so the status is read as well. Any
  // output at all counts as dirty.
  if (!mainStatus.succeeded() || !trimmedOutput(mainStatus).empty()) {
    co_return realigning.fail(failure::kMainChatMainLaneDirty,
                              "The managed main lane contains local files and was left untouched.");
  }
  co_return std::nullopt;
}

// Handles three starting points: the worktree is already on the next branch, the next branch
// exists but is not checked out, or it has yet to be created. Nothing is changed until store,
// cleanliness, branch and head have been checked.
QCoro::Task<std::optional<RivuMainChatLaneResult>> MainChatLanes::moveToNextBranch(
    Realigning& realigning) const {
  const Descriptor& descriptor = realigning.request.descriptor;
  const RivuMainChatDeliveryGeneration& next = realigning.request.nextGeneration;
  const RivuRepositoryLaneDescriptor& lane = realigning.request.laneDescriptor.lane();
  Trail& trail = realigning.trail;
  // All four run before any is judged.
  const RivuPlatformCommandResult probe =
      co_await m_context.run(Builder::probeLaneCommonDirectory(lane), trail);
  const RivuPlatformCommandResult branch =
      co_await m_context.run(Builder::readLaneBranch(lane), trail);
  const RivuPlatformCommandResult status =
      co_await m_context.run(Builder::readCompleteLaneStatus(lane), trail);
  const RivuPlatformCommandResult revision =
      co_await m_context.run(Builder::readLaneRevision(lane), trail);
  // An exit code of exactly 0 is asked of the two probes because succeeded() can also hold for
  // other codes, as the branch probe further down shows, where exit 1 is an accepted answer.
  if (!exitedWith(probe, 0) || !exitedWith(branch, 0) || !status.succeeded() ||
      !trimmedOutput(status).empty() || !revision.succeeded()) {
    co_return realigning.fail(failure::kMainChatRealignLaneNotClean,
                              "The persistent Main Chat worktree is unavailable or not clean and "
                              "was left untouched.");
  }
  const std::string commonDirectory =
      RivuPathSafety::requireAbsolutePath("mainChatRealignCommonDirectory", trimmedOutput(probe));
  // A worktree of another clone could have the same branch name and even the same head, so the
  // store is compared before either of them is trusted as an identity.
  if (!GitLaneContext::isExactObjectStore(commonDirectory, descriptor)) {
    co_return realigning.fail(
        failure::kMainChatRealignRepositoryMismatch,
        "The persistent Main Chat worktree belongs to another Git object store.");
  }
  const std::string head = objectIdOutput("mainChatRealignRevision", revision);
  const std::string checkedOutBranch = trimmedOutput(branch);

  // Covers a run that switched the worktree but did not get to replace the record. If the branch
  // is the next one and the head is the verified revision, there is nothing left to switch. If
  // that branch has moved on to another commit, or a third branch is checked out, the lane is left
  // alone.
  if (checkedOutBranch != lane.revisionRef()) {
    // Switched before: only the next generation's branch at the verified revision will do.
    if (checkedOutBranch != next.branchRef() || head != realigning.verified) {
      co_return realigning.fail(
          failure::kMainChatRealignBranchMismatch,
          "The persistent Main Chat worktree is on an unexpected delivery branch.");
    }
    co_return std::nullopt;
  }
  // The head must still be the one the caller expected. If the expected head was A and someone has
  // since committed B on the branch, switching now would leave B behind on a branch that is about
  // to be replaced.
  if (head != realigning.request.expectedState.generation().headRevision()) {
    co_return realigning.fail(failure::kMainChatRealignHeadChanged,
                              "The Main Chat branch changed after integration verification and "
                              "was left untouched.");
  }
  const RivuPlatformCommandResult nextProbe =
      co_await m_context.run(Builder::probeBranch(next.branchRef(), descriptor), trail);
  // Exit 1 means the branch does not exist and passes this test; it is told apart from exit 0
  // below. A probe that did not succeed says nothing about the branch, so neither creating nor
  // switching would be justified.
  if (!nextProbe.succeeded()) {
    co_return realigning.fail(failure::kMainChatNextBranchProbeFailed,
                              GitLaneContext::commandFailureMessage(nextProbe));
  }
  const RivuRepositoryLaneDescriptor& nextLane = realigning.nextLane.lane();
  // The new branch starts at the verified revision and not at the current head, which is how the
  // lane leaves the old generation's commits.
  if (nextProbe.exitCode == 1) {
    const RivuPlatformCommandResult created = co_await m_context.run(
        Builder::switchSourceLaneToNewBranch(realigning.verified, nextLane), trail);
    if (!created.succeeded()) {
      co_return realigning.fail(failure::kMainChatGenerationCreationFailed,
                                GitLaneContext::commandFailureMessage(created));
    }
    co_return std::nullopt;
  }
  // The branch exists (an earlier attempt made it): it must stand exactly at the verified base.
  const RivuPlatformCommandResult resolved =
      co_await m_context.run(Builder::resolveRevision(descriptor, next.branchRef()), trail);
  if (!resolved.succeeded() || lowerOutput(resolved) != realigning.verified) {
    co_return realigning.fail(
        failure::kMainChatNextBranchNotCleanBase,
        "The next Main Chat generation branch already exists at another revision.");
  }
  // The existing branch has just been resolved to the verified revision, so this switch brings in
  // no commits beyond it.
  const RivuPlatformCommandResult switched =
      co_await m_context.run(Builder::switchSourceLaneToExistingBranch(nextLane), trail);
  if (!switched.succeeded()) {
    co_return realigning.fail(failure::kMainChatGenerationSwitchFailed,
                              GitLaneContext::commandFailureMessage(switched));
  }
  co_return std::nullopt;
}

// Reads the lane again instead of relying on the exit code of the switch. It also runs when the
// previous stage found the switch already made. The record is rotated only if branch, head and
// clean status hold together.
QCoro::Task<std::optional<RivuMainChatLaneResult>> MainChatLanes::verifyNextLane(
    Realigning& realigning) const {
  const RivuRepositoryLaneDescriptor& nextLane = realigning.nextLane.lane();
  Trail& trail = realigning.trail;
  // All three run before any is judged.
  const RivuPlatformCommandResult branch =
      co_await m_context.run(Builder::readLaneBranch(nextLane), trail);
  const RivuPlatformCommandResult revision =
      co_await m_context.run(Builder::readLaneRevision(nextLane), trail);
  const RivuPlatformCommandResult status =
      co_await m_context.run(Builder::readCompleteLaneStatus(nextLane), trail);
  if (!exitedWith(branch, 0) ||
      trimmedOutput(branch) != realigning.request.nextGeneration.branchRef() ||
      !revision.succeeded() || lowerOutput(revision) != realigning.verified ||
      !status.succeeded() || !trimmedOutput(status).empty()) {
    co_return realigning.fail(failure::kMainChatRealignVerificationFailed,
                              "The persistent Main Chat worktree did not reach the exact clean "
                              "next generation.",
                              realigning.nextLane);
  }
  co_return std::nullopt;
}

// Writes the record as the last stage. The store is addressed with the current lane descriptor,
// for the write as well as the reread, while the result carries the next lane.
QCoro::Task<RivuMainChatLaneResult> MainChatLanes::rotateRecord(Realigning& realigning) const {
  const RivuMainChatDeliveryGeneration& next = realigning.request.nextGeneration;
  const RivuMainChatLaneDescriptor& laneDescriptor = realigning.request.laneDescriptor;
  // The floor is the next generation's own update time, so the record is not dated earlier than
  // the generation it holds.
  const Instant time = notBefore(m_context.clock().now(), next.updatedAt());
  const RivuMainChatLaneState rotated = realigning.stored.withGeneration(next, time);
  // Shared by the two ways to succeed: this run replaced the record, or another one had already
  // done so. The flag tells them apart, with true for the record that was found on rereading. The
  // four step keys stand for the stages that were passed before this point.
  const auto succeed = [&realigning](std::optional<RivuMainChatLaneState> state, bool changed) {
    Result result(realigning.trail, kRealign,
                  {.revision = realigning.verified,
                   .validationStepKeys = {std::string(step::kVerifiedDefaultRevision),
                                          std::string(step::kCleanMainLane),
                                          std::string(step::kCleanMainChatLane),
                                          std::string(step::kRotatedDeliveryGeneration)}});
    return RivuMainChatLaneResult(realigning.nextLane, std::move(result), std::move(state),
                                  changed);
  };
  // C++ does not allow co_await inside a catch handler, so the error is kept here and the store is
  // read again after the block.
  std::optional<RivuPlatformFoundationException> refused;
  try {
    co_await m_context.laneStateStore().replace(laneDescriptor, realigning.stored, rotated);
  } catch (const RivuPlatformFoundationException& error) {
    refused.emplace(error);
  }
  if (!refused) co_return succeed(rotated, false);

  // Another attempt that rotated to this very generation is as good as this one.
  const std::optional<RivuMainChatLaneState> reread =
      co_await m_context.laneStateStore().read(laneDescriptor);
  // The comparison covers the Git identity and not the whole record, because another run may have
  // written the same generation with a different time.
  if (reread && reread->generation().hasSameGitIdentityAs(next)) co_return succeed(reread, true);
  // The refusal is reported with the newest record known, or with the one read at the start if the
  // reread finds none. The worktree has already been switched, hence the next lane.
  co_return mainChatFailure(realigning.nextLane, refused->code(), refused->message(), kRealign,
                            {.commandResults = realigning.trail,
                             .paths = {},
                             .state = reread ? reread : realigning.stored});
}

// Gives up the current generation: aborts a merge left open in the lane, realigns to the next
// generation, then removes the old branch. It can be repeated after a break at any of these
// points, since each part first checks whether its work is already done.
QCoro::Task<RivuMainChatLaneResult> MainChatLanes::realignMainChatLaneAfterDiscard(
    MainChatRealignRequest request, IntegrationLockContext context) const {
  const RivuMainChatLaneDescriptor& laneDescriptor = request.laneDescriptor;
  validateMainChatLaneOwner(request.descriptor, laneDescriptor);
  request.expectedState.requireBelongsTo(laneDescriptor);
  // An argument error is raised before the merge below is aborted, not after.
  RivuPathSafety::requireGitObjectId("mainChatVerifiedDefaultRevision",
                                     request.verifiedDefaultRevision);

  const std::optional<RivuMainChatLaneState> stored =
      co_await m_context.laneStateStore().read(laneDescriptor);
  if (!stored) {
    co_return mainChatFailure(laneDescriptor, failure::kMainChatDiscardStateMissing,
                              "The Main Chat discard recovery record is missing. The worktree "
                              "was left untouched.",
                              kRealign);
  }
  // If an earlier run rotated the record but did not get to delete the branch, the record no
  // longer matches the expected state. That case is let through so that the retirement can still
  // be finished.
  const bool rotated = stored->generation().hasSameGitIdentityAs(request.nextGeneration);
  if (!rotated && !stored->hasSameRecoveryRecordAs(request.expectedState)) {
    co_return mainChatFailure(laneDescriptor, failure::kMainChatDiscardGenerationMismatch,
                              "The Main Chat generation changed before discard realignment. The "
                              "worktree was left untouched.",
                              kRealign, {.state = stored});
  }

  Trail trail;  // policy: stop on the first failure; abort, realign, then retire the branch
  // After a rotation the worktree belongs to the next generation, so a merge found there would not
  // be the discarded one.
  if (!rotated) {
    if (auto failed = co_await abortDiscardedMerge(request, *stored, trail)) {
      co_return std::move(*failed);
    }
  }
  const std::string& discardedBranch = laneDescriptor.lane().revisionRef();
  // Checks two names, the default branch built from its short name, such as refs/heads/main for
  // main, and the ref of the managed main lane, since the two could differ. It comes before the
  // realignment, so a forbidden branch stops the discard while the record still holds the old
  // generation.
  if (discardedBranch == "refs/heads/" + request.descriptor.defaultBranchName() ||
      discardedBranch == request.descriptor.mainLane().revisionRef()) {
    co_return mainChatFailure(
        laneDescriptor, failure::kMainChatDiscardDefaultBranchForbidden,
        "The managed default branch can never be retired by Main Chat discard.", kRealign,
        {.commandResults = trail, .paths = {}, .state = stored});
  }

  // The realignment takes its request by value and moves from it, and the retirement below still
  // needs the branch and head. It therefore gets a copy.
  MainChatRealignRequest realign = request;
  QCoro::Task<RivuMainChatLaneResult> realigning =
      realignMainChatLaneAfterIntegration(std::move(realign), context);
  RivuMainChatLaneResult realigned = co_await std::move(realigning);
  // `trail` holds just the abort's commands at this point; the realignment kept its own. Both come
  // together in the retirement. The request is passed by reference and lives in this coroutine's
  // frame until the await is over.
  QCoro::Task<RivuMainChatLaneResult> retiring =
      retireDiscardedBranch(request, std::move(realigned), std::move(trail));
  co_return co_await std::move(retiring);
}

// Returns an empty optional both when no merge was open and when the abort left a clean lane. The
// failure lambda captures the trail by reference, so it reports the commands that have run when it
// is called.
QCoro::Task<std::optional<RivuMainChatLaneResult>> MainChatLanes::abortDiscardedMerge(
    const MainChatRealignRequest& request, const RivuMainChatLaneState& stored,
    Trail& trail) const {
  const auto fail = [&](std::string_view code, std::string message) {
    return mainChatFailure(request.laneDescriptor, code, std::move(message), kRealign,
                           {.commandResults = trail, .paths = {}, .state = stored});
  };
  const RivuRepositoryLaneDescriptor& lane = request.laneDescriptor.lane();
  const std::string& discardedHead = request.expectedState.generation().headRevision();
  const RivuPlatformCommandResult mergeHead =
      co_await m_context.run(Builder::readTicketMergeHead(lane), trail);
  if (!mergeHead.succeeded()) {
    co_return fail(failure::kMainChatDiscardMergeProbeFailed,
                   GitLaneContext::commandFailureMessage(mergeHead));
  }
  // The probe worked but found no merge head, so there is nothing to abort. The checks on store,
  // branch and head are left to the realignment in this case.
  if (mergeHead.exitCode != 0) co_return std::nullopt;

  // Only the fenced lane's own merge is aborted: same store, branch and head.
  const RivuPlatformCommandResult probe =
      co_await m_context.run(Builder::probeLaneCommonDirectory(lane), trail);
  const RivuPlatformCommandResult branch =
      co_await m_context.run(Builder::readLaneBranch(lane), trail);
  const RivuPlatformCommandResult revision =
      co_await m_context.run(Builder::readLaneRevision(lane), trail);
  // An abort throws away the state of the merge in the worktree, so one mismatch is enough to
  // refuse it. The head is compared with the expected generation's head, since an open merge has
  // not yet moved the branch.
  const bool sameLane = exitedWith(probe, 0) &&
                        trimmedOutput(probe) == request.descriptor.objectStoreDirectory() &&
                        exitedWith(branch, 0) && trimmedOutput(branch) == lane.revisionRef() &&
                        revision.succeeded() && lowerOutput(revision) == discardedHead;
  if (!sameLane) {
    co_return fail(failure::kMainChatDiscardMergeIdentityMismatch,
                   "The conflicted Main Chat source lane no longer matches its fenced discard "
                   "authority.");
  }
  const RivuPlatformCommandResult aborted =
      co_await m_context.run(Builder::abortSourceLaneMerge(lane), trail);
  const RivuPlatformCommandResult status =
      co_await m_context.run(Builder::readCompleteLaneStatus(lane), trail);
  // The status is read even after a failed abort, so the trail shows how the lane was left. An
  // abort that reports success but leaves files behind is a failure as well, and the message
  // depends on which of the two happened.
  if (!aborted.succeeded() || !status.succeeded() || !trimmedOutput(status).empty()) {
    co_return fail(failure::kMainChatDiscardMergeAbortFailed,
                   aborted.succeeded() ? std::string("The discarded Main Chat conflict did not "
                                                     "return to its exact clean checkpoint.")
                                       : GitLaneContext::commandFailureMessage(aborted));
  }
  co_return std::nullopt;
}

// Runs after the rotation, because a branch that is still checked out in the worktree should not
// be deleted. A failure here leaves the rotated record in place, and a repeated discard comes back
// to this point.
QCoro::Task<RivuMainChatLaneResult> MainChatLanes::retireDiscardedBranch(
    const MainChatRealignRequest& request, RivuMainChatLaneResult realigned, Trail trail) const {
  // The trail keeps the merge abort too, so that it names every command this discard ran.
  const Result realignedResult = withTrailPrefix(trail, realigned.result());
  // The realignment's failure is passed on with the longer trail, and the discarded branch is
  // kept.
  if (!realigned.succeeded()) {
    co_return RivuMainChatLaneResult(realigned.laneDescriptor(), realignedResult, realigned.state(),
                                     realigned.changed());
  }
  // From here on `trail` is the joined list, and the commands below are added to it. The lambda
  // captures it by reference, so a failure includes them.
  trail = realignedResult.commandResults();
  const auto fail = [&](std::string_view code, std::string message) {
    return mainChatFailure(realigned.laneDescriptor(), code, std::move(message), kRealign,
                           {.commandResults = trail, .paths = {}, .state = realigned.state()});
  };
  const Descriptor& descriptor = request.descriptor;
  const RivuRepositoryLaneDescriptor& lane = request.laneDescriptor.lane();
  const std::string& discardedBranch = lane.revisionRef();
  const std::string& discardedHead = request.expectedState.generation().headRevision();

  const RivuPlatformCommandResult branchProbe =
      co_await m_context.run(Builder::probeBranch(discardedBranch, descriptor), trail);
  if (!branchProbe.succeeded()) {
    co_return fail(failure::kMainChatDiscardBranchProbeFailed,
                   GitLaneContext::commandFailureMessage(branchProbe));
  }
  // Exit 1 means that the branch is already gone, for example after an earlier run; the deletion
  // is skipped and the retirement counts as done.
  if (branchProbe.exitCode == 0) {
    const RivuPlatformCommandResult resolved =
        co_await m_context.run(Builder::resolveRevision(descriptor, discardedBranch), trail);
    // The branch must still stand at the head the caller gave up. If the discarded head was A and
    // the branch is now at B, B was never part of the decision and the branch stays.
    if (!resolved.succeeded() || lowerOutput(resolved) != discardedHead) {
      co_return fail(failure::kMainChatDiscardBranchRevisionMismatch,
                     "The discarded Main Chat branch changed before local retirement.");
    }
    // The expected head is passed to the deletion as well, since the branch could move between the
    // check above and this command.
    const RivuPlatformCommandResult deleted =
        co_await m_context.run(Builder::deleteSourceBranch(descriptor, discardedHead, lane), trail);
    const RivuPlatformCommandResult reprobe =
        co_await m_context.run(Builder::probeBranch(discardedBranch, descriptor), trail);
    // Success needs both a deletion that reports success and a second probe that exits with
    // exactly 1, which means the branch is absent.
    if (!deleted.succeeded() || !exitedWith(reprobe, 1)) {
      co_return fail(failure::kMainChatDiscardBranchRetirementFailed,
                     deleted.succeeded()
                         ? std::string("The discarded Main Chat branch was retained locally.")
                         : GitLaneContext::commandFailureMessage(deleted));
    }
  }

  // Extends the step keys of the realignment instead of starting a new list, so the result names
  // the steps of both parts.
  std::vector<std::string> keys = realignedResult.validationStepKeys();
  keys.push_back(std::string(step::kRetiredDiscardedGenerationBranch));
  Result result(std::move(trail), kRealign,
                {.revision = realignedResult.revision(),
                 .paths = realignedResult.paths(),
                 .validationStepKeys = std::move(keys)});
  co_return RivuMainChatLaneResult(realigned.laneDescriptor(), std::move(result), realigned.state(),
                                   realigned.changed());
}

// ---- Recovery and the pull request mirror -------------------------------------------------------

// A recovery under way: the cloud's generation, the local record and what the lane showed.
struct MainChatLanes::Recovering {
  // `expectedState` holds the cloud's view and `record` the local one, which is empty if the local
  // file was lost. `paths` and `head` describe the worktree as inspected; `head` stays empty until
  // the inspection has delivered a revision, and the later steps rely on it being set.
  Descriptor descriptor;
  RivuMainChatLaneState expectedState;
  RivuMainChatLaneDescriptor laneDescriptor;
  std::optional<RivuMainChatLaneState> record;
  Trail trail;
  std::vector<std::string> paths;
  std::string head;

  RivuMainChatLaneResult fail(std::string_view code, std::string message) const {
    return mainChatFailure(laneDescriptor, code, std::move(message), kRecover,
                           {.commandResults = trail, .paths = paths, .state = record});
  }
};

// Rebuilds the local record from three sources: the cloud's generation, the local record if there
// is one, and the head found in the worktree. The worktree's head wins, provided that it contains
// what the other two have recorded.
QCoro::Task<RivuMainChatLaneResult> MainChatLanes::recoverMainChatLane(
    Descriptor descriptor, RivuMainChatLaneState expectedState,
    RivuMainChatLaneDescriptor laneDescriptor) const {
  validateMainChatLaneOwner(descriptor, laneDescriptor);
  expectedState.requireBelongsTo(laneDescriptor);
  const RivuMainChatDeliveryGeneration& cloud = expectedState.generation();

  const std::optional<RivuMainChatLaneState> record =
      co_await m_context.laneStateStore().read(laneDescriptor);
  // A missing record is accepted, since recreating it is one purpose of recovery. An existing one
  // must name the same generation and a compatible pull request. Differing heads are not judged
  // here but by the ancestry checks later on.
  if (record && (!record->generation().hasSameGitIdentityAs(cloud) ||
                 !record->generation().hasCompatiblePullRequestMirror(cloud))) {
    co_return mainChatFailure(laneDescriptor, failure::kMainChatCloudLocalGenerationMismatch,
                              "The cloud and local Main Chat delivery generations disagree. The "
                              "lane was left untouched.",
                              kRecover, {.state = record});
  }

  // A copy and not a reference, because the descriptor it comes from is moved into `recovering`
  // below.
  const RivuRepositoryLaneDescriptor lane = laneDescriptor.lane();
  const Result prepared =
      co_await m_sourceLanes.prepareSourceLane(cloud.baseRevision(), descriptor, lane);
  if (!prepared.succeeded()) {
    co_return RivuMainChatLaneResult(laneDescriptor, prepared.relabel(kRecover), record, false);
  }
  const Result inspected = co_await m_sourceLanes.inspectSourceLane(descriptor, lane);
  // `cloud` refers into the expected state that is moved here, so it must not be used after this
  // point; the later steps take it from `recovering`. The trail starts with the preparation's
  // commands, and the inspection's follow.
  Recovering recovering{.descriptor = std::move(descriptor),
                        .expectedState = std::move(expectedState),
                        .laneDescriptor = std::move(laneDescriptor),
                        .record = record,
                        .trail = prepared.commandResults(),
                        .paths = inspected.paths(),
                        .head = {}};
  appendTrail(recovering.trail, inspected.commandResults());
  if (!inspected.succeeded() || !inspected.revision()) {
    co_return recovering.fail(
        inspected.failureCode().value_or(std::string(failure::kMainChatLaneRecoveryUnavailable)),
        inspected.failureMessage().value_or(
            "The Main Chat worktree could not be inspected for recovery."));
  }
  recovering.head = *inspected.revision();
  // Policy: stop on the first disagreement; the lane is never changed past preparation.
  if (auto failed = co_await verifyRecoveredHead(recovering)) co_return std::move(*failed);
  co_return co_await writeRecoveredRecord(recovering);
}

// The worktree's head may be ahead of both records but must contain them. With the cloud at A, the
// local record at B and the worktree at C, both A and B have to be ancestors of C; otherwise
// adopting C would drop recorded work.
QCoro::Task<std::optional<RivuMainChatLaneResult>> MainChatLanes::verifyRecoveredHead(
    Recovering& recovering) const {
  const RivuMainChatDeliveryGeneration& cloud = recovering.expectedState.generation();
  const std::string& head = recovering.head;
  const RivuPlatformCommandResult cloudAncestry = co_await m_context.run(
      Builder::verifyRevisionAncestor(cloud.headRevision(), head, recovering.descriptor),
      recovering.trail);
  // Only exit 0 proves the ancestry. A definite no and a command that could not answer are treated
  // alike, and the recovery stops.
  if (!exitedWith(cloudAncestry, 0)) {
    co_return recovering.fail(failure::kMainChatCloudHeadNotInLocalLane,
                              "The local Main Chat branch does not contain the cloud checkpoint "
                              "head and was left untouched.");
  }
  if (!recovering.record) co_return std::nullopt;

  const RivuMainChatDeliveryGeneration& local = recovering.record->generation();
  const RivuPlatformCommandResult localAncestry = co_await m_context.run(
      Builder::verifyRevisionAncestor(local.headRevision(), head, recovering.descriptor),
      recovering.trail);
  if (!exitedWith(localAncestry, 0)) {
    co_return recovering.fail(failure::kMainChatLocalStateHeadDiverged,
                              "The Main Chat branch diverged from its crash-recovery mirror and "
                              "was left untouched.");
  }
  // Matters only if worktree, cloud and local record stand at the same revision and both records
  // carry a checkpoint id. Two ids for one commit cannot be settled here. If one id is missing or
  // the heads differ, the choice is made when the record is written.
  if (head == cloud.headRevision() && head == local.headRevision() && cloud.latestCheckpointId() &&
      local.latestCheckpointId() && cloud.latestCheckpointId() != local.latestCheckpointId()) {
    co_return recovering.fail(failure::kMainChatCheckpointIdentityMismatch,
                              "The cloud and local Main Chat checkpoint identities disagree at "
                              "the same revision.");
  }
  co_return std::nullopt;
}

// Merges the sources into one generation and writes it. Identity, branch, base and creation time
// come from the cloud, the head from the worktree, and the checkpoint and pull request from
// whichever side fits.
QCoro::Task<RivuMainChatLaneResult> MainChatLanes::writeRecoveredRecord(
    Recovering& recovering) const {
  const RivuMainChatDeliveryGeneration& cloud = recovering.expectedState.generation();
  const std::optional<RivuMainChatLaneState>& record = recovering.record;
  const std::string& head = recovering.head;

  // A checkpoint id belongs to one exact head. With the worktree at C, the cloud at A and the
  // local record at C, the local id is taken; if neither stands at C, the id stays empty, because
  // C has not been recorded as a checkpoint by either side. The cloud's id comes first when both
  // could apply.
  std::optional<std::string> checkpointId;
  if (head == cloud.headRevision() && cloud.latestCheckpointId()) {
    checkpointId = cloud.latestCheckpointId();
  } else if (record && head == record->generation().headRevision()) {
    checkpointId = record->generation().latestCheckpointId();
  }
  // The three pull request fields are taken from one side together, so they cannot be mixed. The
  // cloud is used if it has a number or there is no local record; otherwise the local record keeps
  // a pull request that the cloud does not know about yet.
  const RivuMainChatDeliveryGeneration& mirror =
      cloud.pullRequestNumber() || !record ? cloud : record->generation();
  Instant updatedAt = notBefore(m_context.clock().now(), cloud.updatedAt());
  // The result is the latest of clock, cloud and local time. With the clock at 10:00, the cloud at
  // 10:02 and the local record at 10:05, the new record is dated 10:05.
  if (record) updatedAt = notBefore(updatedAt, record->generation().updatedAt());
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
      recovering.expectedState.withGeneration(recoveredGeneration, updatedAt);

  const RivuMainChatLaneStateStore& store = m_context.laneStateStore();
  std::optional<RivuPlatformFoundationException> refused;
  try {
    // Replacing names the record that was read, while creating is for the case that none was
    // found. Either can be refused if another run wrote in between, and the refusal is looked into
    // after the block, where co_await is allowed again.
    if (record) {
      co_await store.replace(recovering.laneDescriptor, *record, recovered);
    } else {
      co_await store.create(recovering.laneDescriptor, recovered);
    }
  } catch (const RivuPlatformFoundationException& error) {
    refused.emplace(error);
  }
  if (refused) {
    const std::optional<RivuMainChatLaneState> reread =
        co_await store.read(recovering.laneDescriptor);
    // Another attempt that wrote exactly this record is as good as this one.
    if (!reread || !reread->hasSameRecoveryRecordAs(recovered)) {
      co_return mainChatFailure(recovering.laneDescriptor, refused->code(), refused->message(),
                                kRecover,
                                {.commandResults = recovering.trail,
                                 .paths = recovering.paths,
                                 .state = reread ? reread : record});
    }
  }

  // Measured against the record read at the start, so it is also true if another run wrote the
  // recovered record first. A newly created record counts as a change.
  const bool changed = !record || record->generation().headRevision() != head ||
                       !record->hasSameRecoveryRecordAs(recovered);
  // The trail is moved out here, so recovering.fail() would report no commands after this line.
  Result result(
      std::move(recovering.trail), kRecover,
      {.revision = head,
       .paths = recovering.paths,
       .validationStepKeys = {
           std::string(step::kCloudGenerationIdentity), std::string(step::kCloudHeadAncestry),
           std::string(step::kLocalHeadAncestry), std::string(step::kSourceLaneIdentity)}});
  co_return RivuMainChatLaneResult(recovering.laneDescriptor, std::move(result), recovered,
                                   changed);
}

// Runs no Git command and returns the new state directly. For that reason its disagreements raise,
// unlike in the flows above, which return a failed result with a trail.
QCoro::Task<RivuMainChatLaneState> MainChatLanes::recordMainChatPullRequestMirror(
    MainChatPullRequestMirror mirror) const {
  mirror.expectedState.requireBelongsTo(mirror.laneDescriptor);
  const std::string head = RivuPathSafety::requireGitObjectId("mainChatPullRequestHeadRevision",
                                                              mirror.pullRequestHeadRevision);
  // A pull request opened for an older head must not be attached to a newer checkpoint. If the
  // expected generation is at B and the pull request at A, the mirror is refused before the store
  // is read.
  if (head != mirror.expectedState.generation().headRevision()) {
    throw RivuPlatformFoundationException(
        std::string(failure::kMainChatPullRequestHeadMismatch),
        "The Main Chat pull request mirror must match the exact checkpoint head.");
  }
  const std::optional<RivuMainChatLaneState> stored =
      co_await m_context.laneStateStore().read(mirror.laneDescriptor);
  if (!stored || !stored->hasSameRecoveryRecordAs(mirror.expectedState)) {
    throw RivuPlatformFoundationException(
        std::string(failure::kMainChatPullRequestStateChanged),
        "The local Main Chat generation changed before its pull request could be mirrored.");
  }
  const Instant now = m_context.clock().now();
  const RivuMainChatDeliveryGeneration generation =
      mirror.expectedState.generation().recordPullRequest(
          mirror.pullRequestNumber, now, mirror.providerRepositoryId, head, mirror.pullRequestUrl);
  const RivuMainChatLaneState next = mirror.expectedState.withGeneration(generation, now);
  // A refusal by the store is not caught here and goes straight to the caller, so `next` is
  // returned only after the write has gone through.
  co_await m_context.laneStateStore().replace(mirror.laneDescriptor, *stored, next);
  co_return next;
}

}  // namespace trevix
