/*
 * Declares the concrete gateway whose calls pass typed records from one step to the next. A
 * claimed run yields a lease that the later run calls take back, and a recorded validation yields
 * the record that the pull request steps need. Local integration goes from preparing through
 * authorizing to recording or abandoning, with separate recovery calls that work from a request or
 * intent instead of a lease. Cleanup work follows a claim-then-complete pair, in which the claimed
 * lease is handed back on completion.
 */
#pragma once

// The host gateway over the engine's callable client (see RivuHostGateway): a front that
// forwards each call to the class of its callable family (hosts, run leases, local integrations,
// lane cleanups). The install identity store gives enrolment this installation's id and proof.
//
// Lifetime: held by std::shared_ptr by the gateway scope and shared by every host-side user; it
// keeps no state of its own beyond its families, and each call copies the services it uses before
// its first suspension, so a call in flight survives the gateway. Runs on the engine's event loop.

#include "base/value.h"
#include "gateway/host/hosts.h"
#include "gateway/host/lane_cleanups.h"
#include "gateway/host/local_integrations.h"
#include "gateway/host/rivu_host_gateway.h"
#include "gateway/host/run_leases.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Forward declarations are enough for these two, because the constructor takes them only through
// shared pointers; the four families are held by value and need their full headers.
class CallableFunctions;
class RivuHostInstallIdentityStore;

class RivuHostGatewayImpl final : public RivuHostGateway {
 public:
  // The prefix "claim:" and the separator take 7 characters, so a session id and run id of up to
  // 153 characters together fit uncut. Beyond that the end of the run id is lost first.
  static constexpr std::size_t kMaximumClaimKeyLength = 160;

  // The value of an environment variable, if set.
  using EnvironmentReader = RivuHosts::EnvironmentReader;
  // Static, so that its address can serve as the constructor's default reader; a caller can pass
  // another reader to supply variables without changing the process environment.
  static std::optional<std::string> processEnvironment(const char* name);

  RivuHostGatewayImpl(std::shared_ptr<CallableFunctions> functions,
                      std::shared_ptr<RivuHostInstallIdentityStore> identityStore,
                      EnvironmentReader environment = &RivuHostGatewayImpl::processEnvironment);
  ~RivuHostGatewayImpl() override;

  // The run scheduler's claim key: "claim:" + session id + ":" + run id, cut to 160 characters.
  static std::string claimIdempotencyKey(std::string_view sessionId, std::string_view runId);
  // What this machine reports as its platform and device family.
  static std::string_view hostPlatform();
  // Returns a view that owns nothing, so the text behind it must outlive the call, as a string
  // literal does.
  static std::string_view hostDeviceFamily();

