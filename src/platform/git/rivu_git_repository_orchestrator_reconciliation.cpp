/*
 * Merges a given main-line revision into a lane's branch, and removes a ticket lane's worktree and
 * branch. Where a worktree exists, both jobs first establish that it belongs to the expected
 * object store and stands on the lane's branch, then that no uncommitted work is in the way, and
 * only then change it. Git commands go through run, which is handed the trail that the final
 * result carries, and a refused step ends the coroutine with a failure code. A wrong lane kind
 * throws instead. Later checks rely on the earlier ones having identified the lane, so their order
 * matters.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "base/text.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_git_repository_orchestrator_p.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using orchestrator_detail::exitedWith;

using Builder = RivuGitCommandBuilder;
using Result = RivuRepositoryOperationResult;
using Operation = RivuRepositoryOperation;
using Reconciliation = RivuTicketBranchReconciliation;
using Trail = RivuGitRepositoryOrchestrator::Trail;
using Paths = std::vector<std::string>;

// Git's list, each path once, in git's order.
Paths unmergedPaths(const RivuPlatformCommandResult& result) {
  // The linear search keeps the first occurrence and the order, so a, b, a becomes a, b. The cost
  // grows with the square of the number of distinct paths.
  Paths paths;
  for (std::string& path :
       RivuGitOutputParser::nullSeparatedRepositoryPaths(result.standardOutput)) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

// The outcome so far: the revisions it reports and the trail that led to it.
struct Reconciling {
  // The value is passed to run by reference, so it has to outlive each awaited command; it does,
  // as a local in the coroutine frame.
  Trail trail;
  std::string defaultRevision;
  std::string laneRevision;

  // Moves the members out, so finish or fail may be called once, as the last act before returning.
  // Conflicts passed here carry no failure code: they are an outcome for the caller to resolve,
  // not an error.
  Reconciliation finish(Paths conflicts = {}) {
    return Reconciliation({.commandResults = std::move(trail),
                           .defaultRevision = std::move(defaultRevision),
                           .laneRevision = std::move(laneRevision),
                           .conflictPaths = std::move(conflicts)});
  }
  // Keeps both revisions in the failure, so the caller can still see which commits were involved
  // when the step was refused.
  Reconciliation fail(std::string rivu, std::string message) {
    return Reconciliation({.commandResults = std::move(trail),
                           .defaultRevision = std::move(defaultRevision),
                           .laneRevision = std::move(laneRevision),
                           .conflictPaths = {},
                           .failureCode = std::move(rivu),
                           .failureMessage = std::move(message)});
  }
  // The message is built from the failed command's own result before fail moves the trail away.
  Reconciliation failCommand(std::string rivu, const RivuPlatformCommandResult& failed) {
    return fail(std::move(rivu), RivuGitRepositoryOrchestrator::commandFailureMessage(failed));
  }
};

constexpr Operation kRetire = Operation::retireTicketLane;

// The revision is filled in only for the two revision mismatches, where the caller needs to see
// which commit was found in place of the expected one.
Result retirementRefused(Trail trail, std::string rivu, std::string message,
                         std::optional<std::string> revision = std::nullopt) {
  return Result(std::move(trail), kRetire,
                {.revision = std::move(revision),
                 .failureCode = std::move(rivu),
                 .failureMessage = std::move(message)});
}

Result retirementCommandRefused(Trail trail, const RivuPlatformCommandResult& failed,
                                std::string rivu) {
  return RivuGitRepositoryOrchestrator::commandFailure(std::move(trail), failed, std::move(rivu),
                                                       kRetire);
}

}  // namespace

// Adds the stricter kind check for callers that may pass nothing but a ticket lane; the internal
// method also takes main chat lanes. The exception is held in the task and surfaces when the
// caller awaits it.
QCoro::Task<Reconciliation> RivuGitRepositoryOrchestrator::reconcileTicketBranch(
    std::string message, std::string defaultRevision, Descriptor descriptor, Lane lane) const {
  if (lane.kind() != RivuRepositoryLaneKind::ticket) {
    throw RivuPlatformFoundationException("ticket_lane_required",
                                          "Default-branch reconciliation requires a ticket lane.");
  }
  QCoro::Task<Reconciliation> reconciliation = reconcileSourceLaneInternal(
      std::move(message), std::move(defaultRevision), std::move(descriptor), std::move(lane));
  co_return co_await std::move(reconciliation);
}

// Ends in one of three ways: finished without conflicts, finished with the conflict paths still in
// the lane, or failed with a code. The parameters are taken by value because the coroutine
// suspends at each command and must own what it reads afterwards.
QCoro::Task<Reconciliation> RivuGitRepositoryOrchestrator::reconcileSourceLaneInternal(
    std::string message, std::string defaultRevision, Descriptor descriptor, Lane lane) const {
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (lane.kind() != RivuRepositoryLaneKind::ticket &&
      lane.kind() != RivuRepositoryLaneKind::mainChat) {
    throw RivuPlatformFoundationException(
        "source_lane_required", "Default-branch reconciliation requires a source-only lane.");
  }
  // The ancestry tests and the merge below use this one checked id, so they judge and merge the
  // same commit even if the main line moves on meanwhile.
  const std::string given =
      RivuPathSafety::requireGitObjectId("ticketDefaultRevision", defaultRevision);
  const std::string text = RivuPathSafety::requireCommitMessage(message);
  // Until HEAD is known, both revisions report the given main-line revision.
  Reconciling out{.trail = {}, .defaultRevision = given, .laneRevision = given};

  const RivuPlatformCommandResult probe =
      co_await run(Builder::probeLaneCommonDirectory(lane), out.trail);
  // Exit 0 is demanded outright. Retirement accepts exit 128 as the answer that no worktree is
  // there, but without a worktree there is nothing to merge into.
  if (!exitedWith(probe, 0)) {
    co_return out.failCommand("ticket_reconciliation_lane_unavailable", probe);
  }
  // Git ends its output with a newline, which would otherwise become part of the path.
  const std::string commonDirectory = RivuPathSafety::requireAbsolutePath(
      "ticketReconciliationCommonDirectory", text::trim(probe.standardOutput));
  // A directory at the lane's path could be a checkout of another repository; without this
  // comparison the merge would run there.
  if (!isExactObjectStore(commonDirectory, d)) {
    co_return out.fail("ticket_reconciliation_repository_mismatch",
                       "The ticket lane belongs to a different Git object store.");
  }

  const RivuPlatformCommandResult branch = co_await run(Builder::readLaneBranch(lane), out.trail);
  const RivuPlatformCommandResult head = co_await run(Builder::readLaneRevision(lane), out.trail);
  // Both reads have already run, so the trail holds both even when the branch is refused. The
  // comparison uses the full reference name, not the short branch name.
  if (!exitedWith(branch, 0) || text::trim(branch.standardOutput) != lane.revisionRef()) {
    co_return out.fail("ticket_reconciliation_branch_mismatch",
                       "The ticket lane is not on its assigned branch.");
  }
  if (!head.succeeded()) {
    co_return out.failCommand("ticket_reconciliation_revision_unavailable", head);
  }
  const std::string laneRevision = RivuPathSafety::requireGitObjectId(
      "ticketReconciliationRevision", text::trim(head.standardOutput));
  // From here on results report the lane's real HEAD. With a given revision A and HEAD at B, an
  // earlier failure reports A and A, a later one A and B.
  out.laneRevision = laneRevision;

  // A merge left with conflicts is handed back as it stands; no new merge starts over it.
  const RivuPlatformCommandResult unmerged =
      co_await run(Builder::readUnmergedTicketPaths(lane), out.trail);
  if (!unmerged.succeeded()) {
    co_return out.failCommand("ticket_reconciliation_conflicts_unavailable", unmerged);
  }
  // Tested before the status, because unmerged paths also show up there and the lane would be
  // refused as dirty instead of handing back its conflicts.
  if (Paths conflicts = unmergedPaths(unmerged); !conflicts.empty()) {
    const RivuPlatformCommandResult mergeHead =
        co_await run(Builder::readTicketMergeHead(lane), out.trail);
    // The waiting merge may have begun from an older main-line commit than the given one, so the
    // commit really being merged is reported. If no merge head is found, the given revision stays.
    if (exitedWith(mergeHead, 0)) {
      out.defaultRevision = RivuPathSafety::requireGitObjectId(
          "ticketMergeHead", text::trim(mergeHead.standardOutput));
    }
    co_return out.finish(std::move(conflicts));
  }

  const RivuPlatformCommandResult status =
      co_await run(Builder::readCompleteLaneStatus(lane), out.trail);
  // No unmerged paths are left at this point, so output here means either a merge that was
  // resolved but not committed, or ordinary changes.
  if (!status.succeeded() || !text::trim(status.standardOutput).empty()) {
    if (status.succeeded()) {
      const RivuPlatformCommandResult mergeHead =
          co_await run(Builder::readTicketMergeHead(lane), out.trail);
      if (exitedWith(mergeHead, 0)) {
        const std::string pending = RivuPathSafety::requireGitObjectId(
            "resolvedTicketMergeHead", text::trim(mergeHead.standardOutput));
        // Tells a pending main-line merge from a merge of something else. The pending commit must
        // be the given revision or lie in its history; any other exit falls through to the plain
        // dirty refusal.
        const RivuPlatformCommandResult contained =
            co_await run(Builder::verifyRevisionAncestor(pending, given, d), out.trail);
        if (exitedWith(contained, 0)) {
          // If the given revision is D2 and the pending merge brings in D1, D1 is reported. Once
          // that merge is committed, a further call finds D2 still absent from the lane and merges
          // it.
          out.defaultRevision = pending;
          co_return out.fail("ticket_reconciliation_checkpoint_required",
                             "Checkpoint the resolved default-branch merge.");
        }
      }
      co_return out.fail("ticket_reconciliation_lane_dirty",
                         "Checkpoint the complete ticket lane before reconciling it.");
    }
    // Shares its code with the refusal above, but here the status could not be read at all, so the
    // message comes from the command.
    co_return out.failCommand("ticket_reconciliation_lane_dirty", status);
  }

  const RivuPlatformCommandResult ancestry =
      co_await run(Builder::verifyRevisionAncestor(given, laneRevision, d), out.trail);
  // A successful result covers both answers, contained and not contained; the exit code on the
  // next test tells them apart.
  if (!ancestry.succeeded()) {
    co_return out.failCommand("ticket_reconciliation_ancestry_failed", ancestry);
  }
  // Exit 0 means the lane already contains the given revision, so a repeated call makes no further
  // commit and returns the current HEAD.
  if (ancestry.exitCode == 0) co_return out.finish();

  // Always a merge commit, never a fast-forward, so the lane's history shows the integration.
  const RivuPlatformCommandResult merge =
      co_await run(Builder::mergeDefaultIntoTicketLane(given, lane, text), out.trail);
  // A non-zero exit does not yet say why. Unmerged paths mean an ordinary conflict, which stays in
  // the worktree to be resolved; without any, the merge itself failed. The lane revision remains
  // the HEAD from before the merge, as a conflicted merge makes no commit.
  if (merge.exitCode != 0) {
    const RivuPlatformCommandResult left =
        co_await run(Builder::readUnmergedTicketPaths(lane), out.trail);
    if (!left.succeeded()) {
      co_return out.failCommand("ticket_reconciliation_conflicts_unavailable", left);
    }
    if (Paths conflicts = unmergedPaths(left); !conflicts.empty()) {
      co_return out.finish(std::move(conflicts));
    }
    co_return out.failCommand("ticket_reconciliation_merge_failed", merge);
  }

  const RivuPlatformCommandResult merged = co_await run(Builder::readLaneRevision(lane), out.trail);
  const RivuPlatformCommandResult clean =
      co_await run(Builder::readCompleteLaneStatus(lane), out.trail);
  // Stored before the verdict below, so that a lane left unclean after the merge is still reported
  // with its new HEAD.
  if (merged.succeeded()) {
    out.laneRevision = RivuPathSafety::requireGitObjectId("ticketReconciledRevision",
                                                          text::trim(merged.standardOutput));
  }
  if (!merged.succeeded() || !clean.succeeded() || !text::trim(clean.standardOutput).empty()) {
    co_return out.fail("ticket_reconciliation_not_clean",
                       "Default-branch reconciliation did not leave a clean ticket lane.");
  }
  co_return out.finish();
}

// Works in two stages, worktree first and branch second, each comparing the commit it finds with
// the expected one. A stage whose object is already gone is skipped, so a call that failed between
// the two can be repeated. Deleting the branch first would leave the worktree's HEAD naming a
// missing reference.
QCoro::Task<Result> RivuGitRepositoryOrchestrator::retireTicketLane(Descriptor descriptor,
                                                                    std::string expectedRevision,
                                                                    Lane lane) const {
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (lane.kind() != RivuRepositoryLaneKind::ticket) {
    throw RivuPlatformFoundationException(
        "ticket_lane_required", "Ticket retirement requires an exact source-only ticket lane.");
  }
  const std::string expected =
      RivuPathSafety::requireGitObjectId("ticketRetirementExpectedRevision", expectedRevision);
  Trail trail;

  const RivuPlatformCommandResult probe =
      co_await run(Builder::probeLaneCommonDirectory(lane), trail);
  if (!probe.succeeded()) {
    co_return retirementCommandRefused(trail, probe, "ticket_lane_retirement_probe_failed");
  }
  // Exit 128: no worktree there, and the folder, if any, is not touched.
  if (probe.exitCode == 0) {
    const std::string commonDirectory = RivuPathSafety::requireAbsolutePath(
        "ticketLaneRetirementCommonDirectory", text::trim(probe.standardOutput));
    if (!isExactObjectStore(commonDirectory, d)) {
      co_return retirementRefused(trail, "ticket_lane_retirement_repository_mismatch",
                                  "The ticket lane belongs to a different Git object store.");
    }
    const RivuPlatformCommandResult branch = co_await run(Builder::readLaneBranch(lane), trail);
    const RivuPlatformCommandResult status =
        co_await run(Builder::readCompleteLaneStatus(lane), trail);
    const RivuPlatformCommandResult head = co_await run(Builder::readLaneRevision(lane), trail);
    if (!exitedWith(branch, 0) || text::trim(branch.standardOutput) != lane.revisionRef()) {
      co_return retirementRefused(trail, "ticket_lane_retirement_branch_mismatch",
                                  "The ticket lane is not on the exact branch being retired.");
    }
    if (!status.succeeded()) {
      co_return retirementCommandRefused(trail, status, "ticket_lane_retirement_status_failed");
    }
    // Uncommitted work exists nowhere but in this worktree, so any output stops the removal.
    if (!text::trim(status.standardOutput).empty()) {
      co_return retirementRefused(trail, "ticket_lane_retirement_dirty",
                                  "The ticket lane has non-ignored changes and was left intact.");
    }
    if (!head.succeeded()) {
      co_return retirementCommandRefused(trail, head, "ticket_lane_retirement_revision_failed");
    }
    std::string revision = RivuPathSafety::requireGitObjectId("ticketLaneRetirementRevision",
                                                              text::trim(head.standardOutput));
    // Approval covered one commit. If expected is A and someone has since committed B on top, the
    // lane stays and B is returned.
    if (revision != expected) {
      co_return retirementRefused(trail, "ticket_lane_retirement_revision_mismatch",
                                  "The ticket lane advanced after its retirement was authorized.",
                                  std::move(revision));
    }
    // The branch still exists here, so if a later step fails the commits remain reachable.
    const RivuPlatformCommandResult removed =
        co_await run(Builder::removeSourceWorktree(d, lane), trail);
    if (!removed.succeeded()) {
      co_return retirementCommandRefused(trail, removed, "ticket_lane_retirement_worktree_failed");
    }
  }

  const RivuPlatformCommandResult branchProbe =
      co_await run(Builder::probeBranch(lane.revisionRef(), d), trail);
  if (!branchProbe.succeeded()) {
    co_return retirementCommandRefused(trail, branchProbe,
                                       "ticket_lane_retirement_branch_probe_failed");
  }
  if (branchProbe.exitCode == 0) {
    // Resolved again from the reference, because the branch may have moved since the check above,
    // and when the worktree was absent no revision has been checked yet.
    const RivuPlatformCommandResult resolved =
        co_await run(Builder::resolveRevision(d, lane.revisionRef()), trail);
    if (!resolved.succeeded()) {
      co_return retirementCommandRefused(trail, resolved,
                                         "ticket_lane_retirement_branch_revision_failed");
    }
    std::string revision = RivuPathSafety::requireGitObjectId("ticketBranchRetirementRevision",
                                                              text::trim(resolved.standardOutput));
    if (revision != expected) {
      co_return retirementRefused(trail, "ticket_branch_retirement_revision_mismatch",
                                  "The ticket branch advanced after its retirement was authorized.",
                                  std::move(revision));
    }
    // Compare-and-delete: a branch that moved since it was resolved stays.
    const RivuPlatformCommandResult deleted =
        co_await run(Builder::deleteSourceBranch(d, expected, lane), trail);
    if (!deleted.succeeded()) {
      co_return retirementCommandRefused(trail, deleted, "ticket_branch_retirement_failed");
    }
  }
  // Also reached when neither worktree nor branch was found, which counts as retired.
  co_return Result(std::move(trail), kRetire, {.revision = expected});
}

}  // namespace trevix
