/*
 * Checks a candidate commit in the warm validation lane, merges a candidate into the managed local
 * default branch, and moves that branch back again on rollback. A merge is built in a scratch
 * index, written as a tree and a commit, and published by a compare-and-swap of the branch; the
 * main lane's files follow last, so a failure before the swap leaves the branch where it was.
 * Integration and rollback run their bodies under the integration lock of the repository root,
 * while validation takes no lock. Command results gather in one trail that ends up in the returned
 * result. Ancestry and diff verdicts are shared through GitCommitFacts, so integrating a candidate
 * that was just validated can skip those commands.
 */
#include "platform/git/local_integration.h"

#include "base/text.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/lane_materialization.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <charconv>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
namespace step = lane_step;
using Builder = RivuGitCommandBuilder;

// Shared by the two conflict exits of mergeIntoIndex. Both lie before the commit and the branch
// update, which is why the second sentence holds.
constexpr const char* kConflictMessage =
    "The candidate conflicts with the current managed default branch. Nothing was advanced.";

// The keys a validated candidate reports. A finished integration starts its own list with these
// four and appends three more, so a change here shows in both results.
std::vector<std::string> validationStepKeys() {
  return {std::string(step::kCandidateRevision), std::string(step::kBaseAncestry),
          std::string(step::kDiffCheck), std::string(step::kCleanValidationLane)};
}

// The failure of an operation called on the way, under this operation's label: its own code and
// message where it has one, else the fallback.
Result calledFailure(Trail trail, const Result& called, Operation operation,
                     std::string_view fallbackCode, std::string fallbackMessage) {
  // A code set by the called operation wins, because it names the cause more closely. The fallback
  // covers a result without one, for instance a lane that was prepared successfully but stands on
  // another revision than the caller needs.
  if (called.failureCode()) {
    return failureResult(std::move(trail), *called.failureCode(),
                         called.failureMessage().value_or(fallbackMessage), operation);
  }
  return failureResult(std::move(trail), fallbackCode, std::move(fallbackMessage), operation);
}

// Runs of whitespace count as one separator and blank ends yield no field: "100644 1a2b 2" and "
// 100644  1a2b 2 " both give three fields. trivialLocalMergeDeletions relies on that when it
// counts them.
std::vector<std::string> splitWhitespace(const std::string& text) {
  std::vector<std::string> fields;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!current.empty()) fields.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next field is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last field has no whitespace behind it to push it out, so it is added here.
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

// The whole field must be a number from 1 to 3. "2" gives 2; "2x" stops before the end, an empty
// field is a parse error, and "0" or "4" is out of range, so these give nullopt.
std::optional<int> parseStage(const std::string& field) {
  int stage = 0;
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, stage);
  if (error != std::errc() || stop != end || stage < 1 || stage > 3) return std::nullopt;
  return stage;
}

// Deletes a leftover scratch file; never follows or removes anything but a regular file.
void removeScratchFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // symlink_status looks at the link itself. A symbolic link therefore shows up as a link and
  // fails the regular-file test below, instead of passing for its target.
  const fs::file_status status = fs::symlink_status(path, error);
  // Tested before `error`, because a missing file can set the error code too. In the other order,
  // having nothing to delete would throw.
  if (status.type() == fs::file_type::not_found) return;
  if (error) throw fs::filesystem_error("could not inspect a local integration file", path, error);
  if (status.type() != fs::file_type::regular) {
    throw RivuPlatformFoundationException(
        std::string(failure::kLocalIntegrationTransientPathUnsafe),
        "The local integration scratch path is not a regular file.");
  }
  // The throwing overload: a file that cannot be deleted raises an exception, while one that
  // vanished since the look above does not.
  fs::remove(path);
}

}  // namespace

