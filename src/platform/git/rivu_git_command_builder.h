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

// The catalogue of every git (and mkdir) invocation of the lane orchestrator. Each builder checks
// its inputs, then returns one command; it starts nothing and touches no file. Git always runs
// with a prompt-free environment, and a remote's credential header travels only as configuration
// in the environment, scoped to the remote it is meant for.
class RivuGitCommandBuilder {
 public:
  using Environment = std::map<std::string, std::string>;

  static constexpr std::string_view kGitExecutable = "/usr/bin/git";
  static constexpr std::string_view kDirectoryMaker = "/bin/mkdir";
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
  static RivuPlatformCommand ensureDirectories(const std::vector<std::string>& folders);

  // Warm lanes.
  static RivuPlatformCommand addDetachedWorktree(const Descriptor& d, const Lane& lane);
  static RivuPlatformCommand switchDetachedLane(const Lane& lane);
  static RivuPlatformCommand restoreTrackedLane(const Lane& lane);
  static RivuPlatformCommand readTrackedLaneStatus(const Lane& lane);
  static RivuPlatformCommand switchDetachedLaneToRevision(const Lane& lane,
                                                          const std::string& revision);
  static RivuPlatformCommand readLaneRevision(const Lane& lane);
  static RivuPlatformCommand readLaneBranch(const Lane& lane);
  static RivuPlatformCommand probeLaneCommonDirectory(const Lane& lane);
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
  static RivuPlatformCommand readStagedCheckpointPaths(const Lane& lane);
  static RivuPlatformCommand checkStagedCheckpoint(const std::optional<std::string>& baseRevision,
                                                   const Lane& lane);
  static RivuPlatformCommand probeStagedCheckpoint(const Lane& lane);
  static RivuPlatformCommand commitCheckpoint(const Lane& lane, const std::string& message);
  static RivuPlatformCommand readCandidateCheckpointPaths(const std::string& baseRevision,
                                                          const std::string& commitRevision,
                                                          const Lane& lane);
  static RivuPlatformCommand pushSourceCheckpoint(const Descriptor& d, const Lane& lane);

  // Local integration.
  static RivuPlatformCommand checkCandidateDiff(const std::string& candidateBase,
                                                const std::string& candidate,
                                                const Descriptor& d);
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
  static RivuPlatformCommand writeLocalMergeTree(const Descriptor& d,
                                                 const std::string& indexPath);
  static RivuPlatformCommand createLocalIntegrationCommit(
      const Descriptor& d, const std::string& message, const std::string& parentRevision,
      Instant time, const std::string& tree,
      const std::optional<std::string>& candidateRevision = {});

  // Publication. The publication remote is the remote name, or a locator that the attached
  // checkout configures; one that carries credentials is refused.
  static RivuPlatformCommand readAttachedPublicationRemote(const Descriptor& d,
                                                           bool pushUrl = false);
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
};

}  // namespace trevix
