#include "platform/git/lane_reconciliation.h"

#include "base/files.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
using Builder = RivuGitCommandBuilder;
using Reconciliation = RivuTicketBranchReconciliation;

constexpr Operation kRetire = Operation::retireTicketLane;

// Each path once, in git's order.
Paths uniquePaths(const Paths& listed) {
  Paths paths;
  for (const std::string& path : listed) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

Paths unmergedPaths(const RivuPlatformCommandResult& result) {
  return uniquePaths(RivuGitOutputParser::nullSeparatedRepositoryPaths(result.standardOutput));
}

Result retirementRefused(Trail trail, std::string_view code, std::string message,
                         std::optional<std::string> revision = std::nullopt) {
  return Result(std::move(trail), kRetire,
                {.revision = std::move(revision),
                 .failureCode = std::string(code),
                 .failureMessage = std::move(message)});
}

Result retirementCommandRefused(Trail trail, const RivuPlatformCommandResult& failed,
                                std::string_view code) {
  return GitLaneContext::commandFailure(std::move(trail), failed, code, kRetire);
}

}  // namespace

// The outcome so far: the revisions it reports and the trail that led to it.
struct LaneReconciliation::Reconciling {
  Trail trail;
  std::string defaultRevision;
  std::string laneRevision;
  LaneProbe probe;
  RivuGitOutputParser::LaneState state;

  Reconciliation finish(Paths conflicts = {}) {
    return Reconciliation({.commandResults = std::move(trail),
                           .defaultRevision = std::move(defaultRevision),
                           .laneRevision = std::move(laneRevision),
                           .conflictPaths = std::move(conflicts)});
  }
  Reconciliation fail(std::string_view code, std::string message) {
    return Reconciliation({.commandResults = std::move(trail),
                           .defaultRevision = std::move(defaultRevision),
                           .laneRevision = std::move(laneRevision),
                           .conflictPaths = {},
                           .failureCode = std::string(code),
                           .failureMessage = std::move(message)});
  }
  Reconciliation failCommand(std::string_view code, const RivuPlatformCommandResult& failed) {
    return fail(code, GitLaneContext::commandFailureMessage(failed));
  }
};

// ---- Reconciliation -----------------------------------------------------------------------------

QCoro::Task<Reconciliation> LaneReconciliation::reconcileTicketBranch(
    ReconciliationRequest request) const {
  if (request.lane.kind() != RivuRepositoryLaneKind::ticket) {
    throw RivuPlatformFoundationException(std::string(failure::kTicketLaneRequired),
                                          "Default-branch reconciliation requires a ticket lane.");
  }
  QCoro::Task<Reconciliation> reconciling = reconcileSourceLane(std::move(request));
  co_return co_await std::move(reconciling);
}

QCoro::Task<Reconciliation> LaneReconciliation::reconcileSourceLane(
    ReconciliationRequest request) const {
  RivuRepositoryDescriptorSafety::validateRepository(request.descriptor);
  RivuRepositoryDescriptorSafety::validateLane(request.descriptor, request.lane);
  if (request.lane.kind() != RivuRepositoryLaneKind::ticket &&
      request.lane.kind() != RivuRepositoryLaneKind::mainChat) {
    throw RivuPlatformFoundationException(
        std::string(failure::kSourceLaneRequired),
        "Default-branch reconciliation requires a source-only lane.");
  }
  request.defaultRevision =
      RivuPathSafety::requireGitObjectId("ticketDefaultRevision", request.defaultRevision);
  request.message = RivuPathSafety::requireCommitMessage(request.message);
  // Until HEAD is known, both revisions report the given main-line revision.
  Reconciling out{.trail = {},
                  .defaultRevision = request.defaultRevision,
                  .laneRevision = request.defaultRevision};
  // Policy: the first outcome ends it; a merge, once started, is never aborted here.
  if (auto outcome = co_await checkLane(request, out)) co_return std::move(*outcome);
  if (auto outcome = handBackPendingMerge(out)) co_return std::move(*outcome);
  if (auto outcome = co_await requireCleanLane(request, out)) co_return std::move(*outcome);
  co_return co_await mergeDefault(request, out);
}

