#include "platform/git/lane_checkpoints.h"

#include "base/clock.h"
#include "platform/git/git_lane_codes.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/rivu_checkpoint_whitespace.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/git/rivu_git_output_parser.h"
#include "platform/git/rivu_repository_descriptor_safety.h"
#include "platform/git/source_lanes.h"
#include "platform/host/rivu_identifier_generator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

namespace trevix {

namespace {

using namespace lane_steps;
namespace failure = lane_failure;
using Builder = RivuGitCommandBuilder;

// Whether a folder on the way to one of these paths is now a symbolic link: git will not stage
// a file beyond one by name.
bool reachesBeyondALink(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash);
      if (!seen.insert(folder).second) continue;
      std::error_code error;
      if (std::filesystem::is_symlink(root / folder, error)) return true;
    }
  }
  return false;
}

// How the lane is staged: nothing to stage, exactly the paths the status reported, or whole.
struct Staging {
  std::optional<RivuPlatformCommand> command;
  bool whole = false;
};

// The status before staging already walked the lane: staging exactly the paths it reported as
// differing from the index spares a second walk of a large tree. A change set too long for one
// command line, holding a nested repository ("dir/") or reaching beyond a symbolic link is
// staged whole, as a user would.
Staging stagingOf(const RivuRepositoryLaneDescriptor& lane,
                  const RivuGitOutputParser::LaneState& state) {
  constexpr std::size_t kArgumentBudget = 96 * 1024;
  const std::set<std::string> settled(state.settled.begin(), state.settled.end());
  std::vector<std::string> reported;
  for (const auto* paths : {&state.changed, &state.uncertain, &state.untracked, &state.unmerged,
                            &state.vanished}) {
    for (const std::string& path : *paths) {
      if (!settled.contains(path)) reported.push_back(path);
    }
  }
  if (reported.empty()) return {};
  reported = sortedPathSet(std::move(reported));
  std::size_t length = 0;
  bool nestedRepository = false;
  for (const std::string& path : reported) {
    nestedRepository = nestedRepository || path.ends_with('/');
    length += path.size() + 1;
  }
  if (length > kArgumentBudget || nestedRepository ||
      reachesBeyondALink(lane.sourceDirectory(), reported)) {
    return {.command = Builder::stageEntireTicketLane(lane), .whole = true};
  }
  return {.command = Builder::stageTicketLanePaths(lane, reported), .whole = false};
}

// Only ".dart" files have whitespace that the checkpoint repairs; other problems never stop it.
bool hasRepairableWhitespace(const std::vector<std::string>& scope) {
  return std::any_of(scope.begin(), scope.end(),
                     [](const std::string& path) { return path.ends_with(".dart"); });
}

constexpr Operation kOperation = Operation::checkpointTicket;

Paths reportedPaths(const RivuPlatformCommandResult& result) {
  return RivuGitOutputParser::nullSeparatedRepositoryPaths(result.standardOutput);
}

Paths checkedPaths(const Paths& paths, std::string_view label) {
  Paths checked;
  checked.reserve(paths.size());
  for (const std::string& path : paths) {
    checked.push_back(RivuPathSafety::requireRepositoryRelativePath(label, path));
  }
  return sortedPathSet(std::move(checked));
}

bool samePaths(const Paths& a, const Paths& b) {
  return RivuGitOutputParser::sameRepositoryPaths(a, b);
}

Result refused(Trail trail, std::string_view code, std::string message, Paths paths = {}) {
  return Result(std::move(trail), kOperation,
                {.paths = std::move(paths),
                 .failureCode = std::string(code),
                 .failureMessage = std::move(message)});
}

Result commandRefused(Trail trail, const RivuPlatformCommandResult& failed, std::string_view code) {
  return GitLaneContext::commandFailure(std::move(trail), failed, code, kOperation);
}