// One integration's checked inputs, with the transient index and the main lane's revision.
struct LocalIntegration::Merge {
  // The recorded commit the candidate was built on, and the common ancestor of the three-way
  // merge.
  std::string base;
  std::string candidate;
  std::string message;
  // Comes from the request and not from the clock, so a repeated request can produce the same
  // commit id again. advanceDefault needs that to recognise a branch which an earlier attempt
  // already moved.
  Instant integrationTime;
  // Where the caller expects the default branch to stand: the first parent of the new commit and
  // the old value of the compare-and-swap. Compare `head`, which is what was really found.
  std::string current;
  RivuRepositoryMaterializationDescriptor descriptor;
  // A scratch index of this integration, so that the merge leaves the index of the main lane
  // alone.
  std::string indexPath;
  std::string head;  // the managed local default branch as the main lane shows it now
};

// ---- Validation lane ----------------------------------------------------------------------------

QCoro::Task<Result> LocalIntegration::prepareCandidateValidationLane(
    CandidateValidationRequest request) const {
  // Moves the warm validation lane to the candidate and proves four things: the lane reached
  // exactly that commit, the base is its ancestor, the diff check passes, and the lane is clean
  // afterwards. The first failure ends it, and the trail then closes with the commands run so far.
  constexpr Operation operation = Operation::prepareCandidateValidationLane;
  const RivuRepositoryMaterializationDescriptor& descriptor = request.descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  const RivuRepositoryLaneDescriptor lane = descriptor.validationLane();
  RivuRepositoryDescriptorSafety::validateLane(descriptor, lane);
  if (lane.kind() != RivuRepositoryLaneKind::validation) {
    throw RivuPlatformFoundationException(
        std::string(failure::kCandidateValidationLaneRequired),
        "Candidate validation requires the warm validation lane.");
  }
  const std::string base = RivuPathSafety::requireGitObjectId("baseRevision", request.baseRevision);
  const std::string candidate =
      RivuPathSafety::requireGitObjectId("candidateRevision", request.candidateRevision);

  const IntegrationLockContext unlocked;  // the validation lane takes no lock
  // Not moved to the main line first: it goes to the candidate from where it is.
  const Result warm = co_await m_materialization.prepareWarmLane(
      descriptor, lane, unlocked, LaneMaterialization::WarmLaneMove::stay);
  // The failure keeps its own details but is reported under this operation, which is the one the
  // caller asked for.
  if (!warm.succeeded()) co_return warm.relabel(operation);
  Trail trail = warm.commandResults();  // policy: stop on the first failure

  // The warm lane's last look, when it listed every file and nothing was restored after it, is
  // this check.
  const std::string completeStatus = Builder::readCompleteLaneStatus(lane).label();
  // Three conditions make the earlier look reusable: there is a last command, it is the complete
  // status read, and it exited with 0. If the trail ends in another command, the files may have
  // changed since the last look, and the status is read again.
  const bool current = !trail.empty() && trail.back().command.label() == completeStatus &&
                       exitedWith(trail.back(), 0);
  std::optional<RivuPlatformCommandResult> looked;
  if (current) {
    // A copy and not a reference into the trail: the commands run below append to the trail, and a
    // growing vector moves its elements.
    looked = trail.back();
  } else {
    looked = co_await m_context.run(Builder::readCompleteLaneStatus(lane), trail);
  }
  const RivuPlatformCommandResult& status = *looked;
  if (!status.succeeded()) {
    co_return GitLaneContext::commandFailure(
        std::move(trail), status, failure::kCandidateValidationLaneStatusFailed, operation);
  }
  // Any output means at least one listed file. Stopping here, before the switch, is what keeps the
  // promise that the lane was left untouched.
  if (!status.standardOutput.empty()) {
    co_return failureResult(std::move(trail), failure::kCandidateValidationLaneDirty,
                            "The warm validation lane has local files and was left untouched.",
                            operation);
  }
  const RivuPlatformCommandResult checkout =
      co_await m_context.run(Builder::switchDetachedLaneToRevision(lane, candidate), trail);
  if (!checkout.succeeded()) {
    co_return GitLaneContext::commandFailure(
        std::move(trail), checkout, failure::kCandidateValidationLaneCheckoutFailed, operation);
  }
  // The lane is detached: its HEAD file holds the commit, unless git keeps it otherwise.
  std::optional<std::string> reached;
  if (const std::optional<LinkedWorktree> linked = readLinkedWorktree(lane.sourceDirectory())) {
    reached = readDetachedHead(*linked);
  }
  // Reached when the lane is no linked worktree or its HEAD gave no detached commit. Git is then
  // asked, at the cost of one more command in the trail.
  if (!reached) {
    const RivuPlatformCommandResult head =
        co_await m_context.run(Builder::readLaneRevision(lane), trail);
    if (!head.succeeded()) {
      co_return GitLaneContext::commandFailure(
          std::move(trail), head, failure::kCandidateValidationLaneRevisionFailed, operation);
    }
    reached = objectIdOutput("validationLaneRevision", head);
  }
  // A successful switch is not taken as proof. The revision read back must equal the candidate,
  // since the result below vouches for that exact commit.
  if (*reached != candidate) {
    co_return failureResult(std::move(trail), failure::kCandidateValidationRevisionMismatch,
                            "The warm validation lane did not reach the exact candidate.",
                            operation);
  }
  // Both verdicts concern commits only: one given before (by a checkpoint or an earlier check)
  // still holds.
  GitCommitFacts& facts = m_context.facts();
  if (!facts.isAncestor(descriptor, base, candidate)) {
    const RivuPlatformCommandResult ancestry =
        co_await m_context.run(Builder::verifyRevisionAncestor(base, candidate, descriptor), trail);
    // An exit code other than 0 ends the validation, whether git said no or could not answer. The
    // verdict is remembered only after a pass, so a failed check is asked again next time.
    if (!exitedWith(ancestry, 0)) {
      co_return failureResult(std::move(trail), failure::kCandidateBaseAncestryFailed,
                              "The recorded base is not an ancestor of the candidate revision.",
                              operation);
    }
    facts.rememberAncestor(descriptor, base, candidate);
  }
  if (!facts.hasCleanDiff(descriptor, base, candidate)) {
    const RivuPlatformCommandResult diff =
        co_await m_context.run(Builder::checkCandidateDiff(base, candidate, descriptor), trail);
    if (!diff.succeeded()) {
      // Its exit code (the last command of the trail) tells a defect of the candidate apart.
      co_return GitLaneContext::commandFailure(std::move(trail), diff,
                                               failure::kCandidateDiffCheckFailed, operation);
    }
    facts.rememberCleanDiff(descriptor, base, candidate);
  }
  // The status read before the switch says nothing about the files the switch wrote. This second
  // look is what backs the clean-lane key in the result.
  const RivuPlatformCommandResult clean =
      co_await m_context.run(Builder::readCompleteLaneStatus(lane), trail);
  if (!clean.succeeded() || !clean.standardOutput.empty()) {
    co_return failureResult(std::move(trail), failure::kCandidateValidationLaneNotClean,
                            "Candidate preparation left the warm validation lane dirty.",
                            operation);
  }
  co_return Result(std::move(trail), operation,
                   {.revision = candidate, .validationStepKeys = validationStepKeys()});
}

