#pragma once

// The recovery lane "publication-<run id>" of a run whose recorded local merge could not be
// published: revisions are merged into it with the worker resolving conflicts, and the worker
// repairs validation findings in it. Each attempt first finishes what the last one left there
// (an unfinished merge, uncommitted worker edits), and worker edits are committed to the lane
// after every turn (never pushed), so nothing done is lost between attempts.
//
// Lifetime: keeps only its collaborators; each task copies what it needs and runs on the engine's
// event loop. The orchestrator and runner must outlive its tasks.

#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class RivuGitRepositoryOrchestrator;
class RivuPlatformCommandRunner;

class FoundationPublicationSourceRecovery {
 public:
  // One worker turn in the lane that resolves the listed conflicts of merging the revision, or
  // completes the listed interrupted edits.
  using ResolveConflicts = std::function<QCoro::Task<void>(
      RivuRepositoryLaneDescriptor lane, std::string revision, std::vector<std::string> paths)>;

  struct ReconcileRequest {
    std::function<void()> assertAuthority;
    RivuRepositoryMaterializationDescriptor descriptor;
    RivuHostLaunchIdentity identity;
    std::string incomingRevision;
    std::string mainRevision;
    ResolveConflicts resolveConflicts;
    std::string runId;
    std::string ticketId;
  };

  struct RepairRequest {
    std::function<void()> assertAuthority;
    std::string candidateRevision;
    RivuRepositoryMaterializationDescriptor descriptor;
    RivuHostLaunchIdentity identity;
    std::string mainRevision;
    // The worker turn that repairs the validation findings in the lane.
    std::function<QCoro::Task<void>(RivuRepositoryLaneDescriptor lane)> repairTurn;
    ResolveConflicts resolveConflicts;
    std::string runId;
    std::string ticketId;
  };

  FoundationPublicationSourceRecovery(std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator,
                                      std::shared_ptr<RivuPlatformCommandRunner> runner);

  // "publication-<run id>" as branch name and lane id.
  static std::string laneName(const std::string& runId);
  static RivuRepositoryLaneDescriptor recoveryLane(
      const RivuRepositoryMaterializationDescriptor& descriptor, const std::string& runId,
      const std::string& ticketId);

  // The lane's revision once the incoming revision, main and the attached default branch are
  // merged into it.
  QCoro::Task<std::string> reconcile(ReconcileRequest request) const;
  // The lane's checkpoint after the worker repaired the candidate's validation findings.
  QCoro::Task<std::string> repair(RepairRequest request) const;

 private:
  // The merge an earlier attempt left in progress in the lane, if any; an interrupted repair
  // is completed by the worker and kept in the lane.
  QCoro::Task<std::optional<std::string>> resumeEarlierAttempt(
      ReconcileRequest request, RivuRepositoryLaneDescriptor lane) const;
  // Merges each revision once, then the attached default branch until it merges cleanly; the
  // lane's revision after the last.
  QCoro::Task<std::string> mergeRevisions(ReconcileRequest request,
                                          RivuRepositoryLaneDescriptor lane,
                                          std::vector<std::string> revisions,
                                          std::string laneRevision) const;

  std::shared_ptr<RivuGitRepositoryOrchestrator> m_orchestrator;
  std::shared_ptr<RivuPlatformCommandRunner> m_runner;
};

}  // namespace trevix
