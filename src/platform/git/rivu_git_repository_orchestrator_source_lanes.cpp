/*
 * Prepares and inspects the worktrees that hold source lanes. Preparation either adds a missing
 * worktree or brings an existing one up to its remote checkpoint, moving it only by fast-forward,
 * and then reads HEAD for the result. Inspection reports HEAD and the changed paths without
 * altering the lane. Each job has a ticket entry point, which insists on a ticket lane, and a
 * source entry point, which rewords the result; both lead to the same internal method, whose codes
 * and messages speak of tickets. The remote state is what the local remote-tracking reference
 * says, as no fetch is run here.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/text.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_git_repository_orchestrator_p.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

using orchestrator_detail::failureResult;
using orchestrator_detail::revisionResult;

using Builder = RivuGitCommandBuilder;
using Operation = RivuRepositoryOperation;
using Result = RivuRepositoryOperationResult;
using Trail = RivuGitRepositoryOrchestrator::Trail;
using Kind = RivuRepositoryLaneKind;

// Both internal methods stamp their results with these ticket operations even for a main chat
// lane; the source entry points replace them afterwards.
constexpr Operation kPrepare = Operation::prepareTicketLane;
constexpr Operation kInspect = Operation::inspectTicketLane;

// The internal methods check this themselves, since the source entry points pass the lane on
// without looking at its kind.
bool isSourceLane(const RivuRepositoryLaneDescriptor& lane) {
  return lane.kind() == Kind::ticket || lane.kind() == Kind::mainChat;
}

// "refs/remotes/<remote>/<branch>": the copy of the lane's branch that the last refresh left.
std::string remoteCheckpointRef(const RivuRepositoryMaterializationDescriptor& d,
                                const RivuRepositoryLaneDescriptor& lane) {
  // With remote origin, refs/heads/ticket/7 loses its first 11 characters and becomes
  // refs/remotes/origin/ticket/7. A name without that prefix is appended whole.
  constexpr std::string_view heads = "refs/heads/";
  const std::string& ref = lane.revisionRef();
  const std::string branch = ref.starts_with(heads) ? ref.substr(heads.size()) : ref;
  return "refs/remotes/" + d.remoteName() + "/" + branch;
}

// Strips the newline git prints and checks the id before it goes into a result or a further
// command. The label tells the validator which value it is looking at.
std::string objectId(std::string_view label, const RivuPlatformCommandResult& result) {
  return RivuPathSafety::requireGitObjectId(label, text::trim(result.standardOutput));
}

// The search resumes behind the inserted text, so a replacement that contains the searched word is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// ---- Preparation ----------------------------------------------------------------------------

QCoro::Task<Result> RivuGitRepositoryOrchestrator::prepareTicketLane(std::string baseRevision,
                                                                     Descriptor descriptor,
                                                                     Lane lane) const {
  // Only the kind is checked here. The result goes back unchanged, since the internal wording
  // already fits a ticket lane.
  if (lane.kind() != Kind::ticket) {
    throw RivuPlatformFoundationException("ticket_lane_required",
                                          "Ticket preparation requires a source-only ticket lane.");
  }
  co_return co_await prepareSourceLaneInternal(std::move(baseRevision), std::move(descriptor),
                                               std::move(lane));
}

// Accepts ticket and main chat lanes alike. Only returned results are reworded; an exception from
// the internal method passes through as it is.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::prepareSourceLane(std::string baseRevision,
                                                                     Descriptor descriptor,
                                                                     Lane lane) const {
  const Result result = co_await prepareSourceLaneInternal(std::move(baseRevision),
                                                           std::move(descriptor), std::move(lane));
  co_return relabelSourceLaneResult(Operation::prepareSourceLane, result);
}

// Splits on whether the lane's worktree exists. A missing one is added from the local branch, the
// remote checkpoint or the base; an existing one is identified and then synchronized. Both paths
// meet at the final read of HEAD.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::prepareSourceLaneInternal(
    std::string baseRevision, Descriptor descriptor, Lane lane) const {
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (!isSourceLane(lane)) {
    throw RivuPlatformFoundationException(
        "source_lane_required", "Source-lane preparation requires a ticket or Main Chat lane.");
  }
  // Checked on each call, yet it never moves an existing lane: it serves only as the default
  // starting point when a worktree is added.
  const std::string base = RivuPathSafety::requireGitObjectId("baseRevision", baseRevision);
  Trail trail;

  // Only the common root is created here. The lane's own directory is left to the command that
  // adds the worktree.
  const std::vector<std::string> roots{d.ticketLaneRootDirectory()};
  const RivuPlatformCommandResult made = co_await run(Builder::ensureDirectories(roots), trail);
  if (!made.succeeded()) {
    co_return commandFailure(trail, made, "ticket_lane_directory_materialization_failed", kPrepare);
  }
  const std::vector<std::string> managed{d.repositoryRootDirectory(), d.objectStoreDirectory(),
                                         d.ticketLaneRootDirectory(), lane.sourceDirectory()};
  // Placed before the first git command that uses the lane, so the managed paths are examined
  // before git follows them. The lane's directory is on the list although a new lane may not have
  // one yet.
  co_await m_pathVerifier.requireManagedDirectories(managed, d.sourceWorkspaceRootDirectory());

  const RivuPlatformCommandResult probe =
      co_await run(Builder::probeLaneCommonDirectory(lane), trail);
  if (!probe.succeeded())
    co_return commandFailure(trail, probe, "ticket_lane_probe_failed", kPrepare);

  // Exit 128 is the answer that no worktree is there. It has passed the success test above, so it
  // must be told apart by its number.
  if (probe.exitCode == 128) {
    const RivuPlatformCommandResult local =
        co_await run(Builder::probeBranch(lane.revisionRef(), d), trail);
    if (!local.succeeded()) {
      co_return commandFailure(trail, local, "ticket_branch_probe_failed", kPrepare);
    }
    // Exit 1 means the reference does not exist, which the probe reports as an answer and not as a
    // failure.
    const bool branchMissing = local.exitCode == 1;
    // With base A, no local branch and a remote checkpoint at B, the lane starts at B. Without the
    // checkpoint it starts at A.
    std::string start = base;
    if (branchMissing) {
      // A branch pushed from another Mac (or before the lane was retired) wins over the base.
      const std::string remoteRef = remoteCheckpointRef(d, lane);
      const RivuPlatformCommandResult remote =
          co_await run(Builder::probeBranch(remoteRef, d), trail);
      if (!remote.succeeded()) {
        co_return commandFailure(trail, remote, "ticket_remote_branch_probe_failed", kPrepare);
      }
      if (remote.exitCode == 0) {
        const RivuPlatformCommandResult resolved =
            co_await run(Builder::resolveRevision(d, remoteRef), trail);
        if (!resolved.succeeded()) {
          co_return commandFailure(trail, resolved, "ticket_remote_branch_revision_failed",
                                   kPrepare);
        }
        // The resolved commit is used instead of the reference name, so a refresh in between
        // cannot change where the lane starts.
        start = objectId("ticketRemoteBranchRevision", resolved);
      }
    }
    // The flag tells the builder whether the branch is new or already exists.
    const RivuPlatformCommandResult added =
        co_await run(Builder::addTicketWorktree(start, branchMissing, d, lane), trail);
    if (!added.succeeded()) {
      co_return commandFailure(trail, added, "ticket_lane_creation_failed", kPrepare);
    }
  } else {
    const std::string common = RivuPathSafety::requireAbsolutePath(
        "ticketLaneCommonDirectory", text::trim(probe.standardOutput));
    // Without this test, a checkout of another repository at the same path would be synchronized
    // as though it were the lane.
    if (!isExactObjectStore(common, d)) {
      co_return failureResult(trail, "ticket_lane_repository_mismatch",
                              "The ticket lane belongs to a different Git object store.", kPrepare);
    }
    const RivuPlatformCommandResult branch = co_await run(Builder::readLaneBranch(lane), trail);
    // The exit code is tested as well as success, because a command can count as succeeded with a
    // non-zero exit.
    if (!branch.succeeded() || branch.exitCode != 0 ||
        text::trim(branch.standardOutput) != lane.revisionRef()) {
      co_return failureResult(trail, "ticket_lane_branch_mismatch",
                              "The existing ticket lane is not on its assigned branch.", kPrepare);
    }
    // The lane is copied, not moved, because it is needed again for reading HEAD below.
    const Result synchronized = co_await synchronizeExistingTicketLane(descriptor, lane);
    // Joined before the outcome is judged, so a failed synchronization also reports the commands
    // it ran, in order after the earlier ones.
    trail.insert(trail.end(), synchronized.commandResults().begin(),
                 synchronized.commandResults().end());
    if (!synchronized.succeeded()) {
      co_return Result(trail, kPrepare,
                       {.failureCode = synchronized.failureCode(),
                        .failureMessage = synchronized.failureMessage()});
    }
  }

  // Read afresh on both paths. The synchronization result cannot be relied on for this, as it has
  // no revision when the branch was never pushed.
  const RivuPlatformCommandResult head = co_await run(Builder::readLaneRevision(lane), trail);
  if (!head.succeeded()) {
    co_return commandFailure(trail, head, "ticket_lane_revision_failed", kPrepare);
  }
  std::string revision = objectId("ticketLaneRevision", head);
  co_return revisionResult(std::move(trail), std::move(revision), kPrepare);
}

// Compares the lane with its remote checkpoint and changes files in one case only: the lane is
// strictly behind and has no local changes. Equal or ahead leaves it as it is and succeeds;
// diverged or changed leaves it as it is and fails.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::synchronizeExistingTicketLane(
    Descriptor descriptor, Lane lane) const {
  const Descriptor& d = descriptor;
  const std::string remoteRef = remoteCheckpointRef(d, lane);
  Trail trail;

  const RivuPlatformCommandResult probe = co_await run(Builder::probeBranch(remoteRef, d), trail);
  if (!probe.succeeded()) {
    co_return commandFailure(trail, probe, "ticket_remote_branch_probe_failed", kPrepare);
  }
  // Never pushed: the lane is the only copy of its work and stays as it is.
  if (probe.exitCode == 1) co_return Result(std::move(trail), kPrepare);

  const RivuPlatformCommandResult localRead = co_await run(Builder::readLaneRevision(lane), trail);
  const RivuPlatformCommandResult remoteRead =
      co_await run(Builder::resolveRevision(d, remoteRef), trail);
  if (!localRead.succeeded()) {
    co_return commandFailure(trail, localRead, "ticket_local_branch_revision_failed", kPrepare);
  }
  if (!remoteRead.succeeded()) {
    co_return commandFailure(trail, remoteRead, "ticket_remote_branch_revision_failed", kPrepare);
  }
  const std::string local = objectId("ticketLocalBranchRevision", localRead);
  const std::string remote = objectId("ticketRemoteBranchRevision", remoteRead);
  // Equal commits need no ancestry commands, and local changes do not matter because nothing will
  // be moved.
  if (local == remote) co_return revisionResult(std::move(trail), local, kPrepare);

  // Asks whether the remote commit lies in the lane's history. If so, the lane merely has commits
  // that are not in the checkpoint yet, and they are kept.
  const RivuPlatformCommandResult ahead =
      co_await run(Builder::verifyRevisionAncestor(remote, local, d), trail);
  if (!ahead.succeeded()) {
    co_return commandFailure(trail, ahead, "ticket_branch_ancestry_check_failed", kPrepare);
  }
  if (ahead.exitCode == 0) co_return revisionResult(std::move(trail), local, kPrepare);

  // The same question with the arguments swapped, now asking whether the lane is behind.
  const RivuPlatformCommandResult behind =
      co_await run(Builder::verifyRevisionAncestor(local, remote, d), trail);
  if (!behind.succeeded()) {
    co_return commandFailure(trail, behind, "ticket_branch_ancestry_check_failed", kPrepare);
  }
  // Neither commit contains the other. If both grew from A, the lane to B and the remote to C, a
  // fast-forward to C would drop B from the branch.
  if (behind.exitCode != 0) {
    co_return failureResult(
        trail, "ticket_branch_diverged_from_remote_checkpoint",
        "The local ticket branch diverged from its remote checkpoint and was left untouched.",
        kPrepare);
  }

  // Local changes are looked at only now, since a fast-forward is the one step that rewrites
  // files. A lane that is equal or ahead may therefore hold uncommitted work and still pass.
  const RivuPlatformCommandResult tracked =
      co_await run(Builder::readTicketTrackedChanges(lane), trail);
  const RivuPlatformCommandResult untracked =
      co_await run(Builder::readTicketUntrackedPaths(lane), trail);
  if (!tracked.succeeded()) {
    co_return commandFailure(trail, tracked, "ticket_lane_tracked_changes_unavailable", kPrepare);
  }
  if (!untracked.succeeded()) {
    co_return commandFailure(trail, untracked, "ticket_lane_untracked_paths_unavailable", kPrepare);
  }
  // Tested without trimming: the lists are separated by null characters, so any output at all
  // names at least one path.
  if (!tracked.standardOutput.empty() || !untracked.standardOutput.empty()) {
    co_return failureResult(trail, "ticket_lane_has_uncheckpointed_local_changes",
                            "The remote ticket checkpoint advanced while this lane had local "
                            "changes; both were left untouched.",
                            kPrepare);
  }

  // To the revision just judged, not the reference: a refresh running meanwhile may have moved
  // the reference to a commit that was never checked against this lane.
  const RivuPlatformCommandResult forwarded =
      co_await run(Builder::fastForwardTicketLane(lane, remote), trail);
  if (!forwarded.succeeded()) {
    co_return commandFailure(trail, forwarded, "ticket_lane_fast_forward_failed", kPrepare);
  }
  // The id that was compared and fast-forwarded to; the caller still reads HEAD for its own
  // result.
  co_return revisionResult(std::move(trail), remote, kPrepare);
}

// ---- Inspection -----------------------------------------------------------------------------

QCoro::Task<Result> RivuGitRepositoryOrchestrator::inspectTicketLane(Descriptor descriptor,
                                                                     Lane lane) const {
  if (lane.kind() != Kind::ticket) {
    throw RivuPlatformFoundationException("ticket_lane_required",
                                          "Ticket inspection requires a source-only ticket lane.");
  }
  co_return co_await inspectSourceLaneInternal(std::move(descriptor), std::move(lane));
}

// Like the source preparation, it leaves the kind check to the internal method and only rewords
// what comes back.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::inspectSourceLane(Descriptor descriptor,
                                                                     Lane lane) const {
  const Result result = co_await inspectSourceLaneInternal(std::move(descriptor), std::move(lane));
  co_return relabelSourceLaneResult(Operation::inspectSourceLane, result);
}

// Checks the lane's identity exactly as preparation does, but nothing is created or repaired: a
// missing lane, another repository or another branch is a failure.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::inspectSourceLaneInternal(Descriptor descriptor,
                                                                             Lane lane) const {
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (!isSourceLane(lane)) {
    throw RivuPlatformFoundationException("source_lane_required",
                                          "Source-lane inspection requires a source-only lane.");
  }
  Trail trail;

  const RivuPlatformCommandResult probe =
      co_await run(Builder::probeLaneCommonDirectory(lane), trail);
  // The extra exit code test matters, because the probe counts exit 128 as success. Preparation
  // would add the worktree then, whereas inspection has nothing to read.
  if (!probe.succeeded() || probe.exitCode != 0) {
    co_return commandFailure(trail, probe, "ticket_lane_inspection_unavailable", kInspect);
  }
  const std::string common = RivuPathSafety::requireAbsolutePath("ticketLaneCommonDirectory",
                                                                 text::trim(probe.standardOutput));
  if (!isExactObjectStore(common, d)) {
    co_return failureResult(trail, "ticket_lane_repository_mismatch",
                            "The ticket lane belongs to a different Git object store.", kInspect);
  }
  const RivuPlatformCommandResult branch = co_await run(Builder::readLaneBranch(lane), trail);
  if (!branch.succeeded() || branch.exitCode != 0 ||
      text::trim(branch.standardOutput) != lane.revisionRef()) {
    co_return failureResult(trail, "ticket_lane_branch_mismatch",
                            "The ticket lane is not on its assigned ticket branch.", kInspect);
  }

  const RivuPlatformCommandResult tracked =
      co_await run(Builder::readTicketTrackedChanges(lane), trail);
  if (!tracked.succeeded()) {
    co_return commandFailure(trail, tracked, "ticket_lane_tracked_changes_unavailable", kInspect);
  }
  const RivuPlatformCommandResult untracked =
      co_await run(Builder::readTicketUntrackedPaths(lane), trail);
  if (!untracked.succeeded()) {
    co_return commandFailure(trail, untracked, "ticket_lane_untracked_paths_unavailable", kInspect);
  }
  const RivuPlatformCommandResult head = co_await run(Builder::readLaneRevision(lane), trail);
  if (!head.succeeded()) {
    co_return commandFailure(trail, head, "ticket_lane_revision_failed", kInspect);
  }
  std::string revision = objectId("ticketLaneRevision", head);

  // Tracked and untracked changes come from separate commands and are merged into one list; a lane
  // without changes yields an empty one.
  std::vector<std::string> paths =
      RivuGitOutputParser::nullSeparatedRepositoryPaths(tracked.standardOutput);
  std::vector<std::string> others =
      RivuGitOutputParser::nullSeparatedRepositoryPaths(untracked.standardOutput);
  paths.insert(paths.end(), std::make_move_iterator(others.begin()),
               std::make_move_iterator(others.end()));
  // Ordering by UTF-16 units differs from comparing the bytes. U+1F600 starts with the unit D83D
  // and sorts before U+FF01, while its UTF-8 form starts with F0 and would sort after EF.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return text::compareUtf16(a, b) < 0;
  });
  // Only neighbouring duplicates are removed, so the sort must come first. A path could be in both
  // lists, for example when a file was dropped from the index but remains on disk.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  co_return Result(std::move(trail), kInspect,
                   {.revision = std::move(revision), .paths = std::move(paths)});
}

// ---- Source-lane wording --------------------------------------------------------------------

RivuRepositoryOperationResult RivuGitRepositoryOrchestrator::relabelSourceLaneResult(
    RivuRepositoryOperation operation, const RivuRepositoryOperationResult& result) {
  // The operation, code and message are replaced together, so a source caller does not get a
  // ticket code beside a source operation.
  return result.relabel(operation, sourceLaneFailureCode(result.failureCode()),
                        sourceLaneFailureMessage(result.failureMessage()));
}

// Replaces each occurrence, so ticket_lane_probe_failed becomes source_lane_probe_failed. An
// absent code stays absent, which keeps a successful result free of a failure.
std::optional<std::string> RivuGitRepositoryOrchestrator::sourceLaneFailureCode(
    const std::optional<std::string>& rivu) {
  if (!rivu) return std::nullopt;
  return replaceAll(*rivu, "ticket", "source");
}

std::optional<std::string> RivuGitRepositoryOrchestrator::sourceLaneFailureMessage(
    const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  // Whole phrases are matched, with case, so a capitalised start needs its own pair. A lone
  // "ticket" is left: "remote ticket checkpoint" matches no pair and stays as written.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> replacements{{
      {"ticket branch", "source branch"},
      {"ticket lane", "source lane"},
      {"ticket-lane", "source-lane"},
      {"Ticket branch", "Source branch"},
      {"Ticket lane", "Source lane"},
  }};
  std::string text = *message;
  // The order of the pairs makes no difference, as no replacement contains a phrase that another
  // pair looks for.
  for (const auto& [from, to] : replacements) text = replaceAll(std::move(text), from, to);
  return text;
}

}  // namespace trevix