// ---- Local integration --------------------------------------------------------------------------

QCoro::Task<Result> LocalIntegration::integrateLocalCandidate(
    LocalIntegrationRequest request, IntegrationLockContext context) const {
  // The lock is keyed by the repository root, so that must be sound before it is taken.
  RivuRepositoryDescriptorSafety::validateRepository(request.descriptor);
  // Copied before the request is moved into the bound body below; afterwards the descriptor inside
  // `request` must not be read.
  std::string root = request.descriptor.repositoryRootDirectory();
  // Bound, not captured: GCC 12 can share a lambda's copy of a coroutine parameter.
  GitLaneContext::LockedBody body =
      std::bind_front(&LocalIntegration::integrateOwned, this, std::move(request));
  co_return co_await m_context.underIntegrationLock(std::move(root), std::move(context),
                                                    std::move(body));
}

// The part of an integration that runs while the lock is held; `context` is passed on to the lane
// preparation. It checks the candidate against its base, finds out where the main lane stands,
// checks that the base is contained there, and then merges in a scratch index that it removes
// again.
QCoro::Task<Result> LocalIntegration::integrateOwned(LocalIntegrationRequest request,
                                                     IntegrationLockContext context) const {
  constexpr Operation operation = Operation::integrateLocalCandidate;
  const RivuRepositoryMaterializationDescriptor& descriptor = request.descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  if (!descriptor.usesLocalDefaultBranch()) {
    throw RivuPlatformFoundationException(
        std::string(failure::kLocalDefaultBranchRequired),
        "Local integration requires a managed local default branch.");
  }
  // `head` and `indexPath` stay empty until the main lane has been prepared and the scratch folder
  // checked. The revisions are checked here, before the first command runs.
  Merge merge{
      .base = RivuPathSafety::requireGitObjectId("candidateBaseRevision",
                                                 request.candidateBaseRevision),
      .candidate =
          RivuPathSafety::requireGitObjectId("candidateRevision", request.candidateRevision),
      .message = {},
      .integrationTime = request.integrationTime,
      .current = RivuPathSafety::requireGitObjectId("currentDefaultRevision",
                                                    request.currentDefaultRevision),
      .descriptor = descriptor,
      .indexPath = {},
      .head = {},
  };
  // Becomes a file name further down, hence the check that it is a single path segment.
  const std::string integrationId =
      RivuPathSafety::requireSafePathSegment("localIntegrationId", request.localIntegrationId);
  merge.message = RivuPathSafety::requireCommitMessage(request.commitMessage);

  Trail trail;  // policy: stop on the first failure; nothing moves before the compare-and-swap
  // Both checks run unless this engine saw them pass for these very commits (its validation of
  // the candidate did), so the trail shows each verdict git gave now.
  GitCommitFacts& facts = m_context.facts();
  const bool contained = facts.isAncestor(descriptor, merge.base, merge.candidate);
  const bool clean = facts.hasCleanDiff(descriptor, merge.base, merge.candidate);
  if (!contained || !clean) {
    const RivuPlatformCommandResult ancestry = co_await m_context.run(
        Builder::verifyRevisionAncestor(merge.base, merge.candidate, descriptor), trail);
    // Runs even when the ancestry check has just failed, so the trail holds both verdicts before
    // either is judged.
    const RivuPlatformCommandResult diff = co_await m_context.run(
        Builder::checkCandidateDiff(merge.base, merge.candidate, descriptor), trail);
    if (!exitedWith(ancestry, 0) || !diff.succeeded()) {
      co_return failureResult(std::move(trail), failure::kLocalIntegrationCandidateInvalid,
                              "The immutable candidate no longer matches its recorded base.",
                              operation);
    }
    facts.rememberAncestor(descriptor, merge.base, merge.candidate);
    facts.rememberCleanDiff(descriptor, merge.base, merge.candidate);
  }

  const Result warm =
      co_await m_materialization.prepareWarmLane(descriptor, descriptor.mainLane(), context);
  appendTrail(trail, warm.commandResults());
  // Success alone is not enough: without a revision there is no `head` to compare with the
  // caller's expectation.
  if (!warm.succeeded() || !warm.revision()) {
    co_return calledFailure(std::move(trail), warm, operation, failure::kLocalMainLaneUnavailable,
                            "The managed local default-branch lane is unavailable.");
  }
  merge.head = *warm.revision();

  // The main lane's commit is its own ancestor: only a base behind it needs git's word.
  if (merge.base != merge.head && !facts.isAncestor(descriptor, merge.base, merge.head)) {
    const RivuPlatformCommandResult baseOnMain = co_await m_context.run(
        Builder::verifyRevisionAncestor(merge.base, merge.head, descriptor), trail);
    // A base missing from the main line would be no common ancestor of both sides, and the
    // three-way merge would start from the wrong place.
    if (!exitedWith(baseOnMain, 0)) {
      co_return failureResult(std::move(trail), failure::kLocalDefaultBaseAncestryFailed,
                              "The candidate base is not an ancestor of the managed local "
                              "default branch. Nothing was advanced.",
                              operation);
    }
    facts.rememberAncestor(descriptor, merge.base, merge.head);
  }

  const std::string folder =
      RivuPathSafety::joinAbsolute(descriptor.temporaryRootDirectory(), {"local-integrations"});
  const std::vector<std::string> folders{folder};
  if (const auto failed = GitLaneContext::makeFolders(folders)) {
    co_return failureResult(std::move(trail), failure::kLocalIntegrationDirectoryUnavailable,
                            *failed, operation);
  }
  // Follows the creation of the folder and precedes the first removal or write of a file in it.
  co_await m_context.pathVerifier().requireManagedDirectories(folders,
                                                              descriptor.temporaryRootDirectory());

  // The id keeps the files of different integrations apart: "run-7" gives "run-7.index". The same
  // id gives the same path again, so a retry finds what an earlier attempt left.
  merge.indexPath = RivuPathSafety::joinAbsolute(folder, {integrationId + ".index"});
  // `merge` is moved into the task below, and the clean-up needs the path after that.
  const std::string indexPath = merge.indexPath;
  // An index left by an attempt that broke off must not feed into this merge, and a leftover lock
  // file would make git refuse to write the index.
  co_await removeTransientIndex(indexPath);

  // The transient index goes on every way out; an exception in flight wins over a failed
  // clean-up, which the next attempt repeats anyway.
  std::optional<Result> outcome;
  // C++ forbids co_await inside a catch handler. The exception is therefore kept here, the
  // clean-up is awaited outside the handler, and the exception is rethrown afterwards.
  std::exception_ptr failed;
  try {
    QCoro::Task<Result> integrating =
        integrateInTransientIndex(std::move(merge), std::move(trail), context);
    outcome = co_await std::move(integrating);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    try {
      co_await removeTransientIndex(indexPath);
    } catch (...) {
    }
    std::rethrow_exception(failed);
  }
  co_await removeTransientIndex(indexPath);
  co_return std::move(*outcome);
}

