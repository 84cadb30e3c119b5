#pragma once

#include "platform/process/rivu_platform_command.h"

#include "base/time.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuRepositoryMaterializationDescriptor;
class RivuRepositoryLaneDescriptor;

// The catalogue of every git invocation of the lane orchestrator and of the
// synchronisation and recovery of the user's own checkout. Each builder checks its inputs, then
// returns one command; it starts nothing and touches no file. Git always runs with a prompt-free
// environment, and a remote's credential header travels only as configuration in the environment,
// scoped to the remote it is meant for.
class RivuGitCommandBuilder {
 public:
  using Environment = std::map<std::string, std::string>;

  static constexpr std::string_view kGitExecutable = "/usr/bin/git";
  static constexpr std::string_view kCommitterName = "Trevix Rivu";
  static constexpr std::string_view kCommitterEmail = "host-commits@trevix-rivu.app";

  static Environment promptFreeEnvironment();
  static Environment lfsSkippingEnvironment();
  // The header, when the descriptor carries one, is configured for `remoteUrl` alone
  // ("http.<remote>.extraHeader"), so git never sends it to another host it is sent to.
  static Environment remoteEnvironment(const RivuRepositoryMaterializationDescriptor& descriptor,
                                       const std::string& remoteUrl);
  static Environment remoteEnvironment(const RivuRepositoryMaterializationDescriptor& descriptor);
  static Environment localMergeEnvironment(const std::string& indexPath);
  static Environment commitIdentityEnvironment(Instant time);

  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Lane = RivuRepositoryLaneDescriptor;

  // Object store and main line.
  static RivuPlatformCommand cloneBareObjectStore(const Descriptor& d);
  static RivuPlatformCommand probeBareObjectStore(const Descriptor& d);
  static RivuPlatformCommand readRemoteLocator(const Descriptor& d);
  static RivuPlatformCommand fetchRemote(const Descriptor& d, bool defaultBranchOnly = false);
  static RivuPlatformCommand resolveRevision(const Descriptor& d, const std::string& reference);
  static RivuPlatformCommand probeBranch(const std::string& branchRef, const Descriptor& d);
  // The lane's branch and its remote checkpoint where they exist, "<object id> <reference>" per
  // line: the probes and the resolution of both in one process.
  static RivuPlatformCommand readLaneBranches(const Descriptor& d, const Lane& lane);
  static RivuPlatformCommand verifyRevisionAncestor(const std::string& ancestor,
                                                    const std::string& descendant,
                                                    const Descriptor& d);
  static RivuPlatformCommand initializeLocalDefaultReference(const Descriptor& d);
  static RivuPlatformCommand advanceLocalDefaultReference(const Descriptor& d,
                                                          const std::string& expectedRevision,
                                                          const std::string& nextRevision);
  static RivuPlatformCommand readRevisionFile(const Descriptor& d, const std::string& filePath,
                                              const std::string& revision);
  static RivuPlatformCommand inspectRevisionPath(const Descriptor& d, const std::string& filePath,
                                                 const std::string& revision);

  // Warm lanes.
  static RivuPlatformCommand addDetachedWorktree(const Descriptor& d, const Lane& lane);
  // Clears the object store's entry of a lane whose folder was deleted outside git.
  static RivuPlatformCommand clearStaleWorktree(const Descriptor& d, const Lane& lane);
  static RivuPlatformCommand switchDetachedLane(const Lane& lane);
  static RivuPlatformCommand restoreTrackedLane(const Lane& lane);
  static RivuPlatformCommand readTrackedLaneStatus(const Lane& lane);
  static RivuPlatformCommand switchDetachedLaneToRevision(const Lane& lane,
                                                          const std::string& revision);
  static RivuPlatformCommand readLaneRevision(const Lane& lane);
  static RivuPlatformCommand readLaneBranch(const Lane& lane);
  static RivuPlatformCommand probeLaneCommonDirectory(const Lane& lane);
  // The same probe, also printing where the lane's MERGE_HEAD would be and the reference HEAD
  // names ("HEAD" when detached), one per line: one process where three would answer.
  static RivuPlatformCommand probeLane(const Lane& lane);
  // Everything that differs from HEAD, untracked files and conflicts, with HEAD's commit: one
  // status that also refreshes the lane's index, so that later commands read it quickly.
  static RivuPlatformCommand readLaneState(const Lane& lane);
  // The tracked changes against HEAD of just these paths (where the state alone cannot tell).
  static RivuPlatformCommand readTrackedChangesOf(const Lane& lane,
                                                  const std::vector<std::string>& paths);
  static RivuPlatformCommand readCompleteLaneStatus(const Lane& lane);

