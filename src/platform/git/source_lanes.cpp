/*
 * Creates, synchronises and inspects git worktrees that stand on their own branch. prepare either
 * adds a worktree through createLane or passes an existing one to checkExistingLane, which calls
 * synchronize to compare it with its remote-tracking ref. The steps record their commands in a
 * trail and stop at the first failure, which is returned as a result, while a wrong lane kind
 * throws. Ticket and source entries share these procedures; the source entries reword the ticket
 * codes and messages afterwards.
 */
#include "platform/git/source_lanes.h"

#include "base/files.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <array>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
using Builder = RivuGitCommandBuilder;
using Kind = RivuRepositoryLaneKind;

// The shared procedures label their results with these ticket operations, and the source entries
// put their own label on at the end.
constexpr Operation kPrepare = Operation::prepareTicketLane;
constexpr Operation kInspect = Operation::inspectTicketLane;

bool isSourceLane(const RivuRepositoryLaneDescriptor& lane) {
  return lane.kind() == Kind::ticket || lane.kind() == Kind::mainChat;
}

// Called inside a coroutine, so the exception reaches the caller when the task is awaited, before
// any git command has run.
void requireTicketLane(const RivuRepositoryLaneDescriptor& lane, const char* message) {
  if (lane.kind() != Kind::ticket) {
    throw RivuPlatformFoundationException(std::string(failure::kTicketLaneRequired), message);
  }
}

// "refs/remotes/<remote>/<branch>": the copy of the lane's branch that the last refresh left.
std::string remoteCheckpointRef(const RivuRepositoryMaterializationDescriptor& d,
                                const RivuRepositoryLaneDescriptor& lane) {
  // With the remote "origin", refs/heads/ticket/7 becomes refs/remotes/origin/ticket/7. A ref
  // without the prefix is appended whole.
  constexpr std::string_view heads = "refs/heads/";
  const std::string& ref = lane.revisionRef();
  const std::string branch = ref.starts_with(heads) ? ref.substr(heads.size()) : ref;
  return "refs/remotes/" + d.remoteName() + "/" + branch;
}

// The operation defaults to preparation, so inspection must pass kInspect or its failures would
// carry the wrong label.
Result fail(Trail trail, const RivuPlatformCommandResult& failed, std::string_view code,
            Operation operation = kPrepare) {
  return GitLaneContext::commandFailure(std::move(trail), failed, code, operation);
}

// The lane's branch and its remote checkpoint, as `readLaneBranches` listed them.
struct LaneBranches {
  // Either one is empty when the listing holds no such ref; callers treat that as a branch that
  // does not exist, not as an error.
  std::optional<std::string> local;
  std::optional<std::string> remote;
};