// Runs merge, commit, branch update and lane update in that order. The first two only add objects
// and scratch files. If the lane update fails, the branch has already moved from A to M; a retry
// with the same request that builds M again finds `head` equal to it, skips the swap and tries the
// lane once more.
QCoro::Task<Result> LocalIntegration::integrateInTransientIndex(
    Merge merge, Trail trail, IntegrationLockContext context) const {
  constexpr Operation operation = Operation::integrateLocalCandidate;
  // Each step returns nullopt to go on, or the result that ends the integration.
  if (auto failed = co_await mergeIntoIndex(merge, trail)) co_return std::move(*failed);
  std::string integrated;
  if (auto failed = co_await commitMerge(merge, integrated, trail)) co_return std::move(*failed);
  if (auto failed = co_await advanceDefault(merge, integrated, trail)) {
    co_return std::move(*failed);
  }

  const RivuRepositoryMaterializationDescriptor& descriptor = merge.descriptor;
  // The lane was found clean under this lock before the merge, which wrote only into the store.
  const Result warm = co_await m_materialization.prepareWarmLane(
      descriptor, descriptor.mainLane(), context,
      LaneMaterialization::WarmLaneMove::cleanToMainLine);
  appendTrail(trail, warm.commandResults());
  // `revision()` is optional, and an empty optional is unequal to any commit, so a lane without a
  // revision fails here too.
  if (!warm.succeeded() || warm.revision() != integrated) {
    co_return calledFailure(std::move(trail), warm, operation,
                            failure::kLocalMainLaneRevisionMismatch,
                            "The managed main lane did not reach the local integration revision.");
  }
  std::vector<std::string> keys = validationStepKeys();
  keys.insert(keys.end(),
              {std::string(step::kThreeWayMerge), std::string(step::kManagedDefaultCompareAndSwap),
               std::string(step::kCleanMainLane)});
  co_return Result(std::move(trail), operation,
                   {.revision = integrated, .validationStepKeys = std::move(keys)});
}

