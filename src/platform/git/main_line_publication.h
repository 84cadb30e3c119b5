#pragma once

// The lane orchestrator's area that publishes the managed main line: folding in what arrived on
// the attached checkout's and the server's default branches, pushing, confirming and bringing the
// user's own checkout along; and merging those default branches into a source lane.
//
// Lifetime: a member of RivuGitRepositoryOrchestrator over its GitLaneContext; the caller keeps
// the orchestrator alive until each task it started has finished. Runs on the event loop.

#include "platform/git/git_lane_requests.h"
#include "platform/git/rivu_publication_conflict_resolver.h"
#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/git/rivu_repository_operation_result.h"
#include "platform/git/rivu_ticket_branch_reconciliation.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class DefaultBranchFiles;
class GitLaneContext;
class LaneReconciliation;

class MainLinePublication {
 public:
  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Result = RivuRepositoryOperationResult;
  using Reconciliation = RivuTicketBranchReconciliation;
  using Trail = std::vector<RivuPlatformCommandResult>;

  MainLinePublication(const GitLaneContext& context, const DefaultBranchFiles& defaultBranch,
                      const LaneReconciliation& reconciliation)
      : m_context(context), m_defaultBranch(defaultBranch), m_reconciliation(reconciliation) {}

  // Folds into `publicationMainRevision` what arrived meanwhile on the attached checkout's
  // default branch and then on the server's, so that the push is a fast-forward. Moves no branch
  // or lane; a conflict comes back with the incoming revision. Takes no lock.
  QCoro::Task<Result> prepareManagedMainPublication(Descriptor descriptor,
                                                    std::string publicationMainRevision) const;
  // Pushes the main lane's revision to the publication remote (no force), confirms it there and
  // brings the attached checkout along; a checkout without a remote is only synchronised. Runs
  // under the integration lock; `resolver` is handed to the checkout synchronisation, whose
  // exceptions pass through.
  QCoro::Task<Result> publishManagedMainLane(Descriptor descriptor,
                                             PublicationConflictResolver resolver,
                                             IntegrationLockContext context) const;
  // Merges the attached checkout's default branch, then the publication remote's, into a ticket
  // or Main Chat lane; conflicts of the first merge come back without consulting the server.
  // Takes no lock.
  QCoro::Task<Reconciliation> reconcileAttachedDefault(AttachedDefaultRequest request) const;
  // Brings the attached checkout's default branch forward to the published `target`
  // (RivuAttachedCheckoutSynchronizer); remote mode runs nothing. Raises what it raises.
  QCoro::Task<Trail> synchronizeAttachedCheckout(Descriptor descriptor, bool publishedToRemote,
                                                 PublicationConflictResolver resolver,
                                                 std::string target) const;

 private:
  QCoro::Task<Result> publishOwned(Descriptor descriptor, PublicationConflictResolver resolver,
                                   IntegrationLockContext) const;
  // The incoming side of a publication folded into `main`: a reconciliation commit on top of it,
  // or the failure that ends the preparation.
  struct Folded;
  QCoro::Task<Folded> foldCheckout(const Descriptor& descriptor, std::string main,
                                   Trail& trail) const;
  QCoro::Task<Folded> foldServer(const Descriptor& descriptor, std::string remote, std::string main,
                                 Trail& trail) const;

  const GitLaneContext& m_context;
  const DefaultBranchFiles& m_defaultBranch;
  const LaneReconciliation& m_reconciliation;
};

}  // namespace trevix