  // Source lanes.
  static RivuPlatformCommand addTicketWorktree(const std::string& baseRevision, bool createBranch,
                                               const Descriptor& d, const Lane& lane);
  static RivuPlatformCommand switchSourceLaneToNewBranch(const std::string& baseRevision,
                                                         const Lane& lane);
  static RivuPlatformCommand switchSourceLaneToExistingBranch(const Lane& lane);
  static RivuPlatformCommand fastForwardTicketLane(const Lane& lane, const std::string& reference);
  static RivuPlatformCommand mergeDefaultIntoTicketLane(const std::string& mainLineRevision,
                                                        const Lane& lane,
                                                        const std::string& message);
  static RivuPlatformCommand abortSourceLaneMerge(const Lane& lane);
  static RivuPlatformCommand readTicketMergeHead(const Lane& lane);
  static RivuPlatformCommand readUnmergedTicketPaths(const Lane& lane);
  static RivuPlatformCommand readTicketTrackedChanges(const Lane& lane);
  static RivuPlatformCommand readTicketUntrackedPaths(const Lane& lane);
  static RivuPlatformCommand removeSourceWorktree(const Descriptor& d, const Lane& lane);
  static RivuPlatformCommand deleteSourceBranch(const Descriptor& d,
                                                const std::string& expectedRevision,
                                                const Lane& lane);

  // Checkpoints.
  static RivuPlatformCommand verifyCheckpointBaseAncestor(const std::string& baseRevision,
                                                          const Lane& lane);
  static RivuPlatformCommand stageEntireTicketLane(const Lane& lane);
  // Stages exactly these repository-relative files (changes, removals and new files alike);
  // fails, staging nothing, on a path beyond a symbolic link or naming a folder.
  static RivuPlatformCommand stageTicketLanePaths(const Lane& lane,
                                                  const std::vector<std::string>& paths);
  // The staged changes with their status letters ("U": still unmerged), NUL-separated.
  static RivuPlatformCommand readStagedCheckpointPaths(const Lane& lane);
  static RivuPlatformCommand checkStagedCheckpoint(const std::optional<std::string>& baseRevision,
                                                   const Lane& lane);
  static RivuPlatformCommand probeStagedCheckpoint(const Lane& lane);
  static RivuPlatformCommand commitCheckpoint(const Lane& lane, const std::string& message);
  // What a commit range changed, with modes ("--raw"), NUL-separated.
  static RivuPlatformCommand readLaneChanges(const std::string& fromRevision,
                                             const std::string& toRevision, const Lane& lane);
  static RivuPlatformCommand readCandidateCheckpointPaths(const std::string& baseRevision,
                                                          const std::string& commitRevision,
                                                          const Lane& lane);
  static RivuPlatformCommand pushSourceCheckpoint(const Descriptor& d, const Lane& lane);

  // Local integration.
  static RivuPlatformCommand checkCandidateDiff(const std::string& candidateBase,
                                                const std::string& candidate, const Descriptor& d);
  static RivuPlatformCommand prepareLocalMergeIndex(const std::string& candidateBase,
                                                    const std::string& candidate,
                                                    const std::string& currentMainLineRevision,
                                                    const Descriptor& d,
                                                    const std::string& indexPath);
  static RivuPlatformCommand readLocalMergeConflicts(const Descriptor& d,
                                                     const std::string& indexPath);
  static RivuPlatformCommand resolveTrivialLocalMergeDeletion(const Descriptor& d,
                                                              const std::string& indexPath,
                                                              const std::string& filePath);
  static RivuPlatformCommand writeLocalMergeTree(const Descriptor& d, const std::string& indexPath);
  static RivuPlatformCommand createLocalIntegrationCommit(
      const Descriptor& d, const std::string& message, const std::string& parentRevision,
      Instant time, const std::string& tree,
      const std::optional<std::string>& candidateRevision = {});

