#pragma once

// The lane orchestrator's area of candidate validation and local integration: a candidate checked
// out exactly in the warm validation lane, merged into the managed local default branch of an
// attached repository in a transient index (no work tree is touched), and rolled back again.
//
// Lifetime: a member of RivuGitRepositoryOrchestrator over its GitLaneContext; the caller keeps
// the orchestrator alive until each task it started has finished. Runs on the event loop.

#include "platform/git/git_lane_requests.h"
#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/git/rivu_repository_operation_result.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class GitLaneContext;
class LaneMaterialization;

class LocalIntegration {
 public:
  using Result = RivuRepositoryOperationResult;

  LocalIntegration(const GitLaneContext& context, const LaneMaterialization& materialization)
      : m_context(context), m_materialization(materialization) {}

  // Checks the candidate out, exactly, in the warm validation lane and proves it descends from
  // its base without whitespace errors or conflict markers. Takes no lock.
  QCoro::Task<Result> prepareCandidateValidationLane(CandidateValidationRequest request) const;
  // Merges the candidate into the managed local default branch in a transient index, commits the
  // result dated `integrationTime` and moves the branch by compare-and-swap from
  // `currentDefaultRevision`. Runs under the integration lock.
  QCoro::Task<Result> integrateLocalCandidate(LocalIntegrationRequest request,
                                              IntegrationLockContext context) const;
  // Moves the managed local default branch back from exactly the integrated revision to its
  // base. Runs under the integration lock.
  QCoro::Task<Result> rollbackLocalIntegration(LocalRollbackRequest request,
                                               IntegrationLockContext context) const;

  // The paths of an unmerged-entry listing (`ls-files --unmerged -z`) whose conflict is only a
  // deletion on one side of a file the other side left unchanged, in order of first appearance.
  static std::vector<std::string> trivialLocalMergeDeletions(const std::string& listing);
  // Deletes the transient index and its lock file when present; anything there that is not a
  // regular file raises local_integration_transient_path_unsafe.
  static QCoro::Task<void> removeTransientIndex(std::string indexPath);

 private:
  using Trail = std::vector<RivuPlatformCommandResult>;
  struct Merge;

  QCoro::Task<Result> integrateOwned(LocalIntegrationRequest request,
                                     IntegrationLockContext context) const;
  QCoro::Task<Result> rollbackOwned(LocalRollbackRequest request,
                                    IntegrationLockContext context) const;
  // The merge, commit and advance of an integration, with the transient index in place; the
  // steps after it in order.
  QCoro::Task<Result> integrateInTransientIndex(Merge merge, Trail trail,
                                                IntegrationLockContext context) const;
  QCoro::Task<std::optional<Result>> mergeIntoIndex(const Merge& merge, Trail& trail) const;
  QCoro::Task<std::optional<Result>> commitMerge(const Merge& merge, std::string& integrated,
                                                 Trail& trail) const;
  QCoro::Task<std::optional<Result>> advanceDefault(const Merge& merge,
                                                    const std::string& integrated,
                                                    Trail& trail) const;

  const GitLaneContext& m_context;
  const LaneMaterialization& m_materialization;
};

}  // namespace trevix
