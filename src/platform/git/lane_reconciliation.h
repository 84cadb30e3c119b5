#pragma once

// The lane orchestrator's area that merges the main line into a source lane (never resolving
// conflicts: the merge stays in progress for the worker, and a checkpoint concludes it) and
// retires a ticket lane once its work is integrated, discarded or handed on.
//
// Lifetime: a member of RivuGitRepositoryOrchestrator over its GitLaneContext; the caller keeps
// the orchestrator alive until each task it started has finished. Runs on the event loop.

#include "platform/git/git_lane_requests.h"
#include "platform/git/rivu_repository_operation_result.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class GitLaneContext;

class LaneReconciliation {
 public:
  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Lane = RivuRepositoryLaneDescriptor;
  using Result = RivuRepositoryOperationResult;
  using Reconciliation = RivuTicketBranchReconciliation;

  explicit LaneReconciliation(const GitLaneContext& context) : m_context(context) {}

  // Merges `defaultRevision` into a clean ticket lane with a merge commit (never a
  // fast-forward). Conflicts come back as the lane's unmerged paths.
  QCoro::Task<Reconciliation> reconcileTicketBranch(ReconciliationRequest request) const;
  // The same for any source lane (ticket or Main Chat).
  QCoro::Task<Reconciliation> reconcileSourceLane(ReconciliationRequest request) const;
  // Removes a clean ticket lane's worktree, then deletes its branch, each only while it stands
  // exactly at `expectedRevision`. Repeatable; remote branches are never touched.
  QCoro::Task<Result> retireTicketLane(Descriptor descriptor, std::string expectedRevision,
                                       Lane lane) const;

 private:
  using Trail = std::vector<RivuPlatformCommandResult>;
  struct Reconciling;

  // Steps of reconcileSourceLane; each returns the outcome that ends the reconciliation.
  QCoro::Task<std::optional<Reconciliation>> checkLane(const ReconciliationRequest& request,
                                                       Reconciling& out) const;
  std::optional<Reconciliation> handBackPendingMerge(Reconciling& out) const;
  QCoro::Task<std::optional<Reconciliation>> requireCleanLane(const ReconciliationRequest& request,
                                                              Reconciling& out) const;
  QCoro::Task<Reconciliation> mergeDefault(const ReconciliationRequest& request,
                                           Reconciling& out) const;
  // Whether the merge that `merge` made may have left the lane unclean.
  static bool mayLeaveChanges(const RivuRepositoryLaneDescriptor& lane,
                              const RivuPlatformCommandResult& merge);
  // Steps of retireTicketLane. The first leaves the branch's tip where it read it.
  QCoro::Task<std::optional<Result>> removeWorktree(const Descriptor& d, const Lane& lane,
                                                    const std::string& expected,
                                                    std::optional<std::string>& branchTip,
                                                    Trail& trail) const;
  QCoro::Task<std::optional<Result>> deleteBranch(const Descriptor& d, const Lane& lane,
                                                  const std::string& expected,
                                                  std::optional<std::string> branchTip,
                                                  Trail& trail) const;

  const GitLaneContext& m_context;
};

}  // namespace trevix