  // Publication. The publication remote is the remote name, or a locator that the attached
  // checkout configures; one that carries credentials is refused. One read lists the remote's
  // push and fetch URLs together (NUL-separated "key\nvalue" entries), the push URL winning.
  static RivuPlatformCommand readAttachedPublicationRemote(const Descriptor& d);
  static RivuPlatformCommand readPublishedMain(const Descriptor& d,
                                               const std::string& publicationRemote);
  static RivuPlatformCommand fetchPublicationDefault(const Descriptor& d,
                                                     const std::string& publicationRemote);
  static RivuPlatformCommand mergePublicationTree(const Descriptor& d,
                                                  const std::string& publicationMainRevision,
                                                  const std::string& remoteRevision);
  static RivuPlatformCommand pushManagedMainLane(const Descriptor& d,
                                                 const std::string& publicationRemote,
                                                 const std::string& revision);

  // ---- The user's own checkout (attached mode) ------------------------------------------------
  // These run git in an absolute folder of the checkout (`directory`: a worktree, or a scratch
  // worktree of a conflicted merge) with its hooks and submodule recursion off.

  // Synchronisation steps, labelled "repository-attached-main-" + step, prompt-free environment.
  static RivuPlatformCommand attachedFetchTarget(const std::string& checkout, const Descriptor& d,
                                                 const std::string& target);
  static RivuPlatformCommand attachedListWorktrees(const std::string& checkout);
  static RivuPlatformCommand attachedReadDefaultTip(const std::string& checkout,
                                                    const std::string& reference);
  // Exit 1: not an ancestor. `step` names which test it is ("contains", "ancestry", ...).
  static RivuPlatformCommand attachedIsAncestor(std::string_view step, const std::string& checkout,
                                                const std::string& ancestor,
                                                const std::string& descendant);
  // A fast-forward-only update of the default branch from the object store.
  static RivuPlatformCommand attachedAdvanceDefault(const std::string& checkout,
                                                    const Descriptor& d, const std::string& target,
                                                    const std::string& reference);
  // Exit 128: no tracking reference.
  static RivuPlatformCommand attachedReadTrackingTip(const std::string& checkout,
                                                     const std::string& tracking);
  static RivuPlatformCommand attachedAdvanceTracking(const std::string& checkout,
                                                     const std::string& tracking,
                                                     const std::string& target,
                                                     const std::string& expected);

  // Checkout recovery steps, labelled "repository-attached-recovery-" + step, LFS-skipping
  // environment, commit signing off. Where a step takes an index file, git uses it instead of
  // the worktree's own index.
  static constexpr std::string_view kRetainedCommitMessage = "Trevix retained checkout work";
  static constexpr std::string_view kRetainedCommitDate = "2000-01-01T00:00:00Z";

