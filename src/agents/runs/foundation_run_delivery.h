#pragma once

// The delivery of a ticket run's checkpointed candidate: the exact candidate validated in the
// warm validation lane inside the machine's build slot and recorded with the backend, then, for a
// repository on a code host, its pull request prepared and integrated under the ticket's review
// policy, the managed main lane brought to the verified tip, Preview updated, main published, the
// run completed and its ticket lane retired; a repository attached from a checkout on this
// machine is squashed into its managed default branch instead. A candidate for review ends the
// run's work here without a release.
//
// Lifetime: a component of the road, shared by std::shared_ptr; its tasks keep the run they were
// given and the services until they end. Runs on the engine's event loop.

#include "agents/runs/foundation_run_access.h"
#include "agents/runs/foundation_run_control_state.h"
#include "base/value_fwd.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_context.h"
#include "gateway/host/rivu_local_integration.h"
#include "models/rivu_run_phase.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class CancellationToken;
class Clock;
class FoundationBuildSlot;
class FoundationRemoteLaneHandoff;
class FoundationRunPreparation;
class FoundationRunPublication;
class FoundationSourceValidation;
class RivuGitRepositoryOrchestrator;
class RivuLocalManagedRepositoryTipGatewayImpl;
class RivuRepositoryMaterializationDescriptor;
struct RivuCandidateReadiness;
struct RivuCandidateValidationRecord;
struct RivuRunCheckpoint;
struct RivuRunTerminalResult;
class RivuRepositoryOperationResult;

class FoundationRunDelivery {
 public:
  static constexpr const char* kValidatingStep =
      "Validating the exact pushed candidate in the warm validation lane.";
  static constexpr const char* kPreparingPullRequestStep =
      "Preparing the exact pull request candidate for Trevix delivery.";
  static constexpr const char* kAdvancingMainStep =
      "Advancing the managed default-branch lane to the verified GitHub tip.";
  static constexpr const char* kPreviewStep = "Updating Preview from integrated main.";
  static constexpr const char* kAuthorizingStep =
      "Verifying proof and authorizing local integration on this Mac.";
  static constexpr const char* kSquashingStep =
      "Squashing the candidate into the managed local default branch.";
  static constexpr const char* kLocalMainAdvanced =
      "Another change reached main while this ticket was being checked. Trevix is reconciling "
      "the saved work and checking it again.";
  static constexpr const char* kLocalPublishing =
      "Candidate validation passed. Trevix is integrating the verified revision into main.";
  static constexpr const char* kNoFileChanges =
      "The candidate has no file changes relative to its delivery base. A new commit or "
      "reconciliation merge does not prove the accepted changes were implemented. Compare the "
      "accepted request and follow-ups with the saved source, then implement the missing "
      "behavior before reporting ready. Do not add cosmetic edits or empty commits to bypass "
      "this check. If the behavior already exists, report that verified finding and any "
      "genuinely required delivery action from the trusted catalog instead of claiming new "
      "implementation.";

  // The run it delivers: it writes delivery and local integration, the lane it delivers from,
  // the run's end and, taking over a member's control at start-up, the control; publication
  // conflict turns write the worker's thread and the source scope it follows.
  using Run = FoundationRunAccess<FoundationRunDeliveryState, FoundationRunLaneState,
                                  FoundationRunWorkerState, FoundationRunConfigurationState,
                                  FoundationExecutionEnd, FoundationRunControlState>;

  struct Services {
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    // One validation or integration at a time on this machine, and the project's own checks.
    std::shared_ptr<FoundationBuildSlot> buildSlot;
    std::shared_ptr<FoundationSourceValidation> sourceValidation;
    std::shared_ptr<FoundationRunPublication> publication;
    std::shared_ptr<FoundationRemoteLaneHandoff> handoff;
    // Bounds the cache activity lease held on the validation lane's cache while it is checked.
    Clock* clock = nullptr;
    // The account this machine hosts for: the completed lane's cleanup stays with it.
    std::string hostAccountId;
    // Publishes the managed tip of a local repository before its candidate is authorized.
    std::shared_ptr<RivuLocalManagedRepositoryTipGatewayImpl> tipGateway = nullptr;
  };

  explicit FoundationRunDelivery(Services services);

