#include "platform/git/lane_reconciliation.h"

#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
using Builder = RivuGitCommandBuilder;
using Reconciliation = RivuTicketBranchReconciliation;

constexpr Operation kRetire = Operation::retireTicketLane;

// Git's list, each path once, in git's order.
Paths unmergedPaths(const RivuPlatformCommandResult& result) {
  Paths paths;
  for (std::string& path :
       RivuGitOutputParser::nullSeparatedRepositoryPaths(result.standardOutput)) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  }
  return paths;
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
  if (auto outcome = co_await handBackPendingMerge(request, out)) co_return std::move(*outcome);
  if (auto outcome = co_await requireCleanLane(request, out)) co_return std::move(*outcome);
  co_return co_await mergeDefault(request, out);
}

QCoro::Task<std::optional<Reconciliation>> LaneReconciliation::checkLane(
    const ReconciliationRequest& request, Reconciling& out) const {
  const RivuRepositoryLaneDescriptor& lane = request.lane;
  const RivuPlatformCommandResult probe =
      co_await m_context.run(Builder::probeLaneCommonDirectory(lane), out.trail);
  if (!exitedWith(probe, 0)) {
    co_return out.failCommand(failure::kTicketReconciliationLaneUnavailable, probe);
  }
  const std::string commonDirectory = RivuPathSafety::requireAbsolutePath(
      "ticketReconciliationCommonDirectory", trimmedOutput(probe));
  if (!GitLaneContext::isExactObjectStore(commonDirectory, request.descriptor)) {
    co_return out.fail(failure::kTicketReconciliationRepositoryMismatch,
                       "The ticket lane belongs to a different Git object store.");
  }
  // Both run before either is judged.
  const RivuPlatformCommandResult branch =
      co_await m_context.run(Builder::readLaneBranch(lane), out.trail);
  const RivuPlatformCommandResult head =
      co_await m_context.run(Builder::readLaneRevision(lane), out.trail);
  if (!exitedWith(branch, 0) || trimmedOutput(branch) != lane.revisionRef()) {
    co_return out.fail(failure::kTicketReconciliationBranchMismatch,
                       "The ticket lane is not on its assigned branch.");
  }
  if (!head.succeeded()) {
    co_return out.failCommand(failure::kTicketReconciliationRevisionUnavailable, head);
  }
  out.laneRevision = objectIdOutput("ticketReconciliationRevision", head);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Reconciliation>> LaneReconciliation::handBackPendingMerge(
    const ReconciliationRequest& request, Reconciling& out) const {
  // A merge left with conflicts is handed back as it stands; no new merge starts over it.
  const RivuPlatformCommandResult unmerged =
      co_await m_context.run(Builder::readUnmergedTicketPaths(request.lane), out.trail);
  if (!unmerged.succeeded()) {
    co_return out.failCommand(failure::kTicketReconciliationConflictsUnavailable, unmerged);
  }
  Paths conflicts = unmergedPaths(unmerged);
  if (conflicts.empty()) co_return std::nullopt;
  const RivuPlatformCommandResult mergeHead =
      co_await m_context.run(Builder::readTicketMergeHead(request.lane), out.trail);
  if (exitedWith(mergeHead, 0)) out.defaultRevision = objectIdOutput("ticketMergeHead", mergeHead);
  co_return out.finish(std::move(conflicts));
}

QCoro::Task<std::optional<Reconciliation>> LaneReconciliation::requireCleanLane(
    const ReconciliationRequest& request, Reconciling& out) const {
  const RivuPlatformCommandResult status =
      co_await m_context.run(Builder::readCompleteLaneStatus(request.lane), out.trail);
  if (!status.succeeded()) {
    co_return out.failCommand(failure::kTicketReconciliationLaneDirty, status);
  }
  if (trimmedOutput(status).empty()) co_return std::nullopt;

  // A resolved merge of (an ancestor of) this revision only waits for its checkpoint.
  const RivuPlatformCommandResult mergeHead =
      co_await m_context.run(Builder::readTicketMergeHead(request.lane), out.trail);
  if (exitedWith(mergeHead, 0)) {
    const std::string pending = objectIdOutput("resolvedTicketMergeHead", mergeHead);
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
  const RivuPlatformCommandResult ancestry =
      co_await m_context.run(Builder::verifyRevisionAncestor(request.defaultRevision,
                                                             out.laneRevision, request.descriptor),
                             out.trail);
  if (!ancestry.succeeded()) {
    co_return out.failCommand(failure::kTicketReconciliationAncestryFailed, ancestry);
  }
  if (ancestry.exitCode == 0) co_return out.finish();

  // Always a merge commit, never a fast-forward, so the lane's history shows the integration.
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
    co_return out.failCommand(failure::kTicketReconciliationMergeFailed, merge);
  }

  // Both run before either is judged.
  const RivuPlatformCommandResult merged =
      co_await m_context.run(Builder::readLaneRevision(lane), out.trail);
  const RivuPlatformCommandResult clean =
      co_await m_context.run(Builder::readCompleteLaneStatus(lane), out.trail);
  if (merged.succeeded()) out.laneRevision = objectIdOutput("ticketReconciledRevision", merged);
  if (!merged.succeeded() || !clean.succeeded() || !trimmedOutput(clean).empty()) {
    co_return out.fail(failure::kTicketReconciliationNotClean,
                       "Default-branch reconciliation did not leave a clean ticket lane.");
  }
  co_return out.finish();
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
  if (auto refused = co_await removeWorktree(descriptor, lane, expected, trail)) {
    co_return std::move(*refused);
  }
  if (auto refused = co_await deleteBranch(descriptor, lane, expected, trail)) {
    co_return std::move(*refused);
  }
  co_return Result(std::move(trail), kRetire, {.revision = expected});
}

QCoro::Task<std::optional<Result>> LaneReconciliation::removeWorktree(const Descriptor& d,
                                                                      const Lane& lane,
                                                                      const std::string& expected,
                                                                      Trail& trail) const {
  const RivuPlatformCommandResult probe =
      co_await m_context.run(Builder::probeLaneCommonDirectory(lane), trail);
  if (!probe.succeeded()) {
    co_return retirementCommandRefused(trail, probe, failure::kTicketLaneRetirementProbeFailed);
  }
  // Exit 128: no worktree there, and the folder, if any, is not touched.
  if (probe.exitCode != 0) co_return std::nullopt;

  const std::string commonDirectory = RivuPathSafety::requireAbsolutePath(
      "ticketLaneRetirementCommonDirectory", trimmedOutput(probe));
  if (!GitLaneContext::isExactObjectStore(commonDirectory, d)) {
    co_return retirementRefused(trail, failure::kTicketLaneRetirementRepositoryMismatch,
                                "The ticket lane belongs to a different Git object store.");
  }
  // All three run before any is judged.
  const RivuPlatformCommandResult branch =
      co_await m_context.run(Builder::readLaneBranch(lane), trail);
  const RivuPlatformCommandResult status =
      co_await m_context.run(Builder::readCompleteLaneStatus(lane), trail);
  const RivuPlatformCommandResult head =
      co_await m_context.run(Builder::readLaneRevision(lane), trail);
  if (!exitedWith(branch, 0) || trimmedOutput(branch) != lane.revisionRef()) {
    co_return retirementRefused(trail, failure::kTicketLaneRetirementBranchMismatch,
                                "The ticket lane is not on the exact branch being retired.");
  }
  if (!status.succeeded()) {
    co_return retirementCommandRefused(trail, status, failure::kTicketLaneRetirementStatusFailed);
  }
  if (!trimmedOutput(status).empty()) {
    co_return retirementRefused(trail, failure::kTicketLaneRetirementDirty,
                                "The ticket lane has non-ignored changes and was left intact.");
  }
  if (!head.succeeded()) {
    co_return retirementCommandRefused(trail, head, failure::kTicketLaneRetirementRevisionFailed);
  }
  std::string revision = objectIdOutput("ticketLaneRetirementRevision", head);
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
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneReconciliation::deleteBranch(const Descriptor& d,
                                                                    const Lane& lane,
                                                                    const std::string& expected,
                                                                    Trail& trail) const {
  const RivuPlatformCommandResult branchProbe =
      co_await m_context.run(Builder::probeBranch(lane.revisionRef(), d), trail);
  if (!branchProbe.succeeded()) {
    co_return retirementCommandRefused(trail, branchProbe,
                                       failure::kTicketLaneRetirementBranchProbeFailed);
  }
  if (branchProbe.exitCode != 0) co_return std::nullopt;

  const RivuPlatformCommandResult resolved =
      co_await m_context.run(Builder::resolveRevision(d, lane.revisionRef()), trail);
  if (!resolved.succeeded()) {
    co_return retirementCommandRefused(trail, resolved,
                                       failure::kTicketLaneRetirementBranchRevisionFailed);
  }
  std::string revision = objectIdOutput("ticketBranchRetirementRevision", resolved);
  if (revision != expected) {
    co_return retirementRefused(trail, failure::kTicketBranchRetirementRevisionMismatch,
                                "The ticket branch advanced after its retirement was authorized.",
                                std::move(revision));
  }
  // Compare-and-delete: a branch that moved since it was resolved stays.
  const RivuPlatformCommandResult deleted =
      co_await m_context.run(Builder::deleteSourceBranch(d, expected, lane), trail);
  if (!deleted.succeeded()) {
    co_return retirementCommandRefused(trail, deleted, failure::kTicketBranchRetirementFailed);
  }
  co_return std::nullopt;
}

}  // namespace trevix
