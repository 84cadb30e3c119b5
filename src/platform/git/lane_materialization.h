#pragma once

// The lane orchestrator's area that brings a repository onto this Mac and keeps its main line
// current: the bare object store, the managed local default branch of an attached repository and
// the two warm build lanes.
//
// Lifetime: a member of RivuGitRepositoryOrchestrator over its GitLaneContext; the caller keeps
// the orchestrator alive until each task it started has finished. Runs on the event loop.

#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/git/rivu_repository_operation_result.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class GitLaneContext;
class RivuRepositoryLaneDescriptor;
class RivuRepositoryMaterializationDescriptor;

class LaneMaterialization {
 public:
  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Lane = RivuRepositoryLaneDescriptor;
  using Result = RivuRepositoryOperationResult;

  explicit LaneMaterialization(const GitLaneContext& context) : m_context(context) {}

  // The entry point of all lane work: the bare object store cloned or checked, the main line
  // current, the main warm lane prepared. On success `revision` is the main lane's revision.
  QCoro::Task<Result> materializeRepository(Descriptor descriptor,
                                            IntegrationLockContext context) const;
  // Fetches the server (remote mode only) and resolves the main line; `revision` is its id.
  QCoro::Task<Result> refreshObjectStore(Descriptor descriptor) const;
  // Attached mode: imports the checkout's default branch and moves the managed local default
  // branch forward to it when it is a descendant. Runs under the integration lock. Failures carry
  // operation materializeRepository.
  QCoro::Task<Result> ensureLocalDefaultReference(Descriptor descriptor,
                                                  IntegrationLockContext context) const;
  // Whether a prepared warm lane is moved to the main line, or stays at its commit for a caller
  // that moves it on at once (the validation lane, to its candidate). A caller that found the
  // lane's tracked files clean under the integration lock it still holds, and wrote nothing into
  // the lane since, moves it without another look (the main lane after a local integration).
  enum class WarmLaneMove { toMainLine, stay, cleanToMainLine };
  // Puts a warm lane's tracked files back to HEAD and moves it, detached, to the main line;
  // untracked files (build outputs) stay. The main lane is prepared under the integration lock.
  QCoro::Task<Result> prepareWarmLane(Descriptor descriptor, Lane lane,
                                      IntegrationLockContext context,
                                      WarmLaneMove move = WarmLaneMove::toMainLine) const;

 private:
  using Trail = std::vector<RivuPlatformCommandResult>;

  // `imported`: the object store was cloned a moment ago, which brought the checkout's default
  // branch along; it is not fetched once more.
  QCoro::Task<Result> importLocalDefault(Descriptor descriptor, bool imported,
                                         IntegrationLockContext context) const;
  QCoro::Task<Result> ensureLocalDefaultReferenceOwned(Descriptor descriptor, bool imported,
                                                       IntegrationLockContext) const;
  // `fetched`: as above for the server's branches.
  QCoro::Task<Result> refresh(Descriptor descriptor, bool fetched) const;
  QCoro::Task<Result> prepareWarmLaneOwned(Descriptor descriptor, Lane lane, WarmLaneMove move,
                                           IntegrationLockContext) const;

  // The store and the main lane, under the repository's integration lock.
  QCoro::Task<Result> materializeRepositoryOwned(Descriptor descriptor,
                                                 IntegrationLockContext context) const;
  // Steps of materializeRepository.
  QCoro::Task<std::optional<Result>> makeRepositoryFolders(const Descriptor& d, Trail& trail) const;
  // Sets `cloned` when it made the store.
  QCoro::Task<std::optional<Result>> openObjectStore(const Descriptor& d, bool& cloned,
                                                     Trail& trail) const;
  QCoro::Task<std::optional<Result>> checkStoreRemote(const Descriptor& d, Trail& trail) const;
  // Steps of prepareWarmLaneOwned.
  QCoro::Task<std::optional<Result>> makeWarmLaneFolders(const Descriptor& d, const Lane& lane,
                                                         Trail& trail) const;
  QCoro::Task<std::optional<Result>> refreshExistingWarmLane(const Descriptor& d, const Lane& lane,
                                                             std::string commonDirectory,
                                                             WarmLaneMove move,
                                                             Trail& trail) const;
  // Detaches a lane with clean tracked files at the main line's commit.
  QCoro::Task<std::optional<Result>> moveToMainLine(const Descriptor& d, const Lane& lane,
                                                    std::string common, Trail& trail) const;

  const GitLaneContext& m_context;
};

}  // namespace trevix