QCoro::Task<std::optional<Reconciliation>> LaneReconciliation::checkLane(
    const ReconciliationRequest& request, Reconciling& out) const {
  const RivuRepositoryLaneDescriptor& lane = request.lane;
  ProbedLane probed = co_await m_context.probeLane(lane, out.trail);
  out.probe = std::move(probed.probe);
  if (!out.probe.worktree) {
    co_return out.failCommand(failure::kTicketReconciliationLaneUnavailable, *probed.command);
  }
  const std::string commonDirectory = RivuPathSafety::requireAbsolutePath(
      "ticketReconciliationCommonDirectory", out.probe.commonDirectory);
  if (!GitLaneContext::isExactObjectStore(commonDirectory, request.descriptor)) {
    co_return out.fail(failure::kTicketReconciliationRepositoryMismatch,
                       "The ticket lane belongs to a different Git object store.");
  }
  // One status gives HEAD, the conflicts and whether the lane is clean.
  const RivuPlatformCommandResult read =
      co_await m_context.run(Builder::readLaneState(lane), out.trail);
  if (out.probe.branch != lane.revisionRef()) {
    co_return out.fail(failure::kTicketReconciliationBranchMismatch,
                       "The ticket lane is not on its assigned branch.");
  }
  if (!read.succeeded()) {
    co_return out.failCommand(failure::kTicketReconciliationRevisionUnavailable, read);
  }
  out.state = RivuGitOutputParser::laneState(read.standardOutput);
  if (!out.state.head) {
    co_return out.fail(failure::kTicketReconciliationRevisionUnavailable,
                       "The ticket lane's HEAD names no commit.");
  }
  out.laneRevision =
      RivuPathSafety::requireGitObjectId("ticketReconciliationRevision", *out.state.head);
  co_return std::nullopt;
}

std::optional<Reconciliation> LaneReconciliation::handBackPendingMerge(Reconciling& out) const {
  // A merge left with conflicts is handed back as it stands; no new merge starts over it.
  Paths conflicts = uniquePaths(out.state.unmerged);
  if (conflicts.empty()) return std::nullopt;
  const MergeHead mergeHead = readMergeHead(out.probe.mergeHeadFile);
  if (mergeHead.revision) out.defaultRevision = *mergeHead.revision;
  return out.finish(std::move(conflicts));
}

QCoro::Task<std::optional<Reconciliation>> LaneReconciliation::requireCleanLane(
    const ReconciliationRequest& request, Reconciling& out) const {
  if (out.state.clean) co_return std::nullopt;
  // A resolved merge of (an ancestor of) this revision only waits for its checkpoint.
  const MergeHead mergeHead = readMergeHead(out.probe.mergeHeadFile);
  if (mergeHead.revision) {
    const std::string& pending = *mergeHead.revision;
    const RivuPlatformCommandResult contained = co_await m_context.run(
        Builder::verifyRevisionAncestor(pending, request.defaultRevision, request.descriptor),
        out.trail);
    if (exitedWith(contained, 0)) {
      out.defaultRevision = pending;
      co_return out.fail(failure::kTicketReconciliationCheckpointRequired,
                         "Checkpoint the resolved default-branch merge.");
    }
  }
  co_return out.fail(failure::kTicketReconciliationLaneDirty,
                     "Checkpoint the complete ticket lane before reconciling it.");
}

