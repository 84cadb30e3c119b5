#pragma once

// The host gateway's run leases: claiming, renewing, releasing and ending a run's lease, and what
// the host records and delivers under it.
//
// Lifetime: held by RivuHostGatewayImpl; keeps no state of its own, and each call copies the
// service it uses before its first suspension, so a call in flight survives it. Runs on the
// engine's event loop.

#include "gateway/host/rivu_host_gateway.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class CallableFunctions;

class RivuRunLeases {
 public:
  explicit RivuRunLeases(std::shared_ptr<CallableFunctions> functions);

  QCoro::Task<RivuRunLease> claimRun(RivuHostLaunchIdentity identity, RivuRunClaim claim);
  QCoro::Task<RivuRunLease> renewRunLease(RivuHostLaunchIdentity identity, RivuRunLease lease,
                                          RivuRunRenewal renewal);
  QCoro::Task<RivuRunRelease> releaseRunLease(RivuHostLaunchIdentity identity, RivuRunLease lease,
                                              RivuRunLeaseRelease release);
  QCoro::Task<RivuRunTerminalResult> failRun(RivuHostLaunchIdentity identity, RivuRunLease lease,
                                             RivuRunFailure failure);
  QCoro::Task<RivuRunTerminalResult> completeRun(RivuHostLaunchIdentity identity,
                                                 RivuRunLease lease, RivuRunCompletion completion);
  QCoro::Task<RivuRunTerminalResult> completeLocalRun(RivuHostLaunchIdentity identity,
                                                      RivuRunLease lease,
                                                      RivuRunCompletion completion);
  QCoro::Task<RivuRunCheckpointResult> checkpointRun(
      RivuHostLaunchIdentity identity, RivuRunLease lease,
      std::optional<std::string> acknowledgedSteeringInstructionId, RivuRunCheckpoint checkpoint,
      bool pushedToRemote);
  QCoro::Task<RivuDraftPullRequestRecord> recordDraftPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
      RivuGitHubPullRequest pullRequest);
  QCoro::Task<RivuCandidateValidationRecord> recordCandidateValidation(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuRunCheckpoint checkpoint,
      RivuCandidateValidation validation);
  QCoro::Task<RivuCandidateReadiness> prepareRunPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
      RivuRetiredCandidate retired, RivuCandidateValidationRecord validation);
  QCoro::Task<RivuRunIntegrationOutcome> integrateRunPullRequest(
      RivuHostLaunchIdentity identity, RivuRunLease lease, std::string idempotencyKey,
      RivuCandidateValidationRecord validation);

 private:
  std::shared_ptr<CallableFunctions> m_functions;
};

}  // namespace trevix
