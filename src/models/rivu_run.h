#pragma once

#include "base/time.h"
#include "base/value_fwd.h"
#include "models/rivu_merge_policy.h"
#include "models/rivu_run_checkpoint.h"
#include "models/rivu_run_phase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ValuePath;

// Why a run could not be recovered.
struct RivuRunRecoveryFailure {
  std::string code{};
  std::string message{};
  std::optional<std::int64_t> attempt{};
  std::optional<std::string> failedAtIso8601{};
  std::optional<std::string> checkpointId{};

  static RivuRunRecoveryFailure fromMap(const Value& map);
  static RivuRunRecoveryFailure fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;
};

// One execution of a ticket by a host, with the rules that turn its stored times into the
// execution timing that the board and the job view show.
struct RivuRun {
  std::string id{};
  std::string organizationId{};
  std::string projectId{};
  std::string ticketId{};
  RivuRunPhase phase = RivuRunPhase::waitingForHost;
  std::optional<std::int64_t> attempt{};
  std::optional<std::int64_t> sourceScopeRevision{};
  std::int64_t priority = 0;
  std::optional<std::string> startRequestedAtIso8601{};
  std::optional<std::string> startDeadlineAtIso8601{};
  std::string requestedByAccountId{};
  std::optional<std::string> requestedHostId{};
  std::optional<std::vector<std::string>> requiredHostCapabilities{};
  std::optional<std::string> executingHostId{};
  std::optional<std::string> executingAccountId{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> workTier{};
  std::optional<std::string> reasoningLevel{};
  std::optional<std::string> currentStep{};
  std::optional<RivuRunControlAction> controlRequest{};
  std::optional<std::string> controlRequestedByAccountId{};
  std::optional<std::string> controlRequestedAtIso8601{};
  std::optional<std::string> pauseReason{};
  std::optional<std::string> pausedAtIso8601{};
  std::optional<std::string> resumedAtIso8601{};
  std::optional<std::int64_t> pausedDurationMillis{};
  std::optional<std::string> executionIdleStartedAtIso8601{};
  std::optional<std::int64_t> executionTimingVersion{};
  std::optional<std::string> cancelledAtIso8601{};
  std::optional<std::string> recoveryScope{};
  std::optional<std::string> leaseHostId{};
  std::optional<std::string> leaseAccountId{};
  std::optional<std::string> leaseSessionId{};
  std::optional<std::int64_t> leaseFence{};
  std::optional<bool> sessionBoundLease{};
  std::optional<std::string> leaseExpiresAtIso8601{};
  std::optional<std::string> lastHeartbeatAtIso8601{};
  std::optional<std::string> releasedAtIso8601{};
  std::vector<RivuRunCheckpoint> checkpoints{};
  std::optional<std::string> draftBranch{};
  std::optional<std::int64_t> draftPullRequestNumber{};
  std::optional<std::string> draftPullRequestUrl{};
  std::optional<std::string> draftPullRequestProviderRepositoryId{};
  std::optional<std::string> draftPullRequestCheckpointId{};
  std::optional<std::string> draftPullRequestHeadBranch{};
  std::optional<std::string> draftPullRequestHeadSha{};
  std::optional<std::string> draftPullRequestBaseBranch{};
  std::optional<std::string> draftPullRequestState{};
  std::optional<std::string> draftPullRequestOpenedAtIso8601{};
  std::optional<std::string> draftPullRequestClosedAtIso8601{};
  std::optional<std::string> draftPullRequestRecordedByHostId{};
  std::optional<std::string> draftPullRequestRecordedByHostSessionId{};
  std::optional<std::int64_t> draftPullRequestRecordedLeaseFence{};
  std::optional<std::string> draftPullRequestRecordedAtIso8601{};
  std::optional<std::string> candidateValidationId{};
  std::optional<std::string> candidateCheckpointId{};
  std::optional<std::string> candidateRevision{};
  std::optional<std::string> candidateValidationDigest{};
  std::optional<std::string> candidateValidatedAtIso8601{};
  std::optional<std::string> candidateReadyId{};
  std::optional<std::string> candidateReadyAtIso8601{};
  std::optional<std::string> integrationVerificationId{};
  std::optional<std::string> integrationVerifiedAtIso8601{};
  std::optional<std::string> localIntegrationAuthorizationId{};
  std::optional<std::string> localIntegrationBaseRevision{};
  std::optional<std::string> localIntegrationCommitMessage{};
  std::optional<std::string> localIntegrationCommitTimestampIso8601{};
  std::optional<std::string> localIntegrationHostId{};
  std::optional<std::string> mergeAuthorizationId{};
  std::optional<std::int64_t> mergeAuthorizationScopeRevision{};
  std::optional<std::string> mergeAuthorizedAtIso8601{};
  std::optional<std::string> mergeBatchId{};
  std::optional<std::string> mergeQueuedAtIso8601{};
  std::optional<std::string> mergeRecordId{};
  std::optional<std::string> mergeResult{};
  std::optional<std::string> publicationCommitSha{};
  std::optional<std::string> defaultBranchRevision{};
  std::optional<std::string> defaultBranchRevisionAuthority{};
  std::optional<std::string> defaultBranchTipRecordId{};
  std::optional<std::string> mergedAtIso8601{};
  std::optional<std::string> managedMainLaneAdvancedAtIso8601{};
  std::string createdAtIso8601{};
  std::string updatedAtIso8601{};
  std::optional<std::string> queuedAtIso8601{};
  std::optional<std::string> claimedAtIso8601{};
  std::optional<std::string> activeAtIso8601{};
  std::optional<std::string> completedAtIso8601{};
  std::optional<std::string> erroredAtIso8601{};
  std::optional<std::string> failureCode{};
  std::optional<std::string> failureMessage{};
  std::shared_ptr<const RivuRunRecoveryFailure> recoveryFailure{};
  std::optional<RivuMergePolicy> mergePolicy{};

  static RivuRun fromMap(const Value& map);
  static RivuRun fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;

  // A finite number under "priority" truncated toward zero; otherwise 100 when "priority" (or
  // "dispatchPriority" when "priority" is missing or null) is the text "high", else 0.
  static std::int64_t normalizePriority(const Value& priority, const Value& dispatchPriority);

  // The stored start of execution; absent for retried runs timed before timing version 1.
  std::optional<std::string> executionStartedAtIso8601() const;
  // When a run that carries no idle start lost its host, where that can be told.
  std::optional<Instant> legacyUnownedReleaseAt() const;
  // Since when the run has been idle (no host executing), in UTC text.
  std::optional<std::string> resolvedExecutionIdleStartedAtIso8601() const;
  // Total paused milliseconds; never negative.
  std::int64_t resolvedPausedDurationMillis() const;
};

}  // namespace trevix