// Reads base, candidate and current default into the scratch index, then settles the paths that
// one side deleted and the other left alone. Whatever stays unmerged after that is a conflict. The
// trail is copied into a failure, because the caller still owns the original.
QCoro::Task<std::optional<Result>> LocalIntegration::mergeIntoIndex(const Merge& merge,
                                                                    Trail& trail) const {
  constexpr Operation operation = Operation::integrateLocalCandidate;
  const RivuRepositoryMaterializationDescriptor& d = merge.descriptor;
  const RivuPlatformCommandResult merged =
      co_await m_context.run(Builder::prepareLocalMergeIndex(merge.base, merge.candidate,
                                                             merge.current, d, merge.indexPath),
                             trail);
  if (!merged.succeeded()) {
    co_return failureResult(trail, failure::kLocalIntegrationConflict, kConflictMessage, operation);
  }
  RivuPlatformCommandResult conflicts =
      co_await m_context.run(Builder::readLocalMergeConflicts(d, merge.indexPath), trail);
  if (conflicts.succeeded() && !text::isBlank(conflicts.standardOutput)) {
    const std::vector<std::string> deletions = trivialLocalMergeDeletions(conflicts.standardOutput);
    for (const std::string& path : deletions) {
      const RivuPlatformCommandResult removed = co_await m_context.run(
          Builder::resolveTrivialLocalMergeDeletion(d, merge.indexPath, path), trail);
      if (!removed.succeeded()) {
        co_return GitLaneContext::commandFailure(
            trail, removed, failure::kLocalIntegrationTrivialDeletionFailed, operation);
      }
    }
    // The first listing is out of date once paths have been resolved. Without a trivial deletion
    // it still stands, and being non-blank it leads to the conflict below.
    if (!deletions.empty()) {
      conflicts =
          co_await m_context.run(Builder::readLocalMergeConflicts(d, merge.indexPath), trail);
    }
  }
  // A listing that could not be read counts as a conflict as well: nothing then shows that the
  // index is fully merged, and no tree may be written from it.
  if (!conflicts.succeeded() || !text::isBlank(conflicts.standardOutput)) {
    co_return failureResult(trail, failure::kLocalIntegrationConflict, kConflictMessage, operation);
  }
  co_return std::nullopt;
}