  // True when the run was delivered, completed or left waiting for review; false when a
  // steering instruction arrived (or main moved under the local path) and the worker or the
  // reconciliation must go first.
  QCoro::Task<bool> validateAndIntegrate(Run access, RivuRunCheckpoint checkpoint,
                                         FoundationPreparedRun prepared);
  QCoro::Task<bool> integrateValidatedCandidate(Run access, RivuRunCheckpoint checkpoint,
                                                FoundationPreparedRun prepared,
                                                RivuCandidateValidationRecord validation);
  // Completes the run from a main lane at the verified tip: publishes main, completes under the
  // lease with the lane's cleanup context, and retires the lane.
  QCoro::Task<void> completeVerifiedMerge(Run access, std::string verifiedRevision,
                                          std::string mainLaneRevision, std::string mergeCommit,
                                          std::string mergeRecordId);
  QCoro::Task<void> prepareIntegratedPreview(Run access,
                                             RivuRepositoryMaterializationDescriptor descriptor,
                                             std::string revision);
  // Claims and runs the completed lane's cleanup; never fails (a failure is logged and left to
  // the host's cleanup recovery).
  QCoro::Task<void> retireCompletedTicketLane(Run access, RivuRunTerminalResult terminal);

  // The readiness names exactly this run's validated candidate, else "The server prepared a
  // different candidate for delivery.".
  static void validateReadiness(const FoundationActiveRunState& state,
                                const RivuCandidateReadiness& readiness,
                                const RivuCandidateValidationRecord& validation);
  // The backend keeps the run waiting for review: nothing more is sent for it here.
  static QCoro::Task<void> finishAwaitingReview(Run access);
  // The remembered cleanup context, else the one of the latest checkpoint in the prepared
  // repository; a state error without either.
  RivuCompletedTicketLaneCleanupContext completedTicketLaneCleanupContext(const Run& access) const;
  // Derives the context of the checkpoint's ticket lane and remembers it; a different one than
  // the remembered context is refused.
  RivuCompletedTicketLaneCleanupContext rememberCompletedTicketLaneCleanupContext(
      const Run& access, const RivuRunCheckpoint& checkpoint,
      const RivuRepositoryMaterializationDescriptor& descriptor) const;
  // The local road, write-ahead (foundation_local_run_integration.cpp). Single flight per run:
  // a second caller joins the integration already running. The pending record is on disk before
  // the branch moves and is deleted only once the backend completed or abandoned the run.
  QCoro::Task<void> integrateAuthorizedLocalCandidate(
      Run access, RivuLocalIntegrationAuthorization authorization, RivuRunCheckpoint checkpoint,
      RivuRepositoryMaterializationDescriptor descriptor, RivuCandidateValidationRecord validation);
  // A run claimed again whose local integration this Mac authorized but the backend never
  // recorded: authorized again under the same id and carried through, or abandoned when its
  // candidate changes nothing and main never moved. True when it took the run over.
  QCoro::Task<bool> resumeAuthorizedLocalIntegrationIfNeeded(
      Run access, std::shared_ptr<FoundationRunPreparation> preparation);
  // A member's pause or cancel that reached a run whose squash was authorized but never
  // recorded: the managed branch is settled (rolled back when it moved), the record deleted and
  // the control honoured. True when it took the run over; a failure is logged and leaves the
  // record and the run as they are.
  QCoro::Task<bool> reconcilePendingAuthorizedLocalControlIfNeeded(
      Run access, std::shared_ptr<FoundationRunPreparation> preparation);
  // A run whose merge the backend already recorded: published (a local merge through its
  // publication recovery), previewed, delivered and completed. True when it took the run over.
  QCoro::Task<bool> resumeVerifiedMergeIfNeeded(
      Run access, std::shared_ptr<FoundationRunPreparation> preparation);
  // Remembers the cleanup context kept in the record of a verified local merge, once the record
  // is shown to describe exactly this run, this Mac and this repository.
  void rememberPendingLocalCompletionCleanupContext(
      const Run& access, const std::string& defaultBranchRevision,
      const RivuRepositoryMaterializationDescriptor& descriptor,
      const std::string& publicationRevision,
      const FoundationPendingLocalIntegration& record) const;
  // Gives the authorization back when the managed default branch never moved; true then.
  QCoro::Task<bool> abandonUnadvancedLocalIntegration(
      Run access, RivuLocalIntegrationAuthorization authorization,
      RivuRepositoryMaterializationDescriptor descriptor, RivuCandidateValidationRecord validation);
  // The backend's record of the squash held in the run's state; single flight.
  QCoro::Task<RivuLocalIntegrationResult> recordPendingLocalIntegration(Run access);
  // Publishes integrated main, runs the delivery actions, keeps their receipts in the record,
  // completes the run and only then deletes the record.
  QCoro::Task<void> completeLocalIntegration(Run access, std::string integratedRevision,
                                             std::string mainLaneRevision,
                                             std::string mergeRecordId);
  // State error "Current main does not contain this ticket's verified merge." unless the main
  // lane revision contains the integrated one.
  QCoro::Task<void> verifyIntegratedMain(RivuRepositoryMaterializationDescriptor descriptor,
                                         std::string integratedRevision,
                                         std::string mainLaneRevision);
  // Moves managed main back from a squash the backend did not record, abandons the
  // authorization and deletes the record. Single flight. While the backend may hold the record
  // (neither refused nor known to be unsent), main stays and the idempotent record is retried:
  // a state error then says the outcome is ambiguous.
  QCoro::Task<void> rollbackUnrecordedLocalIntegration(Run access);
  QCoro::Task<void> performLocalIntegrationRollback(Run access);
  // Deletes the run's pending record (when it still holds the same intent) and forgets it.
  static void clearPendingLocalIntegration(FoundationRunDeliveryState& delivery);