  static RivuPlatformCommand recoveryIndexPath(std::string_view step, const std::string& directory);
  static RivuPlatformCommand recoveryGitVersion(const std::string& directory);
  static RivuPlatformCommand recoveryReadHead(std::string_view step, const std::string& directory);
  // Exit 1: detached HEAD.
  static RivuPlatformCommand recoveryReadBranch(std::string_view step,
                                                const std::string& directory);
  // Exit 1: not an ancestor.
  static RivuPlatformCommand recoveryIsAncestor(std::string_view step, const std::string& directory,
                                                const std::string& ancestor,
                                                const std::string& descendant);
  static RivuPlatformCommand recoveryWriteTree(std::string_view step, const std::string& directory,
                                               const std::optional<std::string>& indexFile = {});
  static RivuPlatformCommand recoveryEmptyIndex(const std::string& directory,
                                                const std::string& indexFile);
  static RivuPlatformCommand recoveryStageAll(std::string_view step, const std::string& directory,
                                              const std::optional<std::string>& indexFile = {});
  static RivuPlatformCommand recoveryIncomingPaths(const std::string& directory,
                                                   const std::string& from, const std::string& to);
  // Ignored files among `paths`, taken as file names, never patterns.
  static RivuPlatformCommand recoveryIgnoredPaths(const std::string& directory,
                                                  const std::vector<std::string>& paths);
  // Stages the NUL-separated paths of `listFile` into `indexFile` although they are ignored.
  static RivuPlatformCommand recoveryStageIgnored(const std::string& directory,
                                                  const std::string& indexFile,
                                                  const std::string& listFile);
  // A retained commit of `tree` on `parent`: fixed message, identity and date, so that the same
  // tree and parent always give the same commit. Labelled "retain-" + name.
  static RivuPlatformCommand recoveryRetainCommit(std::string_view name,
                                                  const std::string& directory,
                                                  const std::string& tree,
                                                  const std::string& parent);
  // Labelled "pin-" + name.
  static RivuPlatformCommand recoveryPinCommit(std::string_view name, const std::string& directory,
                                               const std::string& reference,
                                               const std::string& commit);
  // Exit 1: conflicts. Labelled "merge-" + stage.
  static RivuPlatformCommand recoveryMergeTrees(std::string_view stage,
                                                const std::string& directory,
                                                const std::optional<std::string>& mergeBase,
                                                const std::string& ours, const std::string& theirs);
  // A detached scratch worktree at `lane`. Labelled "create-" + stage + "-lane".
  static RivuPlatformCommand recoveryAddLane(std::string_view stage, const std::string& directory,
                                             const std::string& lane, const std::string& ours);
  // Exit 1: no merge pending. Labelled "probe-" + stage + "-merge".
  static RivuPlatformCommand recoveryProbeMerge(std::string_view stage, const std::string& lane);
  // Exit 1: conflicts. Labelled "prepare-" + stage + "-conflicts".
  static RivuPlatformCommand recoveryStartMerge(std::string_view stage, const std::string& lane,
                                                const std::string& theirs);
  static RivuPlatformCommand recoveryListConflicts(std::string_view step, const std::string& lane);
  // Exit 2: findings, listed on standard output. With `cachedAgainst`, the staged change against
  // that revision is checked instead of the working files.
  static RivuPlatformCommand recoveryCheckMarkers(std::string_view step, const std::string& lane,
                                                  const std::optional<std::string>& cachedAgainst);
  static RivuPlatformCommand recoveryPrepareIndex(const std::string& directory,
                                                  const std::string& indexFile,
                                                  const std::string& current,
                                                  const std::string& merged);
  // The exact binary patch between two trees whatever the user's configuration; its output is
  // the user's source and marked sensitive.
  static RivuPlatformCommand recoveryWorkingPatch(const std::string& directory,
                                                  const std::string& from, const std::string& to);
  static RivuPlatformCommand recoveryApplyPatch(const std::string& directory,
                                                const std::string& patchFile, bool checkOnly);
  // The staged and unstaged state of a worktree with its branch line, untracked files left
  // out; refreshes the index's file stamps on the way as any status does.
  static RivuPlatformCommand recoveryCleanStatus(const std::string& directory);
  // One read of the worktree's index path and the trees of `head` and `target`, one per line.
  static RivuPlatformCommand recoveryFastForwardReads(const std::string& directory,
                                                      const std::string& head,
                                                      const std::string& target);
  // HEAD's commit, then its full branch name ("HEAD" when detached), one per line.
  static RivuPlatformCommand recoveryLockedState(const std::string& directory);
  // Moves `indexFile` and the files it describes from `head` to `target`; refuses where a file
  // differs from the index or an untracked file is in the way.
  static RivuPlatformCommand recoveryFastForward(const std::string& directory,
                                                 const std::string& indexFile,
                                                 const std::string& head,
                                                 const std::string& target);
  // Compare-and-swap of the default branch from `expected` to `target`.
  static RivuPlatformCommand recoveryAdvanceBranch(const std::string& directory,
                                                   const std::string& reference,
                                                   const std::string& target,
                                                   const std::string& expected);
};

}  // namespace trevix
