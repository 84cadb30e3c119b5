#pragma once

// The state of one claimed ticket run on this machine, shared by the executor's components, in
// the order the executor declares it. The end flags keep their rules here alone: `terminal`,
// `released` and `leaseLost` are never cleared, the first one set wins (the others stay unset),
// and setting it completes `settled`, which completes once; `stopRequested` is set once.
//
// Lifetime: a member of its executor; runs on the engine's event loop.

#include "agents/runs/foundation_pending_local_integration.h"
#include "agents/runs/foundation_run_context.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_worker_outcome.h"
#include "agents/turns/foundation_agent_turn_result.h"
#include "base/async/future.h"
#include "gateway/core/rivu_run_lease.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_context.h"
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

class FoundationActiveRunState {
 public:
  static constexpr const char* kClaimedStep = "Claimed by this Mac.";

  FoundationActiveRunState(FoundationRunContext context, RivuRunLease claimedLease)
      : context(std::move(context)), claimedLease(claimedLease), lease(std::move(claimedLease)) {}

  const FoundationRunContext context;  // as claimed; never replaced
  std::optional<RivuRun> latestRun;
  const RivuRunLease claimedLease;
  RivuRunLease lease;  // replaced by every renewal
  std::optional<FoundationPreparedRun> preparedRun;
  std::optional<FoundationAgentTurnResult> lastTurnResult;
  std::optional<RivuRunCheckpoint> latestCheckpoint;
  bool latestCheckpointPushed = false;
  std::optional<RivuDraftPullRequestRecord> draftPullRequest;
  std::optional<std::string> draftPullRequestFailure;
  // The tail of the run's checkpoints: each waits for the one before it, whatever its outcome.
  Future<> checkpointChain = Future<>::ready();
  std::optional<std::string> acknowledgedSteeringInstructionId;
  std::vector<std::string> requiredDeliveryActionIds;
  // The committed delivery catalog, read once after preparation (a validated JSON array).
  std::optional<Value> deliveryActions;
  bool resolvingPublicationConflicts = false;
  bool preservingLocalEdits = false;
  // The instruction text of a publication conflict turn, while one runs.
  std::optional<std::string> publicationConflictContext;
  std::optional<FoundationWorkerOutcome> workerOutcome;  // cleared as each worker turn starts
  std::optional<std::string> threadId;
  // Resolved once for the life of the executor: later profile changes reach only new runs.
  std::optional<RivuWorkTierAssignment> workTierAssignment;
  // The worker's thread and turns.
  bool threadResumed = false;
  bool threadInstructionsCurrent = false;
  bool threadReady = false;
  bool turnActive = false;
  bool steeringWindowOpen = false;
  std::optional<std::string> appliedSteeringInstructionId;
  std::optional<std::string> steeringInterruptionInstructionId;
  std::optional<Future<>> steeringInterruption;
  std::string workerSummary;
  // The current or last worker turn's monitor, and the history its assistant messages are saved
  // to; the run's messages across turns and checkpoints, built on first use.
  std::shared_ptr<FoundationAgentTurnMonitor> turnMonitor;
  std::shared_ptr<FoundationAssistantHistory> turnHistory;
  std::shared_ptr<FoundationTicketProgress> progress;
  std::optional<std::string> lastWorkTranscript;
  std::optional<std::string> lastTurnResponse;
  // The project configuration change the run owns, once applied or refused.
  std::optional<std::int64_t> appliedSourceScopeRevision;
  // The highest source scope revision seen on the run, and the refresh that applies it.
  std::optional<std::int64_t> requestedSourceScopeRevision;
  std::optional<Future<>> sourceInstructionRefresh;
  std::optional<Value> projectConfigurationResult;
  std::optional<std::string> projectConfigurationRejection;
  RivuRunPhase phase = RivuRunPhase::claimed;
  std::string currentStep = kClaimedStep;

  bool stopRequested() const { return m_stopRequested; }
  bool released() const { return m_released; }
  bool terminal() const { return m_terminal; }
  bool leaseLost() const { return m_leaseLost; }
  // Sets the flag and completes `settled`; false (nothing set) when the run already ended.
  bool markReleased() { return markEnd(m_released); }
  bool markTerminal() { return markEnd(m_terminal); }
  bool markLeaseLost() { return markEnd(m_leaseLost); }
  void requestStop() { m_stopRequested = true; }

  bool isFinished() const { return m_terminal || m_released || m_leaseLost; }
  bool isStopping() const { return m_stopRequested; }
  bool isFinishedOrStopping() const { return isFinished() || isStopping(); }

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
  // A squash the backend recorded: such a run is neither failed nor released.
  bool hasRecordedLocalIntegration() const {
    return localIntegrationRecorded || (!context.run.mergeRecordId.value_or("").empty() &&
                                        !context.run.defaultBranchTipRecordId.value_or("").empty());
  }
  // The ticket lane was retired at its pushed checkpoint (cleared once rebuilt), or the last
  // retirement failed.
  bool remoteLaneRetired = false;
  bool remoteLaneRetirementPending = false;

  // Completed once, when the run ends on this machine.
  Future<> settled() const { return m_settled.future(); }
  void settle() { m_settled.tryComplete(); }

 private:
  bool markEnd(bool& flag) {
    if (isFinished()) return false;
    flag = true;
    settle();
    return true;
  }

  Completer<> m_settled;
  bool m_stopRequested = false;
  bool m_released = false;
  bool m_terminal = false;
  bool m_leaseLost = false;
};

}  // namespace trevix
