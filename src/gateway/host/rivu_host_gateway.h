#pragma once

// The backend client of a Mac that acts as a host: every operation is one callable. Each call
// carries the launch's host id, session id and host proof; calls under a run lease fail before
// anything is sent when the lease belongs to another launch. Failures are
// RivuHostGatewayException (backend refusals with their text or a fallback sentence, "data-loss"
// for incomplete answers); every other error passes unchanged.
//
// Lifetime: stateless; the caller keeps the gateway alive until the tasks it awaits finish. Runs
// on the engine's event loop.

#include "base/time.h"
#include "base/value.h"
#include "gateway/core/rivu_ticket_review_discard.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_context.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_lease.h"
#include "gateway/host/rivu_local_integration.h"
#include "gateway/host/rivu_run_delivery.h"
#include "gateway/host/rivu_run_lease.h"
#include "gateway/host/rivu_ticket_review_discard_cleanup_lease.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_run_checkpoint.h"
#include "platform/code_host/rivu_git_hub_pull_request.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The answer of registering a launch; callers rely only on the call's success.
struct RivuHostRegistration {
  std::string hostId{};
  std::string sessionId{};
  std::string accountId{};
  Instant registeredAt{};
  std::optional<std::string> serviceRevision{};
};

// What a launch registers with.
struct RivuHostRegistrationDetails {
  std::optional<std::string> appBuildNumber{};
  std::optional<std::string> appVersion{};
  RivuHostCapabilities capabilities{};
  std::string displayName{};
  std::optional<std::string> osVersion{};
  bool sessionEligible = true;
  std::optional<std::string> sessionIneligibilityReason{};  // "client-mode" when not hosting
  std::string updateChannel = "stable";
};

// A report of host state; capabilities only when they changed since the last accepted report.
struct RivuHostHeartbeat {
  bool sessionEligible = true;
  std::optional<std::string> sessionIneligibilityReason{};
  std::optional<RivuHostCapabilities> capabilities{};
};

struct RivuRunClaim {
  std::string organizationId{};
  std::string runId{};
  std::string idempotencyKey{};
  std::optional<std::string> agentBackend{};
};

struct RivuRunRenewal {
  RivuRunPhase phase = RivuRunPhase::working;
  std::string currentStep{};
  std::optional<RivuRunControlAction> acknowledgedControlRequest{};
  std::optional<std::string> acknowledgedControlRequestedAtIso8601{};
};

struct RivuRunLeaseRelease {
  bool pauseRequested = false;
  std::string reason{};
  bool retainsLocalWork = false;
  std::optional<std::string> providerUnavailableReason{};
  std::optional<std::string> nextAgentBackend{};
  std::optional<std::string> deliveryBlockedReason{};
};

struct RivuRunFailure {
  bool cancelled = false;
  std::string failureCode{};
  std::string failureMessage{};
};

struct RivuRunCompletion {
  std::optional<RivuCompletedTicketLaneCleanupContext> completionCleanupContext{};
  std::vector<Value> deliveryReceipts{};
  std::string integratedRevision{};
  std::optional<std::string> mainLaneRevision{};
  std::optional<std::string> mergeRecordId{};
};

// A claim of the next completed-lane cleanup for this host, or of one named cleanup.
struct RivuCompletedLaneCleanupClaim {
  std::string idempotencyKey{};
  std::optional<std::string> organizationId{};
  std::optional<std::string> runId{};
  std::optional<std::string> cleanupId{};
};

// A claim of the next review-discard cleanup for this host, or of one named discard.
struct RivuReviewDiscardCleanupClaim {
  std::optional<std::string> discardId{};
  std::string idempotencyKey{};
  std::optional<std::string> organizationId{};
  std::optional<std::string> projectId{};
  std::optional<std::string> runId{};
  std::optional<std::string> ticketId{};
};

// What a host retired: the candidate lane's branch and revision.
struct RivuRetiredCandidate {
  std::string branch{};
  std::string revision{};
};

// A passed validation of a checkpoint's commit, as the executor reports it.
struct RivuCandidateValidation {
  std::vector<Value> checkResults{};
  std::vector<std::string> stepKeys{};
  std::string summary{};
  std::string validationId{};  // "<checkpoint id>-main-preview"
  std::string validationLaneRevision{};
};

// A local integration step under the run lease, keyed as the executor keys it.
struct RivuLocalIntegrationStep {
  std::string currentDefaultBranchRevision{};
  std::string idempotencyKey{};
  RivuCandidateValidationRecord validation{};
};

// The backend's record of a squash made under an authorization.
struct RivuLocalIntegrationRecord {
  RivuLocalIntegrationAuthorization authorization{};
  std::string idempotencyKey{};
  std::string integratedRevision{};
  std::string mainLaneRevision{};
  std::vector<std::string> stepKeys{};
  RivuCandidateValidationRecord validation{};
};

// One recovery call about a pending local integration; made without a lease, on the authority of
// the authorization id and its fence.
struct RivuLocalIntegrationRecoveryRequest {
  std::string action{};  // "inspect", "complete" or "confirmRollback"
  std::string idempotencyKey{};
  RivuLocalIntegrationRecoveryIntent intent{};
  std::optional<RivuCompletedTicketLaneCleanupContext> completionCleanupContext{};
  std::vector<Value> deliveryReceipts{};
  std::optional<std::string> managedDefaultBranchRevision{};
};

