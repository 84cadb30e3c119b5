#pragma once

// The state of one claimed ticket run on this machine, in slices, each written by the part of
// the road that owns it and read by the others: the lease and its phase, the worker's thread and
// steering, the prepared lane with its checkpoints and draft pull request, delivery and local
// integration, and the project configuration change the run owns. The run as claimed is
// read-only; how the run ended is its FoundationExecutionEnd (`finished` is a completed or failed
// run), and `stopRequested` is set once.
//
// Lifetime: a member of its executor; runs on the engine's event loop.

#include "agents/runs/foundation_pending_local_integration.h"
#include "agents/runs/foundation_run_context.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_worker_outcome.h"
#include "agents/turns/foundation_agent_turn_result.h"
#include "agents/turns/foundation_execution_end.h"
#include "base/async/future.h"
#include "gateway/core/rivu_run_lease.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_context.h"
#include "gateway/host/rivu_host_gateway.h"
#include "gateway/host/rivu_local_integration.h"
#include "gateway/host/rivu_run_delivery.h"
#include "models/rivu_run.h"
#include "models/rivu_run_checkpoint.h"
#include "models/rivu_run_phase.h"
#include "models/rivu_ticket_work_profile.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class FoundationAgentTurnMonitor;
class FoundationAssistantHistory;
class FoundationTicketProgress;

// What a squash into the managed default branch did, held until the backend recorded it.
struct FoundationLocalIntegrationRecord {
  RivuCandidateValidationRecord validation;
  RivuLocalIntegrationAuthorization authorization;
  std::string integratedRevision;
  std::vector<std::string> validationStepKeys;
};

// How to undo that squash: the branch goes back from the integrated to the restore revision.
struct FoundationLocalIntegrationRollback {
  RivuRepositoryMaterializationDescriptor descriptor;
  std::string integratedRevision;
  std::string restoreRevision;  // the authorization's current default branch revision
};

// The lease and the phase reported under it; written by the executor (renewals, member control).
struct FoundationRunLeaseState {
  static constexpr const char* kClaimedStep = "Claimed by this Mac.";

  RivuRunLease lease;  // replaced by every renewal
  RivuRunPhase phase = RivuRunPhase::claimed;
  std::string currentStep = kClaimedStep;
  // The newest run document observed under this lease.
  std::optional<RivuRun> latestRun;
  // The run stopped because the backend could not be reached, with the failure it could not
  // report, if any: the scheduler hands the lease back (or reports the failure) once the backend
  // answers again.
  bool backendUnreachable = false;
  std::optional<RivuRunFailure> unreportedFailure;
};

// The worker's provider thread, its turns and the steering between them; written by the worker
// turns (and the publication's conflict turn).
struct FoundationRunWorkerState {
  std::optional<std::string> threadId;
  // Resolved once for the life of the executor: later profile changes reach only new runs.
  std::optional<RivuWorkTierAssignment> workTierAssignment;
  bool threadResumed = false;
  bool threadInstructionsCurrent = false;
  bool threadReady = false;
  bool turnActive = false;
  bool steeringWindowOpen = false;
  std::optional<std::string> appliedSteeringInstructionId;
  std::optional<std::string> steeringInterruptionInstructionId;
  std::optional<Future<>> steeringInterruption;
  std::optional<FoundationAgentTurnResult> lastTurnResult;
  std::optional<FoundationWorkerOutcome> workerOutcome;  // cleared as each worker turn starts
  std::string workerSummary;
  // The current or last worker turn's monitor, and the history its assistant messages are saved
  // to; the run's messages across turns and checkpoints, built on first use.
  std::shared_ptr<FoundationAgentTurnMonitor> turnMonitor;
  std::shared_ptr<FoundationAssistantHistory> turnHistory;
  std::shared_ptr<FoundationTicketProgress> progress;
  std::optional<std::string> lastWorkTranscript;
  std::optional<std::string> lastTurnResponse;
};

// The run's prepared lane, its checkpoints and the draft pull request that keeps a pushed one
// reviewable, with the publication's conflict resolution and the remote lane's retirement;
// written by preparation, the checkpoints, the publication, the remote lane hand-off and the
// reconciliation that rebuilds the lane.
struct FoundationRunLaneState {
  std::optional<FoundationPreparedRun> preparedRun;
  std::optional<RivuRunCheckpoint> latestCheckpoint;
  bool latestCheckpointPushed = false;
  std::optional<RivuDraftPullRequestRecord> draftPullRequest;
  std::optional<std::string> draftPullRequestFailure;
  // The tail of the run's checkpoints: each waits for the one before it, whatever its outcome.
  Future<> checkpointChain = Future<>::ready();
  std::optional<std::string> acknowledgedSteeringInstructionId;
  bool resolvingPublicationConflicts = false;
  bool preservingLocalEdits = false;
  // The instruction text of a publication conflict turn, while one runs.
  std::optional<std::string> publicationConflictContext;
  // The ticket lane was retired at its pushed checkpoint (cleared once rebuilt), or the last
  // retirement failed.
  bool remoteLaneRetired = false;
  bool remoteLaneRetirementPending = false;
};

