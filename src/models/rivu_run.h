/*
 * Holds one run as an immutable record that is read from a stored map and written back to one,
 * with a second record for a recovery that failed. Times stay in text form, and optional members
 * keep an unrecorded value apart from a recorded one. The timing methods sit between the raw
 * members and the callers: they settle execution start, idle start and paused time for runs whose
 * stored entries are missing or older. Changing a run means building another, because const
 * members rule out assignment.
 */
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

// A forward declaration is enough here, since the declarations below take FieldPath by reference.
class FieldPath;

// Why a run could not be recovered.
struct RivuRunRecoveryFailure {
  // The code and the message are plain strings, so a failure built without them holds empty text;
  // test for emptiness, not for a missing value.
  const std::string code{};
  const std::string message{};
  const std::optional<std::int64_t> attempt{};
  const std::optional<std::string> failedAtIso8601{};
  const std::optional<std::string> checkpointId{};

  static RivuRunRecoveryFailure fromMap(const Value& map);
  static RivuRunRecoveryFailure fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;
};

// One execution of a ticket by a host, with the rules that turn its stored times into the
// execution timing that the board and the job view show.
struct RivuRun {
  // Default initialisers let a run be built from just the members that are known. Because the
  // members are const, moving a run still copies its strings and lists, so pass it by reference
  // where a copy would cost.
  const std::string id{};
  const std::string organizationId{};
  const std::string projectId{};
  const std::string ticketId{};
  // The default is also the phase that an unrecognised stored name is read as, so the two cases
  // cannot be told apart from this member.
  const RivuRunPhase phase = RivuRunPhase::waitingForHost;
  const std::optional<std::int64_t> attempt{};
  const std::optional<std::int64_t> sourceScopeRevision{};
  // By the rule of normalizePriority, 7.9 counts as 7, -7.9 as -7 and the text "high" as 100. The
  // default of 0 equals that rule's fallback.
  const std::int64_t priority = 0;
  // Times are kept as text, so parse them before comparing or subtracting; text order matches time
  // order only when offset and precision are the same.
  const std::optional<std::string> startRequestedAtIso8601{};
  const std::optional<std::string> startDeadlineAtIso8601{};
  const std::string requestedByAccountId{};
  const std::optional<std::string> requestedHostId{};
  // An absent list and a present but empty list are different values here; check for presence
  // before iterating.
  const std::optional<std::vector<std::string>> requiredHostCapabilities{};
  const std::optional<std::string> executingHostId{};
  const std::optional<std::string> executingAccountId{};
  const std::optional<std::string> agentBackend{};
  const std::optional<std::string> workTier{};
  const std::optional<std::string> reasoningLevel{};
  const std::optional<std::string> currentStep{};
  const std::optional<RivuRunControlAction> controlRequest{};
  const std::optional<std::string> controlRequestedByAccountId{};
  const std::optional<std::string> controlRequestedAtIso8601{};
  const std::optional<std::string> pauseReason{};
  const std::optional<std::string> pausedAtIso8601{};
  const std::optional<std::string> resumedAtIso8601{};
  // The raw entry may be absent and its type admits negative numbers. Take the total from
  // resolvedPausedDurationMillis, which never returns less than zero.
  const std::optional<std::int64_t> pausedDurationMillis{};
  // This may be absent on a run that has no host. Use resolvedExecutionIdleStartedAtIso8601 for
  // the answer, and legacyUnownedReleaseAt for runs that lack this entry.
  const std::optional<std::string> executionIdleStartedAtIso8601{};
  // Decides whether the stored start of a retried run can be used: executionStartedAtIso8601 gives
  // none when such a run was timed before version 1.
  const std::optional<std::int64_t> executionTimingVersion{};
  const std::optional<std::string> cancelledAtIso8601{};
  const std::optional<std::string> recoveryScope{};
  const std::optional<std::string> leaseHostId{};
  const std::optional<std::string> leaseAccountId{};
  const std::optional<std::string> leaseSessionId{};
  const std::optional<std::int64_t> leaseFence{};
  // Has three states. Testing the optional itself tells whether a value was recorded, not whether
  // that value is true.
  const std::optional<bool> sessionBoundLease{};
  const std::optional<std::string> leaseExpiresAtIso8601{};
  const std::optional<std::string> lastHeartbeatAtIso8601{};
  const std::optional<std::string> releasedAtIso8601{};
  // Unlike the optional lists, this one cannot tell a missing entry from an empty one.
  const std::vector<RivuRunCheckpoint> checkpoints{};
  const std::optional<std::string> draftBranch{};
  const std::optional<std::int64_t> draftPullRequestNumber{};
  const std::optional<std::string> draftPullRequestUrl{};
  const std::optional<std::string> draftPullRequestProviderRepositoryId{};
  const std::optional<std::string> draftPullRequestCheckpointId{};
  const std::optional<std::string> draftPullRequestHeadBranch{};
  const std::optional<std::string> draftPullRequestHeadSha{};
  const std::optional<std::string> draftPullRequestBaseBranch{};
  const std::optional<std::string> draftPullRequestState{};
  const std::optional<std::string> draftPullRequestOpenedAtIso8601{};
  const std::optional<std::string> draftPullRequestClosedAtIso8601{};
  const std::optional<std::string> draftPullRequestRecordedByHostId{};
  const std::optional<std::string> draftPullRequestRecordedByHostSessionId{};
  // Like leaseFence this is optional, and two absent optionals compare equal, so check that both
  // hold a number before taking equality as a match.
  const std::optional<std::int64_t> draftPullRequestRecordedLeaseFence{};
  const std::optional<std::string> draftPullRequestRecordedAtIso8601{};
  const std::optional<std::string> candidateValidationId{};
  const std::optional<std::string> candidateCheckpointId{};
  const std::optional<std::string> candidateRevision{};
  const std::optional<std::string> candidateValidationDigest{};
  const std::optional<std::string> candidateValidatedAtIso8601{};
  const std::optional<std::string> candidateReadyId{};
  const std::optional<std::string> candidateReadyAtIso8601{};
  const std::optional<std::string> integrationVerificationId{};
  const std::optional<std::string> integrationVerifiedAtIso8601{};
  const std::optional<std::string> localIntegrationAuthorizationId{};
  const std::optional<std::string> localIntegrationBaseRevision{};
  const std::optional<std::string> localIntegrationCommitMessage{};
  const std::optional<std::string> localIntegrationCommitTimestampIso8601{};
  const std::optional<std::string> localIntegrationHostId{};
  const std::optional<std::string> mergeAuthorizationId{};
  const std::optional<std::int64_t> mergeAuthorizationScopeRevision{};
  const std::optional<std::string> mergeAuthorizedAtIso8601{};
  const std::optional<std::string> mergeBatchId{};
  const std::optional<std::string> mergeQueuedAtIso8601{};
  const std::optional<std::string> mergeRecordId{};
  const std::optional<std::string> mergeResult{};
  const std::optional<std::string> publicationCommitSha{};
  const std::optional<std::string> defaultBranchRevision{};
  const std::optional<std::string> defaultBranchRevisionAuthority{};
  const std::optional<std::string> defaultBranchTipRecordId{};
  const std::optional<std::string> mergedAtIso8601{};
  const std::optional<std::string> managedMainLaneAdvancedAtIso8601{};
  // Creation and update times are plain strings: when unset they are empty text, which does not
  // parse as a time.
  const std::string createdAtIso8601{};
  const std::string updatedAtIso8601{};
  const std::optional<std::string> queuedAtIso8601{};
  const std::optional<std::string> claimedAtIso8601{};
  const std::optional<std::string> activeAtIso8601{};
  const std::optional<std::string> completedAtIso8601{};
  const std::optional<std::string> erroredAtIso8601{};
  const std::optional<std::string> failureCode{};
  const std::optional<std::string> failureMessage{};
  // Null when no recovery failure is attached, so check before dereferencing. Copies of a run
  // share this one object, which is possible because it is const.
  const std::shared_ptr<const RivuRunRecoveryFailure> recoveryFailure{};
  const std::optional<RivuMergePolicy> mergePolicy{};

  static RivuRun fromMap(const Value& map);
  static RivuRun fromMap(const Value& map, const FieldPath& path);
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