// Turns the merged index into a tree and a commit and leaves the commit's id in `integrated`. No
// branch points to that commit yet; this is left to advanceDefault.
QCoro::Task<std::optional<Result>> LocalIntegration::commitMerge(const Merge& merge,
                                                                 std::string& integrated,
                                                                 Trail& trail) const {
  constexpr Operation operation = Operation::integrateLocalCandidate;
  const RivuRepositoryMaterializationDescriptor& d = merge.descriptor;
  const RivuPlatformCommandResult tree =
      co_await m_context.run(Builder::writeLocalMergeTree(d, merge.indexPath), trail);
  if (!tree.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, tree, failure::kLocalIntegrationTreeFailed,
                                             operation);
  }
  const std::string treeId = trimmedOutput(tree);

  // Normally the commit has two parents: current A and candidate B give A, B. If the candidate is
  // A itself, the second parent would repeat the first, so the commit gets A alone.
  const std::optional<std::string> secondParent =
      merge.candidate == merge.current ? std::nullopt : std::optional<std::string>(merge.candidate);
  const RivuPlatformCommandResult commit = co_await m_context.run(
      Builder::createLocalIntegrationCommit(d, merge.message, merge.current, merge.integrationTime,
                                            treeId, secondParent),
      trail);
  if (!commit.succeeded()) {
    co_return GitLaneContext::commandFailure(trail, commit, failure::kLocalIntegrationCommitFailed,
                                             operation);
  }
  integrated = objectIdOutput("localIntegratedRevision", commit);

  // An earlier attempt may have advanced the branch with the one-parent form of this commit.
  if (merge.head != merge.current && merge.head != integrated) {
    // Suppose the caller expected A, the branch stands at S, and the two-parent commit is M. If
    // the one-parent form comes out as S, `integrated` becomes S and advanceDefault sees finished
    // work. Otherwise it stays M and advanceDefault reports a changed branch. A failure of this
    // command is not returned, since it leads to that same report.
    const RivuPlatformCommandResult single =
        co_await m_context.run(Builder::createLocalIntegrationCommit(
                                   d, merge.message, merge.current, merge.integrationTime, treeId),
                               trail);
    if (single.succeeded() && trimmedOutput(single) == merge.head) integrated = merge.head;
  }
  co_return std::nullopt;
}