// The paths of `diff --cached --name-status -z`, and those of them still unmerged.
struct Staged {
  Paths paths;
  Paths unmerged;
};

Staged stagedOf(const RivuPlatformCommandResult& result) {
  Staged staged;
  for (auto& entry : RivuGitOutputParser::nameStatus(result.standardOutput)) {
    if (entry.status == 'U') staged.unmerged.push_back(entry.path);
    staged.paths.push_back(std::move(entry.path));
  }
  staged.paths = sortedPathSet(std::move(staged.paths));
  staged.unmerged = sortedPathSet(std::move(staged.unmerged));
  return staged;
}

}  // namespace

// What the checkpoint works with once its arguments passed their checks.
struct LaneCheckpoints::Input {
  RivuRepositoryMaterializationDescriptor descriptor;
  RivuRepositoryLaneDescriptor lane;
  std::string hostId;
  std::string hostSessionId;
  std::string base;
  std::optional<Paths> expected;
  Paths resolved;
  std::string message;
  Instant createdAt;
  bool push = false;
};

// What the steps found so far, and the trail of every command they ran.
struct LaneCheckpoints::Progress {
  Trail trail;
  LaneProbe probe;
  RivuGitOutputParser::LaneState state;
  MergeHead pendingMerge;
  Paths scope;
  Paths staged;
  std::optional<RivuPlatformCommandResult> whitespaceCheck;
  bool createdCommit = false;
  std::optional<RivuRepositoryCheckpoint> checkpoint;
};

QCoro::Task<Result> LaneCheckpoints::checkpointTicket(CheckpointRequest request) const {
  if (request.lane.kind() != RivuRepositoryLaneKind::ticket) {
    throw RivuPlatformFoundationException(std::string(failure::kCheckpointTicketLaneRequired),
                                          "Ticket checkpoints require a ticket lane.");
  }
  QCoro::Task<Result> checkpointing = checkpoint(std::move(request));
  co_return co_await std::move(checkpointing);
}

QCoro::Task<Result> LaneCheckpoints::checkpointSourceLane(CheckpointRequest request) const {
  QCoro::Task<Result> checkpointing = checkpoint(std::move(request));
  const Result result = co_await std::move(checkpointing);
  co_return SourceLanes::relabelSourceLaneResult(Operation::checkpointSourceLane, result);
}

QCoro::Task<Result> LaneCheckpoints::checkpoint(CheckpointRequest request) const {
  const Input input = checkInput(std::move(request));  // throws: descriptor, identity, arguments
  Progress progress;  // policy: stop on the first refusal; nothing done is undone
  if (auto refusal = co_await probeLane(input, progress)) co_return *refusal;
  if (auto refusal = co_await readLane(input, progress)) co_return *refusal;
  if (auto refusal = co_await verifyBase(input, progress)) co_return *refusal;
  if (auto refusal = co_await checkScope(input, progress)) co_return *refusal;
  if (auto refusal = co_await stageLane(input, progress)) co_return *refusal;
  if (auto refusal = co_await repairWhitespace(input, progress)) co_return *refusal;
  if (auto refusal = co_await commitIfChanged(input, progress)) co_return *refusal;
  if (auto refusal = co_await readCheckpoint(input, progress)) co_return *refusal;
  co_return co_await pushIfAsked(input, progress);  // a failed push keeps the local checkpoint
}