// Delivery: the committed delivery catalog, the integration and its retry, and the local
// integration, write-ahead; written by delivery, reconciliation and the integration recovery.
struct FoundationRunDeliveryState {
  std::vector<std::string> requiredDeliveryActionIds;
  // The committed delivery catalog, read once after preparation (a validated JSON array).
  std::optional<Value> deliveryActions;
  bool integrationStageReached = false;
  bool integrationRetryPending = false;
  int integrationRetryAttempt = 0;
  // The failed integration waits for the attached checkout's default branch: retried without limit.
  bool attachedMainRecovery = false;
  std::optional<std::string> integrationRecoveryMessage;
  // A delivery action's blocker: released for a person, without an automatic retry.
  std::optional<std::string> deliveryBlockedReason;
  // Retries are exhausted and no local integration is unsettled: the run fails.
  bool integrationRetryExhausted = false;
  // The exact lane a completion hands to its cleanup: remembered once, never replaced.
  std::optional<RivuCompletedTicketLaneCleanupContext> completedLaneCleanupContext;
  // The backend's verified merge of the run's pull request, or its record of a local squash.
  std::optional<RivuRunIntegrationResult> integrationResult;
  // The local integration, write-ahead: the integration and the backend record call in flight;
  // the squash until the backend recorded it; the record on disk and the folder it lies under.
  std::optional<Future<>> authorizedLocalIntegration;
  std::optional<Future<RivuLocalIntegrationResult>> pendingLocalIntegrationRecording;
  std::optional<Future<>> localIntegrationRollbackInFlight;
  std::optional<FoundationLocalIntegrationRecord> localIntegrationRecord;
  std::optional<FoundationLocalIntegrationRollback> localIntegrationRollback;
  std::optional<FoundationPendingLocalIntegration> pendingLocalIntegration;
  std::optional<std::string> pendingLocalIntegrationRoot;
  std::optional<std::string> abandonedLocalIntegrationAuthorizationId;
  bool localIntegrationRecorded = false;
  // The backend refused the record (failed precondition or aborted): the squash may be undone.
  bool localIntegrationRecordRefused = false;
};

// The project configuration change the run owns and the source scope its instructions follow;
// written by the worker turns and the worker's configuration tools.
struct FoundationRunConfigurationState {
  // The source scope revision applied to the run's instructions.
  std::optional<std::int64_t> appliedSourceScopeRevision;
  // The highest source scope revision seen on the run, and the refresh that applies it.
  std::optional<std::int64_t> requestedSourceScopeRevision;
  std::optional<Future<>> sourceInstructionRefresh;
  // The change once applied, or why it was refused.
  std::optional<Value> projectConfigurationResult;
  std::optional<std::string> projectConfigurationRejection;
};

class FoundationActiveRunState {
 public:
  FoundationActiveRunState(FoundationRunContext context, RivuRunLease claimedLease)
      : context(std::move(context)), claimedLease(claimedLease) {
    claim.lease = std::move(claimedLease);
  }

  const FoundationRunContext context;  // as claimed; never replaced
  const RivuRunLease claimedLease;

  FoundationRunLeaseState claim;
  FoundationRunWorkerState worker;
  FoundationRunLaneState lane;
  FoundationRunDeliveryState delivery;
  FoundationRunConfigurationState configuration;
  // `finished` once the backend completed or failed the run.
  FoundationExecutionEnd end;

  bool stopRequested() const { return m_stopRequested; }
  void requestStop() { m_stopRequested = true; }
  bool isFinished() const { return end.ended(); }
  bool isFinishedOrStopping() const { return isFinished() || m_stopRequested; }

  // The applied source scope revision, else the claimed run's, else 0.
  std::int64_t sourceScopeRevision() const {
    return configuration.appliedSourceScopeRevision.value_or(
        context.run.sourceScopeRevision.value_or(0));
  }
  // A squash the backend recorded: such a run is neither failed nor released.
  bool hasRecordedLocalIntegration() const {
    return delivery.localIntegrationRecorded ||
           (!context.run.mergeRecordId.value_or("").empty() &&
            !context.run.defaultBranchTipRecordId.value_or("").empty());
  }

 private:
  bool m_stopRequested = false;
};

}  // namespace trevix
