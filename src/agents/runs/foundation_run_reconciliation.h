#pragma once

// The loop that takes a checkpointed candidate to delivery: each pass applies a member's newer
// instruction first, imports what was committed on an attached checkout's default branch, merges
// the newest default revision into the ticket branch (the worker resolves conflicts, at most three
// turns per call), then validates and integrates the exact candidate. A candidate its checks
// reject goes back to the worker for repair, at most three times over the run's whole life.
//
// Lifetime: a component of the road, shared by std::shared_ptr; its tasks keep the run they were
// given and the services until they end. Runs on the engine's event loop.

#include "agents/runs/foundation_run_access.h"
#include "agents/runs/foundation_run_control_state.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class FoundationRemoteLaneHandoff;
class FoundationRunCheckpoints;
class FoundationRunDelivery;
class FoundationWorkerTurns;
class RivuGitRepositoryOrchestrator;
class RivuTicketBranchReconciliation;
struct AttachedDefaultRequest;
struct FoundationPreparedRun;
struct FoundationRunContext;
struct RivuRun;
struct RivuRunCheckpoint;

class FoundationRunReconciliation {
 public:
  static constexpr int kAttemptLimit = 3;
  static constexpr const char* kRepairNextAction =
      "Repair the recorded candidate source validation failure in the same lane.";
  static constexpr const char* kRepairSummaryPrefix = "Candidate checks failed before integration:";
  static constexpr const char* kIntegrateSameBranch =
      "Validate and integrate this same ticket branch and pull request.";
  static constexpr const char* kRemoteIntegration =
      "Validate the exact candidate in the warm lane, then ask the server to verify GitHub "
      "policy and integrate it.";
  static constexpr const char* kLocalIntegration =
      "Validate the exact candidate in the warm lane, capture required proof, then squash it "
      "into this Mac's managed default branch.";

  // The run it carries to delivery: the loop hands each part of it the slices that part
  // writes, so it holds them all.
  using Run = FoundationRunAccess<FoundationRunDeliveryState, FoundationRunLaneState,
                                  FoundationRunWorkerState, FoundationRunConfigurationState,
                                  FoundationExecutionEnd, FoundationRunControlState>;

  struct Services {
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<FoundationRunCheckpoints> checkpoints;
    std::shared_ptr<FoundationWorkerTurns> workerTurns;
    std::shared_ptr<FoundationRunDelivery> delivery;
    std::shared_ptr<FoundationRemoteLaneHandoff> handoff;
    // Gives the run's lease back with a reason (the road's release).
    std::function<QCoro::Task<void>(FoundationRunHandle, std::string)> release;
  };

  explicit FoundationRunReconciliation(Services services);

  // Ends when the run was delivered, waits for review, was released or failed, or the run
  // is finished or stopping; other errors propagate to the executor's failure handling.
  QCoro::Task<void> reconcileAndIntegrate(Run access, RivuRunCheckpoint checkpoint,
                                          FoundationPreparedRun prepared);
  // The newest checkpoint made while importing the attached checkout's committed default
  // branch, or nothing; nothing for a repository not attached from a checkout. When the import
  // ended with the lane clean at the run's latest checkpoint, `settled` (if given) receives that
  // last reconciliation.
  QCoro::Task<std::optional<RivuRunCheckpoint>> reconcileAttachedSource(
      Run access, FoundationPreparedRun prepared,
      std::optional<RivuTicketBranchReconciliation>* settled = nullptr);

  // The import of an attached checkout's committed main into the run's ticket lane.
  static AttachedDefaultRequest attachedMainImport(const FoundationRunContext& context,
                                                   const FoundationPreparedRun& prepared);
  // The repair checkpoints the run already spent: those made since it was last queued (every
  // one when it has no queue time), comparing the instants, not the texts.
  static int repairCheckpointCount(const RivuRun& run);

 private:
  // What a step of the loop leaves: the pass goes on, the next pass starts, or the loop ends.
  enum class Step { next, again, done };
  struct Pass;
  // The steps of one pass of reconcileAndIntegrate(), in order.
  QCoro::Task<Step> beginPass(Run access, Pass& pass);
  QCoro::Task<Step> applySteering(Run access, Pass& pass);
  // The default branch merged into the ticket branch; none when a checkpoint had to come first.
  QCoro::Task<std::optional<RivuTicketBranchReconciliation>> mergeDefaultRevision(Run access,
                                                                                  Pass& pass);
  QCoro::Task<Step> resolveConflicts(Run access, Pass& pass, RivuTicketBranchReconciliation merged);
  QCoro::Task<Step> deliverCandidate(Run access, Pass& pass, RivuTicketBranchReconciliation merged);
  QCoro::Task<Step> repairCandidate(Run access, Pass& pass, std::string repairable);
  QCoro::Task<RivuRunCheckpoint> checkpoint(Run access, std::string nextAction, std::string summary,
                                            std::vector<std::string> resolvedConflictPaths = {});
  // The next action's limitation after a checkpoint releases the lease; true when it did.
  QCoro::Task<bool> releasedForLimitation(Run access, RivuRunCheckpoint checkpoint,
                                          FoundationPreparedRun prepared);
  // Fails the run for a turn that did not end ready: "worker_outcome_not_ready" after a
  // completed turn, else `code` with the turn's error or `fallback`.
  static QCoro::Task<void> failNotReady(FoundationRunHandle access, std::string code,
                                        std::string fallback);

  Services m_services;
};

}  // namespace trevix