// Tells three cases apart. The branch is where the caller expected it, and is moved; it already
// stands at the integrated commit, and nothing is left to do; or it stands elsewhere, and the
// attempt ends without touching it.
QCoro::Task<std::optional<Result>> LocalIntegration::advanceDefault(const Merge& merge,
                                                                    const std::string& integrated,
                                                                    Trail& trail) const {
  constexpr Operation operation = Operation::integrateLocalCandidate;
  if (merge.head == merge.current) {
    // Passes the expected old value along with the new one. Should the branch have moved since
    // `head` was read, the update fails instead of overwriting the other change.
    const RivuPlatformCommandResult advanced = co_await m_context.run(
        Builder::advanceLocalDefaultReference(merge.descriptor, merge.current, integrated), trail);
    if (!advanced.succeeded()) {
      co_return GitLaneContext::commandFailure(
          trail, advanced, failure::kLocalDefaultBranchAdvanceFailed, operation);
    }
  } else if (merge.head != integrated) {
    co_return failureResult(trail, failure::kLocalDefaultBranchChanged,
                            "The managed local default branch changed before integration. "
                            "Nothing was advanced by this attempt.",
                            operation);
  }
  co_return std::nullopt;
}

// Finds the unmerged paths that one side deleted while the other kept the ancestor's version.
// Taking the deletion loses no edit there, so mergeIntoIndex can resolve them. An entry looks like
// "100644 1a2b 1", a tab and the path, with one entry for each stage present.
std::vector<std::string> LocalIntegration::trivialLocalMergeDeletions(const std::string& listing) {
  // Per path: stage -> "<mode> <object id>". Entries end in NUL, so that git never quotes a path.
  std::map<std::string, std::map<int, std::string>> stages;
  // Keeps the paths in the order of the listing, each once, although a path can turn up under up
  // to three stages. The map alone would sort them.
  std::vector<std::string> order;
  for (const std::string& line : text::split(listing, '\0')) {
    // The first tab ends the fields; later ones belong to the path, which git leaves unquoted
    // here. A piece without a tab, without fields or without a path is skipped.
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
    const std::vector<std::string> fields = splitWhitespace(text::trim(line.substr(0, tab)));
    if (fields.size() != 3) continue;
    const std::optional<int> stage = parseStage(fields[2]);
    if (!stage) continue;
    // The path goes into a later git command that removes it from the index, so it is checked
    // before it is recorded.
    const std::string path =
        RivuPathSafety::requireRepositoryRelativePath("unmergedPath", line.substr(tab + 1));
    auto [entry, inserted] = stages.try_emplace(path);
    if (inserted) order.push_back(path);
    // The mode is kept with the object id so that a mode change counts as an edit: "100644 1a2b"
    // and "100755 1a2b" differ, and a deletion against that stays a conflict.
    entry->second[*stage] = fields[0] + " " + fields[1];
  }

  std::vector<std::string> trivial;
  for (const std::string& path : order) {
    const std::map<int, std::string>& entry = stages.at(path);
    const auto stage = [&entry](int number) -> const std::string* {
      const auto found = entry.find(number);
      return found == entry.end() ? nullptr : &found->second;
    };
    // Stage 1 is the common ancestor, stage 2 the current default branch and stage 3 the
    // candidate.
    const std::string* ancestor = stage(1);
    const std::string* ours = stage(2);
    const std::string* theirs = stage(3);
    // Without an ancestor the path was added and not deleted, so it stays a conflict.
    if (!ancestor) continue;
    // With "100644 1a2b" at stages 1 and 2 and no stage 3, the candidate deleted a file the
    // default left alone: trivial. With "100644 9f9f" at stage 2 the default had edited it, and
    // the conflict remains. Stage 1 alone meets neither condition, since both need one surviving
    // side.
    const bool candidateDeleted = !theirs && ours && *ours == *ancestor;
    const bool defaultDeleted = !ours && theirs && *theirs == *ancestor;
    if (candidateDeleted || defaultDeleted) trivial.push_back(path);
  }
  return trivial;
}