QCoro::Task<Reconciliation> LaneReconciliation::mergeDefault(const ReconciliationRequest& request,
                                                             Reconciling& out) const {
  const RivuRepositoryLaneDescriptor& lane = request.lane;
  if (request.defaultRevision == out.laneRevision) co_return out.finish();
  // Already contained, as this engine's git said of these two commits before (a checkpoint made
  // on that base, or an earlier reconciliation): no merge to run.
  GitCommitFacts& facts = m_context.facts();
  if (facts.isAncestor(request.descriptor, request.defaultRevision, out.laneRevision)) {
    co_return out.finish();
  }

  // No ancestry test first: a merge of a contained revision says so itself ("Already up to
  // date"), leaving the branch where it was. Always a merge commit otherwise, never a
  // fast-forward, so the lane's history shows the integration.
  const RivuPlatformCommandResult merge = co_await m_context.run(
      Builder::mergeDefaultIntoTicketLane(request.defaultRevision, lane, request.message),
      out.trail);
  if (merge.exitCode != 0) {
    const RivuPlatformCommandResult left =
        co_await m_context.run(Builder::readUnmergedTicketPaths(lane), out.trail);
    if (!left.succeeded()) {
      co_return out.failCommand(failure::kTicketReconciliationConflictsUnavailable, left);
    }
    if (Paths conflicts = unmergedPaths(left); !conflicts.empty()) {
      co_return out.finish(std::move(conflicts));
    }
    // A revision that cannot be compared with HEAD (unknown here) fails as the ancestry test
    // would have; only then is it run.
    const RivuPlatformCommandResult ancestry =
        co_await m_context.run(Builder::verifyRevisionAncestor(
                                   request.defaultRevision, out.laneRevision, request.descriptor),
                               out.trail);
    if (!ancestry.succeeded()) {
      co_return out.failCommand(failure::kTicketReconciliationAncestryFailed, ancestry);
    }
    co_return out.failCommand(failure::kTicketReconciliationMergeFailed, merge);
  }

  // The merge commit, from the branch's ref that the merge just wrote; git is asked when that
  // ref is not a loose file.
  std::optional<std::string> merged =
      readLooseBranch(out.probe.commonDirectory, lane.revisionRef());
  if (!merged) {
    const RivuPlatformCommandResult head =
        co_await m_context.run(Builder::readLaneRevision(lane), out.trail);
    if (!head.succeeded()) {
      co_return out.fail(failure::kTicketReconciliationNotClean,
                         "Default-branch reconciliation did not leave a clean ticket lane.");
    }
    merged = objectIdOutput("ticketReconciledRevision", head);
  }
  // Contained or merged, the lane's commit now has the default revision in its history.
  facts.rememberAncestor(request.descriptor, request.defaultRevision, *merged);
  if (*merged == out.laneRevision) co_return out.finish();  // already contained
  out.laneRevision = std::move(*merged);
  if (mayLeaveChanges(lane, merge)) {
    const RivuPlatformCommandResult clean =
        co_await m_context.run(Builder::readCompleteLaneStatus(lane), out.trail);
    if (!clean.succeeded() || !trimmedOutput(clean).empty()) {
      co_return out.fail(failure::kTicketReconciliationNotClean,
                         "Default-branch reconciliation did not leave a clean ticket lane.");
    }
  }
  co_return out.finish();
}

bool LaneReconciliation::mayLeaveChanges(const RivuRepositoryLaneDescriptor& lane,
                                         const RivuPlatformCommandResult& merge) {
  // A merge into a clean lane leaves it clean, unless it brings what changes how git sees the
  // files it did not touch: attributes, ignore rules, or a submodule's commit, which the
  // submodule's own checkout does not follow. Only then is the whole lane looked at again. The
  // merge's own summary names every path it changed (quoted or not, whole); on purpose the
  // test is a plain search of it, so that anything resembling those files counts. A lane with
  // submodules is always looked at, as a submodule that moves is summarised like a file.
  const std::string_view summary = merge.standardOutput;
  for (const std::string_view word : {".gitattributes", ".gitignore", ".gitmodules", "160000"}) {
    if (summary.find(word) != std::string_view::npos) return true;
  }
  return entryKind(std::filesystem::path(lane.sourceDirectory()) / ".gitmodules") !=
         EntryKind::Missing;
}

// ---- Retirement ---------------------------------------------------------------------------------

QCoro::Task<Result> LaneReconciliation::retireTicketLane(Descriptor descriptor,
                                                         std::string expectedRevision,
                                                         Lane lane) const {
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  RivuRepositoryDescriptorSafety::validateLane(descriptor, lane);
  if (lane.kind() != RivuRepositoryLaneKind::ticket) {
    throw RivuPlatformFoundationException(
        std::string(failure::kTicketLaneRequired),
        "Ticket retirement requires an exact source-only ticket lane.");
  }
  const std::string expected =
      RivuPathSafety::requireGitObjectId("ticketRetirementExpectedRevision", expectedRevision);
  Trail trail;  // policy: stop on the first refusal; the worktree goes first, the branch after
  std::optional<std::string> branchTip;
  if (auto refused = co_await removeWorktree(descriptor, lane, expected, branchTip, trail)) {
    co_return std::move(*refused);
  }
  if (auto refused = co_await deleteBranch(descriptor, lane, expected, branchTip, trail)) {
    co_return std::move(*refused);
  }
  co_return Result(std::move(trail), kRetire, {.revision = expected});
}