LaneBranches laneBranches(const RivuPlatformCommandResult& listed,
                          const RivuRepositoryMaterializationDescriptor& d,
                          const RivuRepositoryLaneDescriptor& lane) {
  const std::string& listing = listed.standardOutput;
  return {.local = RivuGitOutputParser::listedObject(listing, lane.revisionRef(),
                                                     "ticketLocalBranchRevision"),
          .remote = RivuGitOutputParser::listedObject(listing, remoteCheckpointRef(d, lane),
                                                      "ticketRemoteBranchRevision")};
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again. `from` must not be empty, because find would then match at every position.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// ---- Preparation --------------------------------------------------------------------------------

QCoro::Task<Result> SourceLanes::prepareTicketLane(std::string baseRevision, Descriptor descriptor,
                                                   Lane lane) const {
  requireTicketLane(lane, "Ticket preparation requires a source-only ticket lane.");
  co_return co_await prepare(std::move(baseRevision), std::move(descriptor), std::move(lane));
}

QCoro::Task<Result> SourceLanes::prepareSourceLane(std::string baseRevision, Descriptor descriptor,
                                                   Lane lane) const {
  // Only a returned result is reworded; an exception from prepare passes through as it is.
  const Result result =
      co_await prepare(std::move(baseRevision), std::move(descriptor), std::move(lane));
  co_return relabelSourceLaneResult(Operation::prepareSourceLane, result);
}

QCoro::Task<Result> SourceLanes::prepare(std::string baseRevision, Descriptor descriptor,
                                         Lane lane) const {
  const Descriptor& d = descriptor;
  // Both descriptors are validated before the first folder is made or command is run from their
  // paths.
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (!isSourceLane(lane)) {
    throw RivuPlatformFoundationException(
        std::string(failure::kSourceLaneRequired),
        "Source-lane preparation requires a ticket or Main Chat lane.");
  }
  // An object id is required so that a new lane starts at a fixed commit. It is checked even
  // though an existing branch may later take its place.
  std::string base = RivuPathSafety::requireGitObjectId("baseRevision", baseRevision);
  Trail trail;  // policy: stop on the first failure

  // Only the common root is made here. The lane's own folder must stay absent, because its absence
  // is what tells the code below that there is no worktree yet.
  const std::vector<std::string> roots{d.ticketLaneRootDirectory()};
  if (const auto failed = GitLaneContext::makeFolders(roots)) {
    co_return failureResult(trail, failure::kTicketLaneDirectoryMaterializationFailed, *failed,
                            kPrepare);
  }
  const std::vector<std::string> managed{d.repositoryRootDirectory(), d.objectStoreDirectory(),
                                         d.ticketLaneRootDirectory(), lane.sourceDirectory()};
  // Nothing is returned to look at, so a rejected directory can stop the preparation only by
  // throwing.
  co_await m_context.pathVerifier().requireManagedDirectories(managed,
                                                              d.sourceWorkspaceRootDirectory());

  std::string revision;
  // No folder, no worktree: git need not be asked.
  if (entryKind(lane.sourceDirectory()) == EntryKind::Missing) {
    // An empty optional means success and a value is a finished failure result to hand back. The
    // references to `revision` and `trail` stay valid because this frame waits for the step to
    // end.
    if (auto failed = co_await createLane(std::move(base), d, lane, revision, trail)) {
      co_return *failed;
    }
    co_return revisionResult(std::move(trail), std::move(revision), kPrepare);
  }
  const RivuPlatformCommandResult probe = co_await m_context.run(Builder::probeLane(lane), trail);
  if (!probe.succeeded()) co_return fail(trail, probe, failure::kTicketLaneProbeFailed);
  // Whether the probe ran and whether it found a worktree are separate answers: a folder that is
  // no worktree leads to creation, not to failure.
  if (!laneProbe(probe).worktree) {
    if (auto failed = co_await createLane(std::move(base), d, lane, revision, trail)) {
      co_return *failed;
    }
  } else if (auto failed = co_await checkExistingLane(probe, d, lane, revision, trail)) {
    co_return *failed;
  }
  co_return revisionResult(std::move(trail), std::move(revision), kPrepare);
}

QCoro::Task<std::optional<Result>> SourceLanes::createLane(std::string base, const Descriptor& d,
                                                           const Lane& lane, std::string& revision,
                                                           Trail& trail) const {
  // The branch and its remote checkpoint, each with its commit, in one listing.
  const RivuPlatformCommandResult listed =
      co_await m_context.run(Builder::readLaneBranches(d, lane), trail);
  if (!listed.succeeded()) co_return fail(trail, listed, failure::kTicketBranchProbeFailed);
  const LaneBranches branches = laneBranches(listed, d, lane);
  // Looks at the local branch only. With no local branch, a remote checkpoint at B and a base of
  // A, the lane starts at B and a local branch still has to be created there.
  const bool branchMissing = !branches.local;
  // A branch pushed from another Mac (or before the lane was retired) wins over the base.
  std::string start = branches.local    ? *branches.local
                      : branches.remote ? *branches.remote
                                        : std::move(base);
  // Must come before the add, since git refuses a path that it still has registered as a worktree
  // even when the folder is gone. A failure here gets the same code as a failed add.
  if (auto failed = co_await m_context.clearStaleWorktree(d, lane, trail)) {
    co_return fail(trail, *failed, failure::kTicketLaneCreationFailed);
  }
  const RivuPlatformCommandResult added =
      co_await m_context.run(Builder::addTicketWorktree(start, branchMissing, d, lane), trail);
  if (!added.succeeded()) co_return fail(trail, added, failure::kTicketLaneCreationFailed);
  // The new worktree stands exactly there: on the new branch at `start`, or on the branch's tip.
  revision = std::move(start);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> SourceLanes::checkExistingLane(
    const RivuPlatformCommandResult& probe, const Descriptor& d, const Lane& lane,
    std::string& revision, Trail& trail) const {
  const LaneProbe found = laneProbe(probe);
  const std::string common =
      RivuPathSafety::requireAbsolutePath("ticketLaneCommonDirectory", found.commonDirectory);
  // Tested before the branch name, because another repository can have a branch of the same name,
  // and before the synchronisation, which may move the lane.
  if (!GitLaneContext::isExactObjectStore(common, d)) {
    co_return failureResult(trail, failure::kTicketLaneRepositoryMismatch,
                            "The ticket lane belongs to a different Git object store.", kPrepare);
  }
  // Passing this check is what allows `true` in the call to synchronize below: the lane stands on
  // its branch, so the branch's tip is its HEAD.
  if (found.branch != lane.revisionRef()) {
    co_return failureResult(trail, failure::kTicketLaneBranchMismatch,
                            "The existing ticket lane is not on its assigned branch.", kPrepare);
  }
  QCoro::Task<Synchronized> synchronizing = synchronize(d, lane, true);
  const Synchronized synchronized = co_await std::move(synchronizing);
  // synchronize keeps a trail of its own, so its commands are joined to this one here, on success
  // as well as on failure.
  if (auto failed = appendNested(trail, synchronized.result, kPrepare)) co_return failed;
  // A lane without a remote checkpoint succeeds without a revision, and its HEAD is used instead.
  // `head` can be dereferenced because synchronize fills it before either of the returns that
  // succeed without a revision.
  revision = synchronized.result.revision() ? *synchronized.result.revision() : *synchronized.head;
  co_return std::nullopt;
}

QCoro::Task<Result> SourceLanes::synchronizeExistingTicketLane(Descriptor descriptor,
                                                               Lane lane) const {
  // Passes false because nothing here has shown which branch is checked out; HEAD is then read
  // from the lane itself instead of being taken from the branch listing.
  QCoro::Task<Synchronized> synchronizing =
      synchronize(std::move(descriptor), std::move(lane), false);
  co_return (co_await std::move(synchronizing)).result;
}

QCoro::Task<SourceLanes::Synchronized> SourceLanes::synchronize(Descriptor descriptor, Lane lane,
                                                                bool onItsBranch) const {
  const Descriptor& d = descriptor;
  Trail trail;  // policy: stop on the first failure; nothing changes before the fast-forward
  std::optional<std::string> head;
  // Captures `head` by reference, so each return reports what is known at that moment, and an
  // early failure reports none.
  const auto done = [&head](Result result) { return Synchronized{std::move(result), head}; };

  const RivuPlatformCommandResult listed =
      co_await m_context.run(Builder::readLaneBranches(d, lane), trail);
  if (!listed.succeeded()) {
    co_return done(fail(trail, listed, failure::kTicketRemoteBranchProbeFailed));
  }
  const LaneBranches branches = laneBranches(listed, d, lane);
  // Stays empty when the lane's branch is unconfirmed or missing from the listing; the read
  // further down then fills it.
  if (onItsBranch) head = branches.local;
  // Never pushed: the lane is the only copy of its work and stays as it is.
  if (!branches.remote && head) co_return done(Result(std::move(trail), kPrepare));
  if (!head) {
    const RivuPlatformCommandResult localRead =
        co_await m_context.run(Builder::readLaneRevision(lane), trail);
    if (!localRead.succeeded()) {
      co_return done(fail(trail, localRead, failure::kTicketLocalBranchRevisionFailed));
    }
    head = objectIdOutput("ticketLocalBranchRevision", localRead);
  }
  // The same outcome as the earlier exit, for a lane whose HEAD had to be read first. The result
  // has no revision, but `head` is returned filled.
  if (!branches.remote) co_return done(Result(std::move(trail), kPrepare));
  const std::string& remote = *branches.remote;
  const std::string local = *head;
  // Equal commits are settled here, which saves both ancestry commands.
  if (local == remote) co_return done(revisionResult(std::move(trail), local, kPrepare));

  const RivuPlatformCommandResult ahead =
      co_await m_context.run(Builder::verifyRevisionAncestor(remote, local, d), trail);
  if (!ahead.succeeded()) {
    co_return done(fail(trail, ahead, failure::kTicketBranchAncestryCheckFailed));
  }
  // Exit code 0 means yes. It is read only after succeeded(), so a command that broke is not taken
  // for a no. In a history A-B-C with the remote at A and the lane at C, the lane is ahead and
  // keeps C.
  if (ahead.exitCode == 0) co_return done(revisionResult(std::move(trail), local, kPrepare));

  // The same question with the arguments swapped: is the lane's commit contained in the remote
  // one, so that it can move forward without losing work?
  const RivuPlatformCommandResult behind =
      co_await m_context.run(Builder::verifyRevisionAncestor(local, remote, d), trail);
  if (!behind.succeeded()) {
    co_return done(fail(trail, behind, failure::kTicketBranchAncestryCheckFailed));
  }
  // Neither commit contains the other, as when the lane is at B and the remote at C, both grown
  // from A. A fast-forward is impossible, so this ends as a failure instead of a merge.
  if (behind.exitCode != 0) {
    co_return done(failureResult(
        trail, failure::kTicketBranchDivergedFromRemoteCheckpoint,
        "The local ticket branch diverged from its remote checkpoint and was left untouched.",
        kPrepare));
  }

  // Only a lane strictly behind its checkpoint gets this far, so local changes matter only when
  // the lane would really be moved.
  const RivuPlatformCommandResult read =
      co_await m_context.run(Builder::readLaneState(lane), trail);
  if (!read.succeeded()) {
    co_return done(fail(trail, read, failure::kTicketLaneTrackedChangesUnavailable));
  }
  const RivuGitOutputParser::LaneState state = RivuGitOutputParser::laneState(read.standardOutput);
  const GitLaneContext::ChangedPaths changed = co_await m_context.changedPaths(lane, state, trail);
  // Must be tested before the paths, since an empty list after a failed read would look like a
  // lane without changes.
  if (changed.failed) {
    co_return done(fail(trail, *changed.failed, failure::kTicketLaneTrackedChangesUnavailable));
  }
  // Git itself can fast-forward past changes in files that the new commits do not touch; here a
  // single changed path is enough to stop.
  if (!changed.paths.empty()) {
    co_return done(failureResult(trail, failure::kTicketLaneHasUncheckpointedLocalChanges,
                                 "The remote ticket checkpoint advanced while this lane had local "
                                 "changes; both were left untouched.",
                                 kPrepare));
  }

  // To the revision just judged, not the reference: a refresh running meanwhile may have moved
  // the reference to a commit that was never checked against this lane.
  const RivuPlatformCommandResult forwarded =
      co_await m_context.run(Builder::fastForwardTicketLane(lane, remote), trail);
  if (!forwarded.succeeded()) {
    co_return done(fail(trail, forwarded, failure::kTicketLaneFastForwardFailed));
  }
  // HEAD now stands at the remote commit, so git is not asked again. `head` still holds the commit
  // from before the move, so a caller must prefer the result's revision, as checkExistingLane
  // does.
  co_return done(revisionResult(std::move(trail), remote, kPrepare));
}

// ---- Inspection ---------------------------------------------------------------------------------

QCoro::Task<Result> SourceLanes::inspectTicketLane(Descriptor descriptor, Lane lane) const {
  requireTicketLane(lane, "Ticket inspection requires a source-only ticket lane.");
  co_return co_await inspect(std::move(descriptor), std::move(lane));
}

QCoro::Task<Result> SourceLanes::inspectSourceLane(Descriptor descriptor, Lane lane) const {
  // The kind check is left to inspect, which accepts Main Chat lanes as well as ticket lanes.
  const Result result = co_await inspect(std::move(descriptor), std::move(lane));
  co_return relabelSourceLaneResult(Operation::inspectSourceLane, result);
}

QCoro::Task<Result> SourceLanes::inspect(Descriptor descriptor, Lane lane) const {
  const Descriptor& d = descriptor;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (!isSourceLane(lane)) {
    throw RivuPlatformFoundationException(std::string(failure::kSourceLaneRequired),
                                          "Source-lane inspection requires a source-only lane.");
  }
  Trail trail;  // policy: stop on the first failure; each finding is judged in the Part's order

  const ProbedLane probed = co_await m_context.probeLane(lane, trail);
  const LaneProbe& found = probed.probe;
  // A missing worktree is a failure here, unlike in prepare, because inspection creates nothing.
  if (!found.worktree) {
    co_return fail(trail, *probed.command, failure::kTicketLaneInspectionUnavailable, kInspect);
  }
  const std::string common =
      RivuPathSafety::requireAbsolutePath("ticketLaneCommonDirectory", found.commonDirectory);
  // Repository and branch are confirmed before the state is read, so that HEAD and paths of some
  // other checkout are not reported as this lane's.
  if (!GitLaneContext::isExactObjectStore(common, d)) {
    co_return failureResult(trail, failure::kTicketLaneRepositoryMismatch,
                            "The ticket lane belongs to a different Git object store.", kInspect);
  }
  if (found.branch != lane.revisionRef()) {
    co_return failureResult(trail, failure::kTicketLaneBranchMismatch,
                            "The ticket lane is not on its assigned ticket branch.", kInspect);
  }

  const RivuPlatformCommandResult read =
      co_await m_context.run(Builder::readLaneState(lane), trail);
  if (!read.succeeded()) {
    co_return fail(trail, read, failure::kTicketLaneTrackedChangesUnavailable, kInspect);
  }
  const RivuGitOutputParser::LaneState state = RivuGitOutputParser::laneState(read.standardOutput);
  // Takes the state already read and the trail, so that commands it needs on top are recorded as
  // well.
  GitLaneContext::ChangedPaths changed = co_await m_context.changedPaths(lane, state, trail);
  if (changed.failed) {
    co_return fail(trail, *changed.failed, failure::kTicketLaneTrackedChangesUnavailable, kInspect);
  }
  // Judged after the changed paths, so if both are unavailable the result carries the code for the
  // changes. HEAD names no commit on a branch that has none yet.
  if (!state.head) {
    co_return failureResult(trail, failure::kTicketLaneRevisionFailed,
                            "The ticket lane's HEAD names no commit.", kInspect);
  }
  std::string revision = RivuPathSafety::requireGitObjectId("ticketLaneRevision", *state.head);
  // Changed paths are reported, not judged: a lane with local changes still inspects successfully.
  co_return Result(std::move(trail), kInspect,
                   {.revision = std::move(revision), .paths = std::move(changed.paths)});
}

// ---- Source-lane wording ------------------------------------------------------------------------

Result SourceLanes::relabelSourceLaneResult(RivuRepositoryOperation operation,
                                            const Result& result) {
  // For a success both helpers return nullopt, which relabel takes as "keep", so only the
  // operation label changes.
  return result.relabel(operation, sourceLaneFailureCode(result.failureCode()),
                        sourceLaneFailureMessage(result.failureMessage()));
}

std::optional<std::string> SourceLanes::sourceLaneFailureCode(
    const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  // Compares the whole code, and the first matching entry decides.
  for (const auto& [ticket, source] : failure::kSourceLaneWording) {
    if (*code == ticket) return std::string(source);
  }
  return code;
}

std::optional<std::string> SourceLanes::sourceLaneFailureMessage(
    const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  // Matching is case-sensitive, hence the capitalised pairs. Only these phrases change: "The
  // existing ticket lane" becomes "The existing source lane", while "The remote ticket checkpoint"
  // stays as it is. No replacement contains "ticket", so the order of the pairs does not matter.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> replacements{{
      {"ticket branch", "source branch"},
      {"ticket lane", "source lane"},
      {"ticket-lane", "source-lane"},
      {"Ticket branch", "Source branch"},
      {"Ticket lane", "Source lane"},
  }};
  std::string text = *message;
  for (const auto& [from, to] : replacements) text = replaceAll(std::move(text), from, to);
  return text;
}

}  // namespace trevix