LaneCheckpoints::Input LaneCheckpoints::checkInput(CheckpointRequest request) const {
  const RivuRepositoryMaterializationDescriptor& d = request.descriptor;
  const RivuRepositoryLaneDescriptor& lane = request.lane;
  RivuRepositoryDescriptorSafety::validateRepository(d);
  RivuRepositoryDescriptorSafety::validateLane(d, lane);
  if (lane.kind() != RivuRepositoryLaneKind::ticket &&
      lane.kind() != RivuRepositoryLaneKind::mainChat) {
    throw RivuPlatformFoundationException(
        std::string(failure::kCheckpointSourceLaneRequired),
        "Checkpoints can only be created from ticket or Main Chat source lanes.");
  }
  std::string hostId = text::toLower(text::trim(request.launchIdentity.hostId()));
  std::string hostSessionId = text::toLower(text::trim(request.launchIdentity.sessionId()));
  if (!RivuIdentifierGenerator::isUuidV4(hostId) ||
      !RivuIdentifierGenerator::isUuidV4(hostSessionId)) {
    throw RivuPlatformFoundationException(std::string(failure::kCheckpointHostIdentityInvalid),
                                          "Checkpoint metadata requires a valid host identity.");
  }
  std::string base = RivuPathSafety::requireGitObjectId("baseRevision", request.baseRevision);
  std::optional<Paths> expected;
  if (request.expectedScope) expected = checkedPaths(*request.expectedScope, "checkpointPath");
  Paths resolved = checkedPaths(request.resolvedConflictPaths, "resolvedConflictPath");
  std::string message = RivuPathSafety::requireCommitMessage(request.message);
  return Input{.descriptor = std::move(request.descriptor),
               .lane = std::move(request.lane),
               .hostId = std::move(hostId),
               .hostSessionId = std::move(hostSessionId),
               .base = std::move(base),
               .expected = std::move(expected),
               .resolved = std::move(resolved),
               .message = std::move(message),
               .createdAt = m_context.clock().now(),
               .push = request.push};
}