  // Delivery actions of the run. The catalog: the one frozen in the pending record, else the
  // one read once from the committed default branch.
  QCoro::Task<Value> configuredDeliveryActions(Run access,
                                               RivuRepositoryMaterializationDescriptor descriptor);
  // The pending record's, the claimed run's last hand-off's, the latest checkpoint's and the
  // worker's declared ids, each once.
  static std::vector<std::string> requiredDeliveryActionIds(const FoundationActiveRunState& state);
  static std::vector<std::string> currentDeliveryCapabilities(
      const FoundationActiveRunState& state);
  // Runs the selected actions from integrated main at `revision`; their receipts.
  QCoro::Task<std::vector<Value>> deliver(Run access,
                                          RivuRepositoryMaterializationDescriptor descriptor,
                                          std::string revision);

  // "Validated the exact candidate revision, … and <n> dependency/analysis operations."
  static std::string validationSummary(std::size_t checkCount);

 private:
  // The lane brought to the candidate, the project's checks and the evidence recorded; holds
  // the build slot and the validation cache's activity lease.
  QCoro::Task<RivuCandidateValidationRecord> validateInSlot(Run access,
                                                            RivuRunCheckpoint checkpoint,
                                                            FoundationPreparedRun prepared);
  QCoro::Task<RivuCandidateValidationRecord> checkInLane(Run access, RivuRunCheckpoint checkpoint,
                                                         FoundationPreparedRun prepared,
                                                         std::string cacheFolder);
  QCoro::Task<bool> integratePullRequest(Run access, RivuRunCheckpoint checkpoint,
                                         FoundationPreparedRun prepared,
                                         RivuCandidateValidationRecord validation);
  // The squash into the managed default branch under the backend's authorization; false when
  // main moved since the candidate's base. Implemented in foundation_local_run_integration.cpp.
  QCoro::Task<bool> integrateLocalCandidate(Run access, RivuRunCheckpoint checkpoint,
                                            FoundationPreparedRun prepared,
                                            RivuCandidateValidationRecord validation);

  QCoro::Task<void> performAuthorizedLocalCandidate(
      Run access, RivuLocalIntegrationAuthorization authorization, RivuRunCheckpoint checkpoint,
      RivuRepositoryMaterializationDescriptor descriptor, RivuCandidateValidationRecord validation);
  QCoro::Task<void> persistLocalIntegrationIntent(
      Run access, const RivuLocalIntegrationAuthorization& authorization,
      const RivuRunCheckpoint& checkpoint,
      const RivuRepositoryMaterializationDescriptor& descriptor,
      const RivuCandidateValidationRecord& validation);
  static void persistIntegratedLocalRevision(FoundationRunDeliveryState& delivery,
                                             const RivuRepositoryOperationResult& squash);
  // The run's command cancellation also stops a wait for the build slot.
  static CancellationToken slotCancellation(const FoundationRunHandle& access);
  QCoro::Task<bool> resumeInSlot(Run access, RivuLocalIntegrationAuthorization authorization,
                                 RivuRunCheckpoint checkpoint,
                                 RivuRepositoryMaterializationDescriptor descriptor,
                                 RivuCandidateValidationRecord validation);
  QCoro::Task<void> settlePendingLocalControl(Run access,
                                              std::shared_ptr<FoundationRunPreparation> preparation,
                                              RivuRunControlAction control);
  QCoro::Task<void> finishVerifiedMergeInSlot(Run access,
                                              RivuRepositoryMaterializationDescriptor descriptor,
                                              bool local, std::string integrated,
                                              std::string verified, std::string mergeRecordId);
  // The main revision that may be published, with newer tips merged in the recovery lane.
  QCoro::Task<std::string> recoverLocalPublication(
      Run access, RivuRepositoryMaterializationDescriptor descriptor, std::string mainRevision);
  // The backend gives the authorization back; main is at `restoredRevision`.
  QCoro::Task<void> abandonLocalIntegration(Run access,
                                            RivuLocalIntegrationAuthorization authorization,
                                            std::string restoredRevision,
                                            RivuCandidateValidationRecord validation);
  QCoro::Task<RivuLocalIntegrationResult> performPendingLocalIntegrationRecord(
      Run access, FoundationLocalIntegrationRecord record);

  Services m_services;
};

}  // namespace trevix
