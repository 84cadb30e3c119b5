#pragma once

// Small result, trail and output helpers shared by the lane orchestrator's areas.

#include "base/text.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/paths/rivu_path_safety.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix::lane_steps {

using Trail = GitLaneContext::Trail;
using Result = RivuRepositoryOperationResult;
using Operation = RivuRepositoryOperation;
using Paths = std::vector<std::string>;

// A failure with a fixed code and sentence.
inline Result failureResult(Trail trail, std::string_view code, std::string message,
                            Operation operation) {
  return Result(std::move(trail), operation,
                {.failureCode = std::string(code), .failureMessage = std::move(message)});
}

inline Result revisionResult(Trail trail, std::string revision, Operation operation) {
  return Result(std::move(trail), operation, {.revision = std::move(revision)});
}

// The command ran to its end and exited with `code` (which its command accepts).
inline bool exitedWith(const RivuPlatformCommandResult& result, int code) {
  return result.succeeded() && result.exitCode == code;
}

inline std::string trimmedOutput(const RivuPlatformCommandResult& result) {
  return text::trim(result.standardOutput);
}

// The command's trimmed output as a complete object id; a malformed one raises under `label`.
inline std::string objectIdOutput(std::string_view label, const RivuPlatformCommandResult& result) {
  return RivuPathSafety::requireGitObjectId(label, trimmedOutput(result));
}

// Where the publication remote's default branch is fetched to inside the object store.
inline std::string publicationReference(const RivuRepositoryMaterializationDescriptor& descriptor) {
  return "refs/remotes/trevix-publication/" + descriptor.defaultBranchName();
}

inline void appendTrail(Trail& trail, const Trail& more) {
  trail.insert(trail.end(), more.begin(), more.end());
}

// Appends a nested operation's trail; its failure comes back under the caller's operation.
inline std::optional<Result> appendNested(Trail& trail, const Result& nested, Operation operation) {
  appendTrail(trail, nested.commandResults());
  if (nested.succeeded()) return std::nullopt;
  return Result(trail, operation,
                {.failureCode = nested.failureCode(), .failureMessage = nested.failureMessage()});
}

// What the lane probe (RivuGitCommandBuilder::probeLane) found in a lane folder.
struct LaneProbe {
  bool worktree = false;  // a git work tree is there (of whichever repository)
  std::string commonDirectory;
  std::string mergeHeadFile;
  std::optional<std::string> branch;  // none when HEAD is detached or names no commit yet
};

// Exit 128 without output: no repository there. With its first lines printed, git only failed to
// name HEAD, which has no commit yet: a work tree all the same.
inline LaneProbe laneProbe(const RivuPlatformCommandResult& result) {
  if (!result.succeeded()) return {};
  const std::vector<std::string> lines = text::split(result.standardOutput, '\n');
  if (lines.size() < 2) return {};
  LaneProbe probe{.worktree = true,
                  .commonDirectory = lines[0],
                  .mergeHeadFile = lines[1],
                  .branch = std::nullopt};
  if (result.exitCode == 0 && lines.size() >= 3 && lines[2].starts_with("refs/")) {
    probe.branch = lines[2];
  }
  return probe;
}

// A linked worktree read from its own files: a ".git" file naming its git folder by an absolute
// path, and a "commondir" there leading to an object store with objects and refs.
struct LinkedWorktree {
  std::string gitFolder;
  std::string commonDirectory;
};
std::optional<LinkedWorktree> readLinkedWorktree(const std::string& sourceDirectory);

// A checkout's git folders read from its own files: a ".git" folder with objects and refs (and no
// "commondir"), which is both, or a linked worktree's (readLinkedWorktree). None otherwise.
std::optional<LinkedWorktree> readCheckoutFolders(const std::string& directory);

// The branch a worktree's HEAD names ("refs/heads/..."); none when HEAD is detached or not plainly
// a branch.
std::optional<std::string> readHeadBranch(const LinkedWorktree& worktree);

// The commit a detached linked worktree's HEAD names; none when HEAD names a branch or is not
// plainly an object id (git then answers).
std::optional<std::string> readDetachedHead(const LinkedWorktree& worktree);

// The probe read from the lane's own files, without a git process: only when the lane is plainly
// a linked worktree (a ".git" file naming its git folder by an absolute path, a "commondir" there
// leading to an object store with objects and refs) whose HEAD names a branch with a loose ref.
// Anything else gives none, and git's probe runs, so its answer (and its words on failure) stay
// git's own.
std::optional<LaneProbe> readLaneProbe(const std::string& sourceDirectory);

// The lane probe and, when git was asked, its command (for the words of a refusal).
struct ProbedLane {
  LaneProbe probe;
  std::optional<RivuPlatformCommandResult> command;
};

// The lane's pending merge: none when no merge is pending; unknown when its record cannot be read.
struct MergeHead {
  bool known = false;
  std::optional<std::string> revision;
};

// Reads the MERGE_HEAD file that the lane probe located; its first line is the merged commit.
MergeHead readMergeHead(const std::string& file);

// The commit a branch or remote-tracking branch names, from its loose ref file in the object
// store; none when the ref is packed, symbolic or unreadable (ask git then). Git writes a loose
// ref on every update of one.
std::optional<std::string> readLooseBranch(const std::string& commonDirectory,
                                           const std::string& branch);

// The same, and for a branch with no loose ref file at all, its line in the store's
// "packed-refs" file (where a clone and git's housekeeping keep refs). None when neither plainly
// names it, or the store keeps its refs some other way: ask git then.
std::optional<std::string> readBranchTip(const std::string& commonDirectory,
                                         const std::string& branch);

// Without duplicates, ascending by UTF-16 code unit.
inline Paths sortedPathSet(Paths paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return text::compareUtf16(a, b) < 0;
  });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace trevix::lane_steps
