/*
 * Turns the complete current state of a ticket or Main Chat lane into a commit where one is
 * needed, and into a checkpoint record that can also be pushed. Both entries lead to one shared
 * procedure that runs git step by step and passes the same trail to each command. It first proves
 * that the lane is the right one, then reads the set of changed paths, stages everything and
 * compares the two. Only when they agree does it commit, read the result back and build the
 * record. The order matters, because the paths read before staging are the measure for what was
 * staged.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/clock.h"
#include "base/text.h"
#include "platform/git/rivu_checkpoint_whitespace.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_git_repository_orchestrator_p.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <algorithm>
#include <set>
#include <utility>

namespace trevix {

namespace {

using orchestrator_detail::exitedWith;

using Builder = RivuGitCommandBuilder;
using Result = RivuRepositoryOperationResult;
using Operation = RivuRepositoryOperation;
using Trail = RivuGitRepositoryOrchestrator::Trail;
using Paths = std::vector<std::string>;

// Results are built with this operation for Main Chat lanes too; checkpointSourceLane relabels
// them before they reach its caller.
constexpr Operation kOperation = Operation::checkpointTicket;

// Without duplicates, ascending by UTF-16 code unit.
Paths sortedSet(Paths paths) {
  // The sort has to come first because std::unique drops only equal neighbours: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return text::compareUtf16(a, b) < 0;
  });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Splitting at NUL, which no file name can contain, keeps a path with spaces or line breaks in one
// piece.
Paths reportedPaths(const RivuPlatformCommandResult& result) {
  return RivuGitOutputParser::nullSeparatedRepositoryPaths(result.standardOutput);
}

// Each path must pass the repository-relative check, which throws, before the list is sorted.
// Callers may therefore pass paths in any order and with repeats.
Paths checkedPaths(const Paths& paths, std::string_view label) {
  Paths checked;
  checked.reserve(paths.size());
  for (const std::string& path : paths) {
    checked.push_back(RivuPathSafety::requireRepositoryRelativePath(label, path));
  }
  return sortedSet(std::move(checked));
}

bool samePaths(const Paths& a, const Paths& b) {
  return RivuGitOutputParser::sameRepositoryPaths(a, b);
}

// For refusals decided by a comparison made here: the message is a fixed sentence, and the paths
// show the caller which files are at issue. When a git command itself failed, commandRefused takes
// the sentence from that command instead.
Result refused(Trail trail, std::string rivu, std::string message, Paths paths = {}) {
  return Result(std::move(trail), kOperation,
                {.paths = std::move(paths),
                 .failureCode = std::move(rivu),
                 .failureMessage = std::move(message)});
}

Result commandRefused(Trail trail, const RivuPlatformCommandResult& failed, std::string rivu) {
  return RivuGitRepositoryOrchestrator::commandFailure(std::move(trail), failed, std::move(rivu),
                                                       kOperation);
}

// The lane's pending merge head: absent when none is pending; failed when git could not say.
struct MergeHead {
  // False by default, so an empty MergeHead means that git gave no usable answer.
  bool known = false;
  // Says something only when known is true; an empty value then means that no merge is pending.
  std::optional<std::string> revision;
};

// Exit 128 is read as no pending merge, and exit 0 as a commit id that must pass validation or
// throw. Any other ending, such as exit 1, leaves known false, and both callers stop there.
MergeHead mergeHeadOf(const RivuPlatformCommandResult& read, std::string_view label) {
  if (exitedWith(read, 128)) return {.known = true, .revision = std::nullopt};
  if (!exitedWith(read, 0)) return {};
  return {.known = true,
          .revision = RivuPathSafety::requireGitObjectId(label, text::trim(read.standardOutput))};
}

}  // namespace

QCoro::Task<Result> RivuGitRepositoryOrchestrator::checkpointTicket(
    std::string baseRevision, Descriptor descriptor, RivuHostLaunchIdentity launchIdentity,
    Lane lane, std::string message, std::optional<Paths> expectedScope, bool push,
    Paths resolvedConflictPaths) const {
  // The shared procedure accepts Main Chat lanes as well, so this check is what keeps them out of
  // the ticket entry.
  if (lane.kind() != RivuRepositoryLaneKind::ticket) {
    throw RivuPlatformFoundationException("checkpoint_ticket_lane_required",
                                          "Ticket checkpoints require a ticket lane.");
  }
  QCoro::Task<Result> checkpoint = checkpointSourceLaneInternal(
      std::move(baseRevision), std::move(descriptor), std::move(expectedScope),
      std::move(launchIdentity), std::move(lane), std::move(message), push,
      std::move(resolvedConflictPaths));
  co_return co_await std::move(checkpoint);
}

QCoro::Task<Result> RivuGitRepositoryOrchestrator::checkpointSourceLane(
    std::string baseRevision, Descriptor descriptor, RivuHostLaunchIdentity launchIdentity,
    Lane lane, std::string message, bool push, Paths resolvedConflictPaths) const {
  // No expected scope is passed, so the comparison with an earlier inspection is skipped and
  // whatever the lane holds now is checkpointed.
  QCoro::Task<Result> checkpoint = checkpointSourceLaneInternal(
      std::move(baseRevision), std::move(descriptor), std::nullopt, std::move(launchIdentity),
      std::move(lane), std::move(message), push, std::move(resolvedConflictPaths));
  const Result result = co_await std::move(checkpoint);
  co_return relabelSourceLaneResult(Operation::checkpointSourceLane, result);
}

// Arguments are checked before the first git command, so a bad descriptor, lane, identity, path or
// message throws with the lane untouched. After that, a failed command or comparison comes back as
// a result with the trail so far. A refusal after staging does not unstage anything; the next call
// reads the lane's state afresh.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::checkpointSourceLaneInternal(
    std::string baseRevision, Descriptor descriptor, std::optional<Paths> expectedScope,
    RivuHostLaunchIdentity launchIdentity, Lane lane, std::string message, bool push,
    Paths resolvedConflictPaths) const {
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (lane.kind() != RivuRepositoryLaneKind::ticket &&
      lane.kind() != RivuRepositoryLaneKind::mainChat) {
    throw RivuPlatformFoundationException(
        "checkpoint_source_lane_required",
        "Checkpoints can only be created from ticket or Main Chat source lanes.");
  }
  // The trimmed, lower-case forms are both tested and stored, so the same host is recorded in one
  // spelling.
  const std::string hostId = text::toLower(text::trim(launchIdentity.hostId()));
  const std::string hostSessionId = text::toLower(text::trim(launchIdentity.sessionId()));
  if (!RivuIdentifierGenerator::isUuidV4(hostId) ||
      !RivuIdentifierGenerator::isUuidV4(hostSessionId)) {
    throw RivuPlatformFoundationException("checkpoint_host_identity_invalid",
                                          "Checkpoint metadata requires a valid host identity.");
  }
  const std::string base = RivuPathSafety::requireGitObjectId("baseRevision", baseRevision);
  // Absent and empty are different: absent skips the scope comparison, while an empty list demands
  // that the lane has no changes at all.
  std::optional<Paths> expected;
  if (expectedScope) expected = checkedPaths(*expectedScope, "checkpointPath");
  const Paths resolved = checkedPaths(resolvedConflictPaths, "resolvedConflictPath");
  const std::string text = RivuPathSafety::requireCommitMessage(message);
  // Taken before git runs, so the record's creation time marks the start of the checkpoint and not
  // the moment of the commit.
  const Instant createdAt = m_clock.now();
  Trail trail;

  const RivuPlatformCommandResult probe =
      co_await run(Builder::probeLaneCommonDirectory(lane), trail);
  if (!exitedWith(probe, 0)) {
    co_return commandRefused(trail, probe, "checkpoint_ticket_lane_unavailable");
  }
  const std::string commonDirectory = RivuPathSafety::requireAbsolutePath(
      "checkpointLaneCommonDirectory", text::trim(probe.standardOutput));
  // A lane folder can exist and still belong to another repository. Comparing the resolved object
  // stores catches that before anything is staged.
  if (!isExactObjectStore(commonDirectory, d)) {
    co_return refused(trail, "checkpoint_ticket_lane_repository_mismatch",
                      "The checkpoint lane belongs to a different Git object store.");
  }

  const RivuPlatformCommandResult branch = co_await run(Builder::readLaneBranch(lane), trail);
  // The commit goes to whatever branch the lane has checked out, so a lane on another branch has
  // to be stopped here.
  if (!exitedWith(branch, 0) || text::trim(branch.standardOutput) != lane.revisionRef()) {
    co_return refused(trail, "checkpoint_ticket_lane_branch_mismatch",
                      "The checkpoint lane is not on its assigned ticket branch.");
  }

  // The base must be in the lane's history, or be exactly the merge the lane is concluding.
  const std::string notDescendant =
      "The ticket branch does not descend from its recorded base revision or contain it as the "
      "exact pending merge parent.";
  const RivuPlatformCommandResult mergeRead =
      co_await run(Builder::readTicketMergeHead(lane), trail);
  const MergeHead pendingMerge = mergeHeadOf(mergeRead, "checkpointMergeHead");
  // On purpose: a merge state git could not report ends here, since the base cannot be judged.
  if (!pendingMerge.known) {
    co_return refused(trail, "checkpoint_base_is_not_ancestor", notDescendant);
  }
  const RivuPlatformCommandResult ancestry =
      co_await run(Builder::verifyCheckpointBaseAncestor(base, lane), trail);
  // Exit 0 means the base is already in the lane's history. Otherwise the base must equal the
  // pending merge head: a lane at A that is merging base B does not contain B yet, but the commit
  // below makes B a parent. With no merge pending, the empty revision cannot equal the base, so
  // the lane is refused.
  if (!ancestry.succeeded() || (ancestry.exitCode != 0 && pendingMerge.revision != base)) {
    co_return refused(trail, "checkpoint_base_is_not_ancestor", notDescendant);
  }

  // Both listings are read before either is judged, so the trail holds both even when the first
  // one failed.
  const RivuPlatformCommandResult tracked =
      co_await run(Builder::readTicketTrackedChanges(lane), trail);
  const RivuPlatformCommandResult untracked =
      co_await run(Builder::readTicketUntrackedPaths(lane), trail);
  if (!tracked.succeeded()) {
    co_return commandRefused(trail, tracked, "checkpoint_tracked_paths_read_failed");
  }
  if (!untracked.succeeded()) {
    co_return commandRefused(trail, untracked, "checkpoint_untracked_paths_read_failed");
  }
  Paths scope = reportedPaths(tracked);
  const Paths untrackedPaths = reportedPaths(untracked);
  // Tracked changes and untracked files together form the scope; a path found in both lists counts
  // once.
  scope.insert(scope.end(), untrackedPaths.begin(), untrackedPaths.end());
  scope = sortedSet(std::move(scope));

  // The refusal carries the scope as it is now, so the caller can see what differs from its
  // inspection.
  if (expected && !samePaths(*expected, scope)) {
    co_return refused(trail, "checkpoint_scope_changed",
                      "The exclusive ticket lane changed after inspection; checkpoint it again "
                      "from the complete current state.",
                      scope);
  }

  // This read must come before staging, because adding a file replaces its conflict entries in the
  // index and would hide that it was ever in conflict.
  const RivuPlatformCommandResult unmerged =
      co_await run(Builder::readUnmergedTicketPaths(lane), trail);
  if (!unmerged.succeeded()) {
    co_return commandRefused(trail, unmerged, "checkpoint_unmerged_paths_read_failed");
  }
  const Paths unmergedPaths = sortedSet(reportedPaths(unmerged));
  // The sets must match exactly: with a and b unmerged, declaring only a is refused, and so is
  // declaring a, b and c. When nothing is unmerged, the declared list is not consulted.
  if (!unmergedPaths.empty() && !samePaths(unmergedPaths, resolved)) {
    co_return refused(trail, "checkpoint_unresolved_conflicts",
                      "Only the exact conflicts returned to the Worker can be checkpointed as "
                      "resolved.",
                      unmergedPaths);
  }

  const RivuPlatformCommandResult staged =
      co_await run(Builder::stageEntireTicketLane(lane), trail);
  if (!staged.succeeded()) co_return commandRefused(trail, staged, "checkpoint_stage_failed");

  // Read again to prove that staging cleared the conflict entries; a commit cannot be made while
  // some remain.
  const RivuPlatformCommandResult stillUnmerged =
      co_await run(Builder::readUnmergedTicketPaths(lane), trail);
  if (!stillUnmerged.succeeded()) {
    co_return commandRefused(trail, stillUnmerged, "checkpoint_unmerged_paths_read_failed");
  }
  if (Paths left = sortedSet(reportedPaths(stillUnmerged)); !left.empty()) {
    co_return refused(trail, "checkpoint_unresolved_conflicts",
                      "The ticket lane still contains unresolved merge conflicts.",
                      std::move(left));
  }

  const RivuPlatformCommandResult stagedRead =
      co_await run(Builder::readStagedCheckpointPaths(lane), trail);
  if (!stagedRead.succeeded()) {
    co_return commandRefused(trail, stagedRead, "checkpoint_staged_paths_read_failed");
  }
  // Compares the index with the scope read earlier. A file that appeared in the lane between that
  // read and the staging shows up here as an extra path and stops the checkpoint.
  if (Paths stagedPaths = sortedSet(reportedPaths(stagedRead)); !samePaths(stagedPaths, scope)) {
    co_return refused(trail, "checkpoint_staged_scope_mismatch",
                      "Git did not stage the exact complete ticket-lane change set.",
                      std::move(stagedPaths));
  }

  const RivuPlatformCommandResult check =
      co_await run(Builder::checkStagedCheckpoint(pendingMerge.revision, lane), trail);
  if (!check.succeeded()) {
    co_return commandRefused(trail, check, "checkpoint_staged_diff_invalid");
  }
  // Exit 2 is how git's diff check reports its findings, so it is handled apart from a failed
  // command. If the repair rewrites no file, the index still matches the working files and the
  // second staging is skipped.
  if (check.exitCode == 2) {
    const Paths rewritten = co_await RivuCheckpointWhitespace::repairDartEndings(
        scope, check.standardOutput, lane.sourceDirectory());
    if (!rewritten.empty()) {
      // The repair changed files in the working folder while the index still holds their old
      // content, so they must be staged and listed again.
      const RivuPlatformCommandResult restaged =
          co_await run(Builder::stageEntireTicketLane(lane), trail);
      if (!restaged.succeeded()) {
        co_return commandRefused(trail, restaged, "checkpoint_stage_failed");
      }
      const RivuPlatformCommandResult reread =
          co_await run(Builder::readStagedCheckpointPaths(lane), trail);
      if (!reread.succeeded()) {
        co_return commandRefused(trail, reread, "checkpoint_staged_paths_read_failed");
      }
      Paths repairedScope = sortedSet(reportedPaths(reread));
      const std::set<std::string> stagedSet(repairedScope.begin(), repairedScope.end());
      const std::set<std::string> scopeSet(scope.begin(), scope.end());
      const std::set<std::string> rewrittenSet(rewritten.begin(), rewritten.end());
      const bool strayStaged =
          std::any_of(repairedScope.begin(), repairedScope.end(),
                      [&scopeSet](const std::string& path) { return !scopeSet.contains(path); });
      // A file whose only change was repaired away may drop out; nothing else may.
      const bool lostPath = std::any_of(scope.begin(), scope.end(), [&](const std::string& path) {
        // With a scope of a.dart and b.txt and only a.dart rewritten, a staged set of just b.txt
        // passes, while just a.dart is refused because b.txt was lost without being repaired.
        return !stagedSet.contains(path) && !rewrittenSet.contains(path);
      });
      if (strayStaged || lostPath) {
        co_return refused(trail, "checkpoint_staged_scope_mismatch",
                          "The ticket scope changed during whitespace repair.",
                          std::move(repairedScope));
      }
      // From here on the scope is what is really staged, without files whose change was repaired
      // away; the final result reports this set.
      scope = std::move(repairedScope);
    }
  }

  const RivuPlatformCommandResult difference =
      co_await run(Builder::probeStagedCheckpoint(lane), trail);
  // Read anew instead of reusing the earlier answer, so the commit decision rests on the state
  // after staging and repair.
  const RivuPlatformCommandResult mergeReread =
      co_await run(Builder::readTicketMergeHead(lane), trail);
  if (!difference.succeeded()) {
    co_return commandRefused(trail, difference, "checkpoint_staged_diff_failed");
  }
  const MergeHead stillPending = mergeHeadOf(mergeReread, "checkpointMergeHead");
  // On purpose: without knowing whether a merge is pending, the commit cannot be decided.
  if (!stillPending.known) {
    co_return commandRefused(trail, mergeReread, "checkpoint_staged_diff_failed");
  }
  // Exit 1 means that something is staged. A pending merge needs its commit even when nothing
  // differs, or the merge would stay open. With exit 0 and no merge, no commit is made and the
  // checkpoint names the lane's existing head.
  const bool createdCommit = difference.exitCode == 1 || stillPending.revision.has_value();
  if (createdCommit) {
    const RivuPlatformCommandResult committed =
        co_await run(Builder::commitCheckpoint(lane, text), trail);
    if (!committed.succeeded()) {
      co_return commandRefused(trail, committed, "checkpoint_commit_failed");
    }
  }

  const RivuPlatformCommandResult status =
      co_await run(Builder::readCompleteLaneStatus(lane), trail);
  // This also runs when no commit was needed. Files written to the lane during the commit, for
  // example by another process, lead to a refusal here, although a commit made above stays in
  // place.
  if (!status.succeeded() || !text::trim(status.standardOutput).empty()) {
    co_return refused(trail, "checkpoint_lane_not_clean",
                      "Checkpointing did not leave the exclusive source lane clean.", scope);
  }

  // Read from the lane after the commit step, so it yields the new commit or, if none was made,
  // the existing head.
  const RivuPlatformCommandResult head = co_await run(Builder::readLaneRevision(lane), trail);
  if (!head.succeeded()) co_return commandRefused(trail, head, "checkpoint_revision_failed");
  const std::string revision =
      RivuPathSafety::requireGitObjectId("checkpointRevision", text::trim(head.standardOutput));

  // These paths span base to revision and can be wider than the scope. If an earlier checkpoint
  // from the same base changed a and this one changes b, the scope is b while the record lists a
  // and b.
  const RivuPlatformCommandResult changed =
      co_await run(Builder::readCandidateCheckpointPaths(base, revision, lane), trail);
  if (!changed.succeeded()) {
    co_return commandRefused(trail, changed, "checkpoint_candidate_paths_failed");
  }

  // Built before the push, with no push time, so that a failed push can still return the full
  // record.
  RivuRepositoryCheckpoint checkpoint(RivuRepositoryCheckpoint::Fields{
      .id = RivuIdentifierGenerator::uuidV4(),
      .workspaceId = d.workspaceId(),
      .repositoryId = d.repositoryId(),
      .ticketId = lane.ticketId(),
      .laneId = lane.id(),
      .laneKind = std::string(laneKindName(lane.kind())),
      .projectId = lane.projectId(),
      .deliveryGenerationId = lane.deliveryGenerationId(),
      .hostId = hostId,
      .hostSessionId = hostSessionId,
      .revisionRef = lane.revisionRef(),
      .baseRevision = base,
      .revision = revision,
      .paths = reportedPaths(changed),
      .createdCommit = createdCommit,
      .createdAt = createdAt,
      .pushedAt = std::nullopt,
  });

  if (push) {
    const RivuPlatformCommandResult pushed =
        co_await run(Builder::pushSourceCheckpoint(d, lane), trail);
    if (!pushed.succeeded()) {
      // The local checkpoint is complete; the caller keeps its record and may push it later.
      co_return Result(std::move(trail), kOperation,
                       {.revision = revision,
                        .checkpoint = std::move(checkpoint),
                        .paths = std::move(scope),
                        .failureCode = "checkpoint_push_failed",
                        .failureMessage = commandFailureMessage(pushed)});
    }
    // The push time is read only after git reported success, so a record without one was not
    // pushed by this call.
    checkpoint = checkpoint.withPushedAt(m_clock.now());
  }
  co_return Result(
      std::move(trail), kOperation,
      {.revision = revision, .checkpoint = std::move(checkpoint), .paths = std::move(scope)});
}

}  // namespace trevix