QCoro::Task<std::optional<Result>> LaneReconciliation::removeWorktree(
    const Descriptor& d, const Lane& lane, const std::string& expected,
    std::optional<std::string>& branchTip, Trail& trail) const {
  const ProbedLane probed = co_await m_context.probeLane(lane, trail);
  if (probed.command && !probed.command->succeeded()) {
    co_return retirementCommandRefused(trail, *probed.command,
                                       failure::kTicketLaneRetirementProbeFailed);
  }
  const LaneProbe& found = probed.probe;
  // No worktree there: the folder, if any, is not touched.
  if (!found.worktree) co_return std::nullopt;

  const std::string commonDirectory = RivuPathSafety::requireAbsolutePath(
      "ticketLaneRetirementCommonDirectory", found.commonDirectory);
  if (!GitLaneContext::isExactObjectStore(commonDirectory, d)) {
    co_return retirementRefused(trail, failure::kTicketLaneRetirementRepositoryMismatch,
                                "The ticket lane belongs to a different Git object store.");
  }
  // One status gives whether the lane is clean and its HEAD; the probe gave its branch.
  const RivuPlatformCommandResult read =
      co_await m_context.run(Builder::readLaneState(lane), trail);
  if (found.branch != lane.revisionRef()) {
    co_return retirementRefused(trail, failure::kTicketLaneRetirementBranchMismatch,
                                "The ticket lane is not on the exact branch being retired.");
  }
  if (!read.succeeded()) {
    co_return retirementCommandRefused(trail, read, failure::kTicketLaneRetirementStatusFailed);
  }
  const RivuGitOutputParser::LaneState state = RivuGitOutputParser::laneState(read.standardOutput);
  if (!state.clean) {
    co_return retirementRefused(trail, failure::kTicketLaneRetirementDirty,
                                "The ticket lane has non-ignored changes and was left intact.");
  }
  if (!state.head) {
    co_return retirementRefused(trail, failure::kTicketLaneRetirementRevisionFailed,
                                "The ticket lane's HEAD names no commit.");
  }
  std::string revision =
      RivuPathSafety::requireGitObjectId("ticketLaneRetirementRevision", *state.head);
  if (revision != expected) {
    co_return retirementRefused(trail, failure::kTicketLaneRetirementRevisionMismatch,
                                "The ticket lane advanced after its retirement was authorized.",
                                std::move(revision));
  }
  const RivuPlatformCommandResult removed =
      co_await m_context.run(Builder::removeSourceWorktree(d, lane), trail);
  if (!removed.succeeded()) {
    co_return retirementCommandRefused(trail, removed,
                                       failure::kTicketLaneRetirementWorktreeFailed);
  }
  // The lane stood on its branch, so the branch's tip is the HEAD just read.
  branchTip = std::move(revision);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneReconciliation::deleteBranch(
    const Descriptor& d, const Lane& lane, const std::string& expected,
    std::optional<std::string> branchTip, Trail& trail) const {
  if (!branchTip) {
    const RivuPlatformCommandResult listed =
        co_await m_context.run(Builder::readLaneBranches(d, lane), trail);
    if (!listed.succeeded()) {
      co_return retirementCommandRefused(trail, listed,
                                         failure::kTicketLaneRetirementBranchProbeFailed);
    }
    branchTip = RivuGitOutputParser::listedObject(listed.standardOutput, lane.revisionRef(),
                                                  "ticketBranchRetirementRevision");
    if (!branchTip) co_return std::nullopt;
    if (*branchTip != expected) {
      co_return retirementRefused(trail, failure::kTicketBranchRetirementRevisionMismatch,
                                  "The ticket branch advanced after its retirement was "
                                  "authorized.",
                                  std::move(branchTip));
    }
  }
  // Compare-and-delete: a branch that moved since it was read stays.
  const RivuPlatformCommandResult deleted =
      co_await m_context.run(Builder::deleteSourceBranch(d, expected, lane), trail);
  if (!deleted.succeeded()) {
    co_return retirementCommandRefused(trail, deleted, failure::kTicketBranchRetirementFailed);
  }
  co_return std::nullopt;
}

}  // namespace trevix