  // The one call here without a launch identity; the rest name the host and session they act for.
  QCoro::Task<void> enrollCurrentInstallation() override;
  // Arguments are taken by value here and in the calls below, because a coroutine keeps its
  // by-value parameters in its own frame. A reference could dangle once the caller's full
  // expression ends while the task is suspended.
  QCoro::Task<RivuHostRegistration> registerHost(RivuHostLaunchIdentity identity,
                                                 RivuHostRegistrationDetails details) override;
  QCoro::Task<Instant> heartbeatHost(RivuHostLaunchIdentity identity,
                                     RivuHostHeartbeat heartbeat) override;
  QCoro::Task<RivuRunLease> claimRun(RivuHostLaunchIdentity identity, RivuRunClaim claim) override;
  // The lease passed in is a copy, so the caller's own is not updated; it has to carry on with the
  // lease returned.
  QCoro::Task<RivuRunLease> renewRunLease(RivuHostLaunchIdentity identity, RivuRunLease lease,
                                          RivuRunRenewal renewal) override;
  QCoro::Task<RivuRunRelease> releaseRunLease(RivuHostLaunchIdentity identity, RivuRunLease lease,
                                              RivuRunLeaseRelease release) override;
  QCoro::Task<RivuRunTerminalResult> failRun(RivuHostLaunchIdentity identity, RivuRunLease lease,
                                             RivuRunFailure failure) override;
  QCoro::Task<RivuRunTerminalResult> completeRun(RivuHostLaunchIdentity identity,
                                                 RivuRunLease lease,
                                                 RivuRunCompletion completion) override;
  // Has the same parameters and result as completeRun, so the compiler cannot notice a call to the
  // wrong one.
  QCoro::Task<RivuRunTerminalResult> completeLocalRun(RivuHostLaunchIdentity identity,
                                                      RivuRunLease lease,
                                                      RivuRunCompletion completion) override;
  // An empty optional means that no steering instruction is acknowledged. Whether the commit was
  // pushed is stated apart from the checkpoint, and the result carries its own pushedToRemote.
  QCoro::Task<RivuRunCheckpointResult> checkpointRun(
      RivuHostLaunchIdentity identity, RivuRunLease lease,
      std::optional<std::string> acknowledgedSteeringInstructionId, RivuRunCheckpoint checkpoint,
      bool pushedToRemote) override;
  QCoro::Task<RivuDraftPullRequestRecord> recordDraftPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
      RivuGitHubPullRequest pullRequest) override;
  QCoro::Task<RivuCandidateValidationRecord> recordCandidateValidation(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
      RivuCandidateValidation validation) override;
  // The key is a plain string that the types do not tie to the record. The record can build one:
  // digest "abc" gives "candidate-ready:abc" from candidateReadyKey() and "integration:abc" from
  // integrationKey().
  QCoro::Task<RivuCandidateReadiness> prepareRunPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
      RivuRetiredCandidate retired, RivuCandidateValidationRecord validation) override;
  // Completion of this task does not by itself mean a merge: the outcome may hold a readiness
  // instead. isWaitingForReview() is false for a readiness whose disposition is mergeAuthorized,
  // so test result() before treating the run as integrated.
  QCoro::Task<RivuRunIntegrationOutcome> integrateRunPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
      RivuCandidateValidationRecord validation) override;
  QCoro::Task<RivuCandidateReadiness> prepareLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) override;
  QCoro::Task<RivuLocalIntegrationAuthorization> authorizeLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step) override;
  QCoro::Task<RivuLocalIntegrationResult> recordLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease,
      RivuLocalIntegrationRecord record) override;
  // Takes the authorization that authorizeLocalRunIntegration returned, together with a step of
  // the same type that call was given.
  QCoro::Task<void> abandonLocalRunIntegration(RivuHostLaunchIdentity identity, RivuRunLease lease,
                                               RivuLocalIntegrationAuthorization authorization,
                                               RivuLocalIntegrationStep step) override;
  QCoro::Task<RivuLocalIntegrationRecoveryResult> invokeLocalRunIntegrationRecovery(
      RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryRequest request) override;
  // Recovery takes no run lease; the intent itself carries the authorization id and its fence. The
  // cleanup context is optional, while the receipts may simply be an empty list.
  QCoro::Task<RivuLocalIntegrationRecoveryResult> completeLocalRunIntegrationRecovery(
      RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryIntent intent,
      std::string managedDefaultBranchRevision,
      std::optional<RivuCompletedTicketLaneCleanupContext> completionCleanupContext,
      std::vector<Value> deliveryReceipts) override;
  QCoro::Task<RivuLocalIntegrationRecoveryResult> confirmLocalRunIntegrationRollback(
      RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryIntent intent,
      std::string restoredDefaultBranchRevision) override;

  // An empty optional is a normal answer that leaves the caller no lease to complete, so check it
  // before going on.
  QCoro::Task<std::optional<RivuCompletedTicketLaneCleanupLease>> claimCompletedTicketLaneCleanup(
      RivuHostLaunchIdentity identity, RivuCompletedLaneCleanupClaim claim) override;
  QCoro::Task<void> completeCompletedTicketLaneCleanup(RivuHostLaunchIdentity identity,
                                                       RivuCompletedTicketLaneCleanupLease lease,
                                                       RivuRetiredCandidate retired) override;
  QCoro::Task<std::optional<RivuTicketReviewDiscardCleanupLease>> claimTicketReviewDiscardCleanup(
      RivuHostLaunchIdentity identity, RivuReviewDiscardCleanupClaim claim) override;
  QCoro::Task<RivuTicketReviewDiscard> completeTicketReviewDiscard(
      RivuHostLaunchIdentity identity, RivuTicketReviewDiscardCleanupLease lease,
      std::string previewRevision, RivuRetiredCandidate retired) override;

 private:
  // Members are built in this order and destroyed in reverse, whatever order the constructor's
  // initializers are written in.
  RivuHosts m_hosts;
  RivuRunLeases m_runLeases;
  RivuLocalIntegrations m_localIntegrations;
  RivuLaneCleanups m_laneCleanups;
};

}  // namespace trevix