QCoro::Task<std::optional<Result>> LaneCheckpoints::probeLane(const Input& input,
                                                              Progress& progress) const {
  Trail& trail = progress.trail;
  ProbedLane probed = co_await m_context.probeLane(input.lane, trail);
  progress.probe = std::move(probed.probe);
  if (!progress.probe.worktree) {
    co_return commandRefused(trail, *probed.command, failure::kCheckpointTicketLaneUnavailable);
  }
  const std::string commonDirectory = RivuPathSafety::requireAbsolutePath(
      "checkpointLaneCommonDirectory", progress.probe.commonDirectory);
  if (!GitLaneContext::isExactObjectStore(commonDirectory, input.descriptor)) {
    co_return refused(trail, failure::kCheckpointTicketLaneRepositoryMismatch,
                      "The checkpoint lane belongs to a different Git object store.");
  }
  if (progress.probe.branch != input.lane.revisionRef()) {
    co_return refused(trail, failure::kCheckpointTicketLaneBranchMismatch,
                      "The checkpoint lane is not on its assigned ticket branch.");
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneCheckpoints::readLane(const Input& input,
                                                             Progress& progress) const {
  // One status gives HEAD, the scope and the conflicts, and refreshes the index on the way, which
  // the staging after it then finds up to date.
  Trail& trail = progress.trail;
  const RivuPlatformCommandResult read =
      co_await m_context.run(Builder::readLaneState(input.lane), trail);
  if (!read.succeeded()) {
    co_return commandRefused(trail, read, failure::kCheckpointTrackedPathsReadFailed);
  }
  progress.state = RivuGitOutputParser::laneState(read.standardOutput);
  progress.pendingMerge = readMergeHead(progress.probe.mergeHeadFile);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneCheckpoints::verifyBase(const Input& input,
                                                               Progress& progress) const {
  // The base must be in the lane's history, or be exactly the merge the lane is concluding.
  const std::string notDescendant =
      "The ticket branch does not descend from its recorded base revision or contain it as the "
      "exact pending merge parent.";
  Trail& trail = progress.trail;
  // On purpose: a merge state that could not be read ends here, since the base cannot be judged.
  if (!progress.pendingMerge.known) {
    co_return refused(trail, failure::kCheckpointBaseIsNotAncestor, notDescendant);
  }
  if (progress.state.head == input.base || progress.pendingMerge.revision == input.base) {
    co_return std::nullopt;
  }
  // History never changes: a HEAD this engine already found (or made) on top of the base, as
  // every checkpoint after the first finds the one before it, needs no second ancestry test.
  if (progress.state.head &&
      m_context.facts().isAncestor(input.descriptor, input.base, *progress.state.head)) {
    co_return std::nullopt;
  }
  const RivuPlatformCommandResult ancestry =
      co_await m_context.run(Builder::verifyCheckpointBaseAncestor(input.base, input.lane), trail);
  if (!exitedWith(ancestry, 0)) {
    co_return refused(trail, failure::kCheckpointBaseIsNotAncestor, notDescendant);
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneCheckpoints::checkScope(const Input& input,
                                                               Progress& progress) const {
  Trail& trail = progress.trail;
  const GitLaneContext::ChangedPaths changed =
      co_await m_context.changedPaths(input.lane, progress.state, trail);
  if (changed.failed) {
    co_return commandRefused(trail, *changed.failed, failure::kCheckpointTrackedPathsReadFailed);
  }
  progress.scope = changed.paths;
  if (input.expected && !samePaths(*input.expected, progress.scope)) {
    co_return refused(trail, failure::kCheckpointScopeChanged,
                      "The exclusive ticket lane changed after inspection; checkpoint it again "
                      "from the complete current state.",
                      progress.scope);
  }
  const Paths unmergedPaths = sortedPathSet(progress.state.unmerged);
  if (!unmergedPaths.empty() && !samePaths(unmergedPaths, input.resolved)) {
    co_return refused(trail, failure::kCheckpointUnresolvedConflicts,
                      "Only the exact conflicts returned to the Worker can be checkpointed as "
                      "resolved.",
                      unmergedPaths);
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneCheckpoints::stageLane(const Input& input,
                                                              Progress& progress) const {
  Trail& trail = progress.trail;
  Staging staging = stagingOf(input.lane, progress.state);
  if (staging.command) {
    const RivuPlatformCommandResult staged =
        co_await m_context.run(std::move(*staging.command), trail);
    if (!staged.succeeded()) {
      co_return commandRefused(trail, staged, failure::kCheckpointStageFailed);
    }
  }

  // Staging exactly the reported paths makes the index hold the scope the status gave, no more
  // and no less (conflicts resolved with it): nothing to read back. What a whole-lane staging or
  // a submodule took is git's to say, and is read; the whitespace check, when a file in scope
  // can need its repair, reads the same index beside it.
  const bool readBack = staging.whole || progress.state.submodule;
  const bool check = hasRepairableWhitespace(progress.scope);
  std::optional<RivuPlatformCommandResult> stagedRead;
  if (readBack && check) {
    auto [read, checked] = co_await m_context.runTogether(
        Builder::readStagedCheckpointPaths(input.lane),
        Builder::checkStagedCheckpoint(progress.pendingMerge.revision, input.lane), trail);
    stagedRead = std::move(read);
    progress.whitespaceCheck = std::move(checked);
  } else if (readBack) {
    stagedRead = co_await m_context.run(Builder::readStagedCheckpointPaths(input.lane), trail);
  } else if (check) {
    progress.whitespaceCheck = co_await m_context.run(
        Builder::checkStagedCheckpoint(progress.pendingMerge.revision, input.lane), trail);
  }
  if (!stagedRead) {
    progress.staged = progress.scope;
    co_return std::nullopt;
  }
  if (!stagedRead->succeeded()) {
    co_return commandRefused(trail, *stagedRead, failure::kCheckpointStagedPathsReadFailed);
  }
  Staged now = stagedOf(*stagedRead);
  if (!now.unmerged.empty()) {
    co_return refused(trail, failure::kCheckpointUnresolvedConflicts,
                      "The ticket lane still contains unresolved merge conflicts.",
                      std::move(now.unmerged));
  }
  if (!samePaths(now.paths, progress.scope)) {
    co_return refused(trail, failure::kCheckpointStagedScopeMismatch,
                      "Git did not stage the exact complete ticket-lane change set.",
                      std::move(now.paths));
  }
  progress.staged = std::move(now.paths);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneCheckpoints::repairWhitespace(const Input& input,
                                                                     Progress& progress) const {
  Trail& trail = progress.trail;
  if (!progress.whitespaceCheck) co_return std::nullopt;
  const RivuPlatformCommandResult& check = *progress.whitespaceCheck;
  if (!check.succeeded()) {
    co_return commandRefused(trail, check, failure::kCheckpointStagedDiffInvalid);
  }
  if (check.exitCode != 2) co_return std::nullopt;
  // Problems the repair does not handle do not stop the checkpoint.
  const Paths rewritten = co_await RivuCheckpointWhitespace::repairDartEndings(
      progress.scope, check.standardOutput, input.lane.sourceDirectory());
  if (rewritten.empty()) co_return std::nullopt;

  const RivuPlatformCommandResult restaged =
      co_await m_context.run(Builder::stageEntireTicketLane(input.lane), trail);
  if (!restaged.succeeded()) {
    co_return commandRefused(trail, restaged, failure::kCheckpointStageFailed);
  }
  const RivuPlatformCommandResult reread =
      co_await m_context.run(Builder::readStagedCheckpointPaths(input.lane), trail);
  if (!reread.succeeded()) {
    co_return commandRefused(trail, reread, failure::kCheckpointStagedPathsReadFailed);
  }
  Paths repairedScope = stagedOf(reread).paths;
  const std::set<std::string> stagedSet(repairedScope.begin(), repairedScope.end());
  const std::set<std::string> scopeSet(progress.scope.begin(), progress.scope.end());
  const std::set<std::string> rewrittenSet(rewritten.begin(), rewritten.end());
  const bool strayStaged =
      std::any_of(repairedScope.begin(), repairedScope.end(),
                  [&scopeSet](const std::string& path) { return !scopeSet.contains(path); });
  // A file whose only change was repaired away may drop out; nothing else may.
  const bool lostPath =
      std::any_of(progress.scope.begin(), progress.scope.end(), [&](const std::string& path) {
        return !stagedSet.contains(path) && !rewrittenSet.contains(path);
      });
  if (strayStaged || lostPath) {
    co_return refused(trail, failure::kCheckpointStagedScopeMismatch,
                      "The ticket scope changed during whitespace repair.",
                      std::move(repairedScope));
  }
  progress.scope = repairedScope;
  progress.staged = std::move(repairedScope);
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneCheckpoints::commitIfChanged(const Input& input,
                                                                    Progress& progress) const {
  Trail& trail = progress.trail;
  // Something staged, or a merge to conclude: one commit. Otherwise HEAD is the checkpoint.
  progress.createdCommit = !progress.staged.empty() || progress.pendingMerge.revision.has_value();
  if (progress.createdCommit) {
    const RivuPlatformCommandResult committed =
        co_await m_context.run(Builder::commitCheckpoint(input.lane, input.message), trail);
    if (!committed.succeeded()) {
      co_return commandRefused(trail, committed, failure::kCheckpointCommitFailed);
    }
  }
  // Everything the status showed is staged and committed now, except what a submodule holds
  // inside it: only then can the lane stay unclean, and only then is it looked at again.
  if (progress.state.dirtySubmodule) {
    const RivuPlatformCommandResult status =
        co_await m_context.run(Builder::readCompleteLaneStatus(input.lane), trail);
    if (!status.succeeded() || !trimmedOutput(status).empty()) {
      co_return refused(trail, failure::kCheckpointLaneNotClean,
                        "Checkpointing did not leave the exclusive source lane clean.",
                        progress.scope);
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<Result>> LaneCheckpoints::readCheckpoint(const Input& input,
                                                                   Progress& progress) const {
  Trail& trail = progress.trail;
  // Without a commit, HEAD is still the one the status reported; after one, the branch's ref.
  std::optional<std::string> revision;
  if (!progress.createdCommit && progress.state.head) {
    revision = RivuPathSafety::requireGitObjectId("checkpointRevision", *progress.state.head);
  } else if (progress.createdCommit) {
    revision = readLooseBranch(progress.probe.commonDirectory, *progress.probe.branch);
  }
  if (!revision) {
    const RivuPlatformCommandResult head =
        co_await m_context.run(Builder::readLaneRevision(input.lane), trail);
    if (!head.succeeded()) {
      co_return commandRefused(trail, head, failure::kCheckpointRevisionFailed);
    }
    revision = objectIdOutput("checkpointRevision", head);
  }

  // From the base itself, the checkpoint's paths are what was staged (or nothing, without a
  // commit); from further back, git tells.
  Paths paths;
  if (progress.state.head == input.base && !progress.pendingMerge.revision) {
    if (progress.createdCommit) paths = progress.staged;
    std::sort(paths.begin(), paths.end());  // git's order
  } else {
    const RivuPlatformCommandResult changed = co_await m_context.run(
        Builder::readCandidateCheckpointPaths(input.base, *revision, input.lane), trail);
    if (!changed.succeeded()) {
      co_return commandRefused(trail, changed, failure::kCheckpointCandidatePathsFailed);
    }
    paths = reportedPaths(changed);
  }
  const RivuRepositoryMaterializationDescriptor& d = input.descriptor;
  const RivuRepositoryLaneDescriptor& lane = input.lane;
  // The base was found in HEAD's history (or is the merge parent just concluded), and the
  // checkpoint is HEAD or a commit on top of it.
  if (*revision != input.base) m_context.facts().rememberAncestor(d, input.base, *revision);
  progress.checkpoint = RivuRepositoryCheckpoint(RivuRepositoryCheckpoint::Fields{
      .id = RivuIdentifierGenerator::uuidV4(),
      .workspaceId = d.workspaceId(),
      .repositoryId = d.repositoryId(),
      .ticketId = lane.ticketId(),
      .laneId = lane.id(),
      .laneKind = std::string(laneKindName(lane.kind())),
      .projectId = lane.projectId(),
      .deliveryGenerationId = lane.deliveryGenerationId(),
      .hostId = input.hostId,
      .hostSessionId = input.hostSessionId,
      .revisionRef = lane.revisionRef(),
      .baseRevision = input.base,
      .revision = std::move(*revision),
      .paths = std::move(paths),
      .createdCommit = progress.createdCommit,
      .createdAt = input.createdAt,
      .pushedAt = std::nullopt,
  });
  co_return std::nullopt;
}

QCoro::Task<Result> LaneCheckpoints::pushIfAsked(const Input& input, Progress& progress) const {
  RivuRepositoryCheckpoint checkpoint = *progress.checkpoint;
  const std::string revision = checkpoint.revision();
  if (input.push) {
    const RivuPlatformCommandResult pushed = co_await m_context.run(
        Builder::pushSourceCheckpoint(input.descriptor, input.lane), progress.trail);
    if (!pushed.succeeded()) {
      // The local checkpoint is complete; the caller keeps its record and may push it later.
      co_return Result(std::move(progress.trail), kOperation,
                       {.revision = revision,
                        .checkpoint = std::move(checkpoint),
                        .paths = std::move(progress.scope),
                        .failureCode = std::string(failure::kCheckpointPushFailed),
                        .failureMessage = GitLaneContext::commandFailureMessage(pushed)});
    }
    checkpoint = checkpoint.withPushedAt(m_context.clock().now());
  }
  co_return Result(std::move(progress.trail), kOperation,
                   {.revision = revision,
                    .checkpoint = std::move(checkpoint),
                    .paths = std::move(progress.scope)});
}

}  // namespace trevix