// Removes the scratch index and the ".lock" file git keeps beside an index while writing it, which
// can outlive a killed git process. Files that are already gone are fine, so the call can be
// repeated.
QCoro::Task<void> LocalIntegration::removeTransientIndex(std::string indexPath) {
  const std::string index = RivuPathSafety::requireAbsolutePath("localMergeIndexPath", indexPath);
  removeScratchFile(index);
  removeScratchFile(index + ".lock");
  co_return;
}

// ---- Rollback -----------------------------------------------------------------------------------

QCoro::Task<Result> LocalIntegration::rollbackLocalIntegration(
    LocalRollbackRequest request, IntegrationLockContext context) const {
  RivuRepositoryDescriptorSafety::validateRepository(request.descriptor);
  std::string root = request.descriptor.repositoryRootDirectory();
  GitLaneContext::LockedBody body =
      std::bind_front(&LocalIntegration::rollbackOwned, this, std::move(request));
  co_return co_await m_context.underIntegrationLock(std::move(root), std::move(context),
                                                    std::move(body));
}

// Runs under the lock and takes the default branch from the integrated commit back to its base. A
// branch already at the base needs no move, which makes a repeated rollback succeed; a branch
// anywhere else carries later work and is refused.
QCoro::Task<Result> LocalIntegration::rollbackOwned(LocalRollbackRequest request,
                                                    IntegrationLockContext context) const {
  constexpr Operation operation = Operation::rollbackLocalIntegration;
  const RivuRepositoryMaterializationDescriptor& descriptor = request.descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(descriptor);
  if (!descriptor.usesLocalDefaultBranch()) {
    throw RivuPlatformFoundationException(
        std::string(failure::kLocalDefaultBranchRequired),
        "Local integration rollback requires a managed local branch.");
  }
  const std::string base = RivuPathSafety::requireGitObjectId("localIntegrationBaseRevision",
                                                              request.localIntegrationBaseRevision);
  const std::string integrated = RivuPathSafety::requireGitObjectId(
      "localIntegratedRevision", request.localIntegratedRevision);

  Trail trail;  // policy: stop on the first failure
  const Result refreshed = co_await m_materialization.refreshObjectStore(descriptor);
  appendTrail(trail, refreshed.commandResults());
  if (!refreshed.succeeded() || !refreshed.revision()) {
    co_return calledFailure(std::move(trail), refreshed, operation,
                            failure::kLocalRollbackDefaultUnavailable,
                            "The managed local default branch is unavailable for rollback.");
  }
  // Refers into `refreshed`, which lives until the coroutine ends.
  const std::string& tip = *refreshed.revision();
  if (tip == integrated) {
    // The same compare-and-swap as in advanceDefault with the roles reversed: the integrated
    // commit is the expected old value and the base the new one. A commit added on top in the
    // meantime makes it fail.
    const RivuPlatformCommandResult moved = co_await m_context.run(
        Builder::advanceLocalDefaultReference(descriptor, integrated, base), trail);
    if (!moved.succeeded()) {
      co_return GitLaneContext::commandFailure(
          std::move(trail), moved, failure::kLocalRollbackCompareAndSwapFailed, operation);
    }
  } else if (tip != base) {
    co_return failureResult(std::move(trail), failure::kLocalRollbackDefaultChanged,
                            "The managed local default branch advanced after this integration "
                            "and was left untouched.",
                            operation);
  }

  // Runs even if the branch already stood at the base, so a rollback that moved the branch but
  // stopped before the lane is completed by the next attempt.
  const Result warm =
      co_await m_materialization.prepareWarmLane(descriptor, descriptor.mainLane(), context);
  appendTrail(trail, warm.commandResults());
  // The lane must show exactly the base; a lane prepared at another revision, or one without a
  // revision, is reported as a mismatch.
  if (!warm.succeeded() || warm.revision() != base) {
    co_return calledFailure(std::move(trail), warm, operation,
                            failure::kLocalRollbackMainLaneMismatch,
                            "The managed main lane did not return to the authorized base.");
  }
  std::vector<std::string> keys{std::string(step::kManagedDefaultCompareAndSwapRollback),
                                std::string(step::kCleanMainLane)};
  co_return Result(std::move(trail), operation,
                   {.revision = base, .validationStepKeys = std::move(keys)});
}

}  // namespace trevix