class RivuHostGateway {
 public:
  virtual ~RivuHostGateway() = default;

  // Enrolls this installation (its install id and stored proof); nothing in a preview process.
  virtual QCoro::Task<void> enrollCurrentInstallation() = 0;
  virtual QCoro::Task<RivuHostRegistration> registerHost(RivuHostLaunchIdentity identity,
                                                         RivuHostRegistrationDetails details) = 0;
  // The host's last-seen time as the backend recorded it.
  virtual QCoro::Task<Instant> heartbeatHost(RivuHostLaunchIdentity identity,
                                             RivuHostHeartbeat heartbeat) = 0;

  virtual QCoro::Task<RivuRunLease> claimRun(RivuHostLaunchIdentity identity,
                                             RivuRunClaim claim) = 0;
  virtual QCoro::Task<RivuRunLease> renewRunLease(RivuHostLaunchIdentity identity,
                                                  RivuRunLease lease, RivuRunRenewal renewal) = 0;
  virtual QCoro::Task<RivuRunRelease> releaseRunLease(RivuHostLaunchIdentity identity,
                                                      RivuRunLease lease,
                                                      RivuRunLeaseRelease release) = 0;
  virtual QCoro::Task<RivuRunTerminalResult> failRun(RivuHostLaunchIdentity identity,
                                                     RivuRunLease lease,
                                                     RivuRunFailure failure) = 0;
  // After a pull-request integration.
  virtual QCoro::Task<RivuRunTerminalResult> completeRun(RivuHostLaunchIdentity identity,
                                                         RivuRunLease lease,
                                                         RivuRunCompletion completion) = 0;
  // After a local integration.
  virtual QCoro::Task<RivuRunTerminalResult> completeLocalRun(RivuHostLaunchIdentity identity,
                                                              RivuRunLease lease,
                                                              RivuRunCompletion completion) = 0;

  // Delivery under the lease: each checkpoint once, its draft pull request, the validated
  // candidate, then readiness and integration keyed by the validation's digest.
  virtual QCoro::Task<RivuRunCheckpointResult> checkpointRun(
      RivuHostLaunchIdentity identity, RivuRunLease lease,
      std::optional<std::string> acknowledgedSteeringInstructionId, RivuRunCheckpoint checkpoint,
      bool pushedToRemote) = 0;
  virtual QCoro::Task<RivuDraftPullRequestRecord> recordDraftPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
      RivuGitHubPullRequest pullRequest) = 0;
  virtual QCoro::Task<RivuCandidateValidationRecord> recordCandidateValidation(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
      RivuCandidateValidation validation) = 0;
  virtual QCoro::Task<RivuCandidateReadiness> prepareRunPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
      RivuRetiredCandidate retired, RivuCandidateValidationRecord validation) = 0;
  virtual QCoro::Task<RivuRunIntegrationOutcome> integrateRunPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
      RivuCandidateValidationRecord validation) = 0;

  // The local path: readiness against this Mac's default branch, the authorization to squash,
  // the record of the squash, or its abandonment.
  virtual QCoro::Task<RivuCandidateReadiness> prepareLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) = 0;
  virtual QCoro::Task<RivuLocalIntegrationAuthorization> authorizeLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) = 0;
  virtual QCoro::Task<RivuLocalIntegrationResult> recordLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationRecord record) = 0;
  virtual QCoro::Task<void> abandonLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease,
      RivuLocalIntegrationAuthorization authorization, RivuLocalIntegrationStep step) = 0;
  virtual QCoro::Task<RivuLocalIntegrationRecoveryResult> invokeLocalRunIntegrationRecovery(
      RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryRequest request) = 0;
  // "complete" with its key, the managed revision, the cleanup context and the receipts.
  virtual QCoro::Task<RivuLocalIntegrationRecoveryResult> completeLocalRunIntegrationRecovery(
      RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryIntent intent,
      std::string managedDefaultBranchRevision,
      std::optional<RivuCompletedTicketLaneCleanupContext> completionCleanupContext,
      std::vector<Value> deliveryReceipts) = 0;
  // "confirmRollback" with its key and the restored default-branch revision.
  virtual QCoro::Task<RivuLocalIntegrationRecoveryResult> confirmLocalRunIntegrationRollback(
      RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryIntent intent,
      std::string restoredDefaultBranchRevision) = 0;

  // Nothing when no cleanup is available for this host.
  virtual QCoro::Task<std::optional<RivuCompletedTicketLaneCleanupLease>>
  claimCompletedTicketLaneCleanup(RivuHostLaunchIdentity identity,
                                  RivuCompletedLaneCleanupClaim claim) = 0;
  virtual QCoro::Task<void> completeCompletedTicketLaneCleanup(
      RivuHostLaunchIdentity identity, RivuCompletedTicketLaneCleanupLease lease,
      RivuRetiredCandidate retired) = 0;
  virtual QCoro::Task<std::optional<RivuTicketReviewDiscardCleanupLease>>
  claimTicketReviewDiscardCleanup(RivuHostLaunchIdentity identity,
                                  RivuReviewDiscardCleanupClaim claim) = 0;
  virtual QCoro::Task<RivuTicketReviewDiscard> completeTicketReviewDiscard(
      RivuHostLaunchIdentity identity, RivuTicketReviewDiscardCleanupLease lease,
      std::string previewRevision, RivuRetiredCandidate retired) = 0;
};

}  // namespace trevix
