/*
 * Converts runs and their recovery failures between maps and structs, and works out execution and
 * pause timing from the stored times. Most times are kept as the text that was read and parsed
 * only when a timing method needs them. The timing methods build on each other:
 * executionStartedAtIso8601 gives the start, legacyUnownedReleaseAt uses it to infer when an
 * unowned run was let go, and both the idle start and the paused duration use that release. A
 * stored executionIdleStartedAtIso8601 switches the inference off. None of the timing methods
 * changes the run, so their results are not written back by toMap.
 */
#include "models/rivu_run.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "models/record_time.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trevix {

RivuRunRecoveryFailure RivuRunRecoveryFailure::fromMap(const Value& map) {
  return fromMap(map, ValuePath("recoveryFailure"));
}

// The code field is stored under the key "rivu", here and in toMap, so the key must change in both
// or a written failure loses its code on the next read. failedAtIso8601 goes through the reader's
// time call, unlike the run's own times, which are read as plain text.
RivuRunRecoveryFailure RivuRunRecoveryFailure::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuRunRecoveryFailure{
      .code = r.text("rivu"),
      .message = r.text("message"),
      .attempt = r.optionalNumber("attempt"),
      .failedAtIso8601 = r.optionalTime("failedAtIso8601"),
      .checkpointId = r.optionalText("checkpointId"),
  };
}

Value RivuRunRecoveryFailure::toMap() const {
  return FieldWriter(5)
      .text("rivu", code)
      .text("message", message)
      .optionalInteger("attempt", attempt)
      .optionalText("failedAtIso8601", failedAtIso8601)
      .optionalText("checkpointId", checkpointId)
      .take();
}

RivuRun RivuRun::fromMap(const Value& map) {
  return fromMap(map, ValuePath("run"));
}

// Priority is the one field merged from two keys: the raw "priority" and "dispatchPriority" values
// go to normalizePriority, which needs their types and not just their text. Optional fields stay
// absent when the reader finds nothing, and the timing methods depend on that: an absent
// pausedDurationMillis means "derive it", while a stored 0 does not. Times are taken as text, so a
// value that does not parse is kept here and is treated as missing later by the timing methods.
// The initializer must follow the declaration order of the members.
RivuRun RivuRun::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuRun{
      .id = r.text("id"),
      .organizationId = r.text("organizationId"),
      .projectId = r.text("projectId"),
      .ticketId = r.text("ticketId"),
      .phase = r.tolerantEnum<RivuRunPhase>("phase"),
      .attempt = r.optionalNumber("attempt"),
      .sourceScopeRevision = r.optionalNumber("sourceScopeRevision"),
      .priority = normalizePriority(r.value("priority"), r.value("dispatchPriority")),
      .startRequestedAtIso8601 = r.optionalText("startRequestedAtIso8601"),
      .startDeadlineAtIso8601 = r.optionalText("startDeadlineAtIso8601"),
      .requestedByAccountId = r.text("requestedByAccountId"),
      .requestedHostId = r.optionalText("requestedHostId"),
      .requiredHostCapabilities = r.optionalTextList("requiredHostCapabilities"),
      .executingHostId = r.optionalText("executingHostId"),
      .executingAccountId = r.optionalText("executingAccountId"),
      .agentBackend = r.optionalText("agentBackend"),
      .workTier = r.optionalText("workTier"),
      .reasoningLevel = r.optionalText("reasoningLevel"),
      .currentStep = r.optionalText("currentStep"),
      .controlRequest = r.optionalEnum<RivuRunControlAction>("controlRequest"),
      .controlRequestedByAccountId = r.optionalText("controlRequestedByAccountId"),
      .controlRequestedAtIso8601 = r.optionalText("controlRequestedAtIso8601"),
      .pauseReason = r.optionalText("pauseReason"),
      .pausedAtIso8601 = r.optionalText("pausedAtIso8601"),
      .resumedAtIso8601 = r.optionalText("resumedAtIso8601"),
      .pausedDurationMillis = r.optionalNumber("pausedDurationMillis"),
      .executionIdleStartedAtIso8601 = r.optionalText("executionIdleStartedAtIso8601"),
      .executionTimingVersion = r.optionalNumber("executionTimingVersion"),
      .cancelledAtIso8601 = r.optionalText("cancelledAtIso8601"),
      .recoveryScope = r.optionalText("recoveryScope"),
      .leaseHostId = r.optionalText("leaseHostId"),
      .leaseAccountId = r.optionalText("leaseAccountId"),
      .leaseSessionId = r.optionalText("leaseSessionId"),
      .leaseFence = r.optionalNumber("leaseFence"),
      .sessionBoundLease = r.optionalFlag("sessionBoundLease"),
      .leaseExpiresAtIso8601 = r.optionalText("leaseExpiresAtIso8601"),
      .lastHeartbeatAtIso8601 = r.optionalText("lastHeartbeatAtIso8601"),
      .releasedAtIso8601 = r.optionalText("releasedAtIso8601"),
      .checkpoints = r.recordList<RivuRunCheckpoint>("checkpoints"),
      .draftBranch = r.optionalText("draftBranch"),
      .draftPullRequestNumber = r.optionalNumber("draftPullRequestNumber"),
      .draftPullRequestUrl = r.optionalText("draftPullRequestUrl"),
      .draftPullRequestProviderRepositoryId =
          r.optionalText("draftPullRequestProviderRepositoryId"),
      .draftPullRequestCheckpointId = r.optionalText("draftPullRequestCheckpointId"),
      .draftPullRequestHeadBranch = r.optionalText("draftPullRequestHeadBranch"),
      .draftPullRequestHeadSha = r.optionalText("draftPullRequestHeadSha"),
      .draftPullRequestBaseBranch = r.optionalText("draftPullRequestBaseBranch"),
      .draftPullRequestState = r.optionalText("draftPullRequestState"),
      .draftPullRequestOpenedAtIso8601 = r.optionalText("draftPullRequestOpenedAtIso8601"),
      .draftPullRequestClosedAtIso8601 = r.optionalText("draftPullRequestClosedAtIso8601"),
      .draftPullRequestRecordedByHostId = r.optionalText("draftPullRequestRecordedByHostId"),
      .draftPullRequestRecordedByHostSessionId =
          r.optionalText("draftPullRequestRecordedByHostSessionId"),
      .draftPullRequestRecordedLeaseFence = r.optionalNumber("draftPullRequestRecordedLeaseFence"),
      .draftPullRequestRecordedAtIso8601 = r.optionalText("draftPullRequestRecordedAtIso8601"),
      .candidateValidationId = r.optionalText("candidateValidationId"),
      .candidateCheckpointId = r.optionalText("candidateCheckpointId"),
      .candidateRevision = r.optionalText("candidateRevision"),
      .candidateValidationDigest = r.optionalText("candidateValidationDigest"),
      .candidateValidatedAtIso8601 = r.optionalText("candidateValidatedAtIso8601"),
      .candidateReadyId = r.optionalText("candidateReadyId"),
      .candidateReadyAtIso8601 = r.optionalText("candidateReadyAtIso8601"),
      .integrationVerificationId = r.optionalText("integrationVerificationId"),
      .integrationVerifiedAtIso8601 = r.optionalText("integrationVerifiedAtIso8601"),
      .localIntegrationAuthorizationId = r.optionalText("localIntegrationAuthorizationId"),
      .localIntegrationBaseRevision = r.optionalText("localIntegrationBaseRevision"),
      .localIntegrationCommitMessage = r.optionalText("localIntegrationCommitMessage"),
      .localIntegrationCommitTimestampIso8601 =
          r.optionalText("localIntegrationCommitTimestampIso8601"),
      .localIntegrationHostId = r.optionalText("localIntegrationHostId"),
      .mergeAuthorizationId = r.optionalText("mergeAuthorizationId"),
      .mergeAuthorizationScopeRevision = r.optionalNumber("mergeAuthorizationScopeRevision"),
      .mergeAuthorizedAtIso8601 = r.optionalText("mergeAuthorizedAtIso8601"),
      .mergeBatchId = r.optionalText("mergeBatchId"),
      .mergeQueuedAtIso8601 = r.optionalText("mergeQueuedAtIso8601"),
      .mergeRecordId = r.optionalText("mergeRecordId"),
      .mergeResult = r.optionalText("mergeResult"),
      .publicationCommitSha = r.optionalText("publicationCommitSha"),
      .defaultBranchRevision = r.optionalText("defaultBranchRevision"),
      .defaultBranchRevisionAuthority = r.optionalText("defaultBranchRevisionAuthority"),
      .defaultBranchTipRecordId = r.optionalText("defaultBranchTipRecordId"),
      .mergedAtIso8601 = r.optionalText("mergedAtIso8601"),
      .managedMainLaneAdvancedAtIso8601 = r.optionalText("managedMainLaneAdvancedAtIso8601"),
      .createdAtIso8601 = r.text("createdAtIso8601"),
      .updatedAtIso8601 = r.text("updatedAtIso8601"),
      .queuedAtIso8601 = r.optionalText("queuedAtIso8601"),
      .claimedAtIso8601 = r.optionalText("claimedAtIso8601"),
      .activeAtIso8601 = r.optionalText("activeAtIso8601"),
      .completedAtIso8601 = r.optionalText("completedAtIso8601"),
      .erroredAtIso8601 = r.optionalText("erroredAtIso8601"),
      .failureCode = r.optionalText("failureRivu"),
      .failureMessage = r.optionalText("failureMessage"),
      .recoveryFailure = r.nested<RivuRunRecoveryFailure>("recoveryFailure"),
      .mergePolicy = readMergePolicy(r, "mergePolicy"),
  };
}

// Not an exact mirror of fromMap, since some gaps are filled on the way out. An absent attempt, or
// one below 1, is written as 1; an absent leaseFence as 0; absent host capabilities as an empty
// list; and an absent mergePolicy as review. A run that is read, written and read again can thus
// have values where it had none. Only the merged priority is written, so "dispatchPriority" is not
// carried over. Some keys use the IfPresent calls and others the optional ones, so keep each key's
// form when editing.
Value RivuRun::toMap() const {
  // Matches the 92 field calls in the chain, counting those whose value may be absent; adjust it
  // when a key is added or removed.
  return FieldWriter(92)
      .text("id", id)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("ticketId", ticketId)
      .enumName("phase", phase)
      .integer("attempt", attempt && *attempt >= 1 ? *attempt : 1)
      .integerIfPresent("sourceScopeRevision", sourceScopeRevision)
      .integer("priority", priority)
      .textIfPresent("startRequestedAtIso8601", startRequestedAtIso8601)
      .textIfPresent("startDeadlineAtIso8601", startDeadlineAtIso8601)
      .text("requestedByAccountId", requestedByAccountId)
      .optionalText("requestedHostId", requestedHostId)
      .textList("requiredHostCapabilities",
                requiredHostCapabilities.value_or(std::vector<std::string>{}))
      .optionalText("executingHostId", executingHostId)
      .optionalText("executingAccountId", executingAccountId)
      .optionalText("agentBackend", agentBackend)
      .optionalText("workTier", workTier)
      .optionalText("reasoningLevel", reasoningLevel)
      .optionalText("currentStep", currentStep)
      .enumNameIfPresent("controlRequest", controlRequest)
      .textIfPresent("controlRequestedByAccountId", controlRequestedByAccountId)
      .textIfPresent("controlRequestedAtIso8601", controlRequestedAtIso8601)
      .textIfPresent("pauseReason", pauseReason)
      .textIfPresent("pausedAtIso8601", pausedAtIso8601)
      .textIfPresent("resumedAtIso8601", resumedAtIso8601)
      .integerIfPresent("pausedDurationMillis", pausedDurationMillis)
      .textIfPresent("executionIdleStartedAtIso8601", executionIdleStartedAtIso8601)
      .integerIfPresent("executionTimingVersion", executionTimingVersion)
      .textIfPresent("cancelledAtIso8601", cancelledAtIso8601)
      .textIfPresent("recoveryScope", recoveryScope)
      .optionalText("leaseHostId", leaseHostId)
      .optionalText("leaseAccountId", leaseAccountId)
      .optionalText("leaseSessionId", leaseSessionId)
      .integer("leaseFence", leaseFence.value_or(0))
      .flagIfPresent("sessionBoundLease", sessionBoundLease)
      .optionalText("leaseExpiresAtIso8601", leaseExpiresAtIso8601)
      .optionalText("lastHeartbeatAtIso8601", lastHeartbeatAtIso8601)
      .textIfPresent("releasedAtIso8601", releasedAtIso8601)
      .recordList("checkpoints", checkpoints)
      .optionalText("draftBranch", draftBranch)
      .optionalInteger("draftPullRequestNumber", draftPullRequestNumber)
      .optionalText("draftPullRequestUrl", draftPullRequestUrl)
      .optionalText("draftPullRequestProviderRepositoryId", draftPullRequestProviderRepositoryId)
      .optionalText("draftPullRequestCheckpointId", draftPullRequestCheckpointId)
      .optionalText("draftPullRequestHeadBranch", draftPullRequestHeadBranch)
      .optionalText("draftPullRequestHeadSha", draftPullRequestHeadSha)
      .optionalText("draftPullRequestBaseBranch", draftPullRequestBaseBranch)
      .optionalText("draftPullRequestState", draftPullRequestState)
      .optionalText("draftPullRequestOpenedAtIso8601", draftPullRequestOpenedAtIso8601)
      .optionalText("draftPullRequestClosedAtIso8601", draftPullRequestClosedAtIso8601)
      .optionalText("draftPullRequestRecordedByHostId", draftPullRequestRecordedByHostId)
      .optionalText("draftPullRequestRecordedByHostSessionId",
                    draftPullRequestRecordedByHostSessionId)
      .optionalInteger("draftPullRequestRecordedLeaseFence", draftPullRequestRecordedLeaseFence)
      .optionalText("draftPullRequestRecordedAtIso8601", draftPullRequestRecordedAtIso8601)
      .optionalText("candidateValidationId", candidateValidationId)
      .optionalText("candidateCheckpointId", candidateCheckpointId)
      .optionalText("candidateRevision", candidateRevision)
      .optionalText("candidateValidationDigest", candidateValidationDigest)
      .optionalText("candidateValidatedAtIso8601", candidateValidatedAtIso8601)
      .optionalText("candidateReadyId", candidateReadyId)
      .optionalText("candidateReadyAtIso8601", candidateReadyAtIso8601)
      .optionalText("integrationVerificationId", integrationVerificationId)
      .optionalText("integrationVerifiedAtIso8601", integrationVerifiedAtIso8601)
      .optionalText("localIntegrationAuthorizationId", localIntegrationAuthorizationId)
      .optionalText("localIntegrationBaseRevision", localIntegrationBaseRevision)
      .optionalText("localIntegrationCommitMessage", localIntegrationCommitMessage)
      .optionalText("localIntegrationCommitTimestampIso8601",
                    localIntegrationCommitTimestampIso8601)
      .optionalText("localIntegrationHostId", localIntegrationHostId)
      .optionalText("mergeAuthorizationId", mergeAuthorizationId)
      .optionalInteger("mergeAuthorizationScopeRevision", mergeAuthorizationScopeRevision)
      .optionalText("mergeAuthorizedAtIso8601", mergeAuthorizedAtIso8601)
      .optionalText("mergeBatchId", mergeBatchId)
      .optionalText("mergeQueuedAtIso8601", mergeQueuedAtIso8601)
      .optionalText("mergeRecordId", mergeRecordId)
      .optionalText("mergeResult", mergeResult)
      .optionalText("publicationCommitSha", publicationCommitSha)
      .optionalText("defaultBranchRevision", defaultBranchRevision)
      .optionalText("defaultBranchRevisionAuthority", defaultBranchRevisionAuthority)
      .optionalText("defaultBranchTipRecordId", defaultBranchTipRecordId)
      .optionalText("mergedAtIso8601", mergedAtIso8601)
      .optionalText("managedMainLaneAdvancedAtIso8601", managedMainLaneAdvancedAtIso8601)
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .optionalText("queuedAtIso8601", queuedAtIso8601)
      .optionalText("claimedAtIso8601", claimedAtIso8601)
      .optionalText("activeAtIso8601", activeAtIso8601)
      .optionalText("completedAtIso8601", completedAtIso8601)
      .optionalText("erroredAtIso8601", erroredAtIso8601)
      .optionalText("failureRivu", failureCode)
      .optionalText("failureMessage", failureMessage)
      .nestedIfPresent("recoveryFailure", recoveryFailure)
      .enumName("mergePolicy", mergePolicy.value_or(RivuMergePolicy::review))
      .take();
}

// Turns either form of priority into one integer. A usable number in priority wins: 7 stays 7.
// Otherwise the text "high" means 100 and everything else 0. With priority null and
// dispatchPriority "high" the result is 100, while priority "low" with dispatchPriority "high"
// gives 0, because any non-null priority hides the second value.
std::int64_t RivuRun::normalizePriority(const Value& priority, const Value& dispatchPriority) {
  if (priority.is_number()) {
    if (priority.is_number_integer()) {
      // When integerValue has no result for an integer, the priority becomes the largest 64-bit
      // value and not 0, so a huge number still ranks high.
      return integerValue(priority).value_or(std::numeric_limits<std::int64_t>::max());
    }
    const double real = priority.get<double>();
    // Only finite numbers are converted here. NaN and infinity fall through to the text rule
    // below, where they are neither null nor text and so end as 0.
    if (std::isfinite(real)) {
      return fields::numberOf(priority, ValuePath("priority")).value_or(0);
    }
  }
  const Value& named = priority.is_null() ? dispatchPriority : priority;
  // The type test must come first, since get_ref may only ask for a string when the value holds
  // one. The match is exact, so "High" gives 0.
  return named.is_string() && named.get_ref<const std::string&>() == "high" ? 100 : 0;
}

// Gives the stored text without parsing it, so callers still have to handle a time that does not
// parse.
std::optional<std::string> RivuRun::executionStartedAtIso8601() const {
  // From the second attempt on, a start is given only for timing version 1. An absent version also
  // compares unequal to 1, so attempt 2 without a version has no start, while attempt 1 or an
  // absent attempt passes whatever the version is.
  if (attempt && *attempt >= 2 && executionTimingVersion != 1) return std::nullopt;
  // Presence alone decides: an activeAtIso8601 that is present but empty is still returned and
  // does not fall back to the claim time.
  return activeAtIso8601 ? activeAtIso8601 : claimedAtIso8601;
}

// Infers from older fields when a run without an owner was let go, and answers only if all the
// evidence agrees. With activeAt 10:00, a heartbeat at 10:20 and releasedAt 10:30, the result is
// 10:30. A heartbeat at 10:40 would show activity after the release, so the result would be
// nothing.
std::optional<Instant> RivuRun::legacyUnownedReleaseAt() const {
  // Tests presence and not validity, so even a stored idle start that cannot be parsed turns the
  // inference off.
  if (executionIdleStartedAtIso8601) return std::nullopt;
  // An empty host id counts as no lease, the same as an absent one.
  if (leaseHostId && !leaseHostId->empty()) return std::nullopt;
  // The other phases give no answer, even when a release time is stored.
  if (phase != RivuRunPhase::queued && phase != RivuRunPhase::waitingForHost &&
      phase != RivuRunPhase::paused) {
    return std::nullopt;
  }
  const auto release = parseRecordTime(releasedAtIso8601);
  const auto start = parseRecordTime(executionStartedAtIso8601());
  // A release must follow a known start. Since the start comes from executionStartedAtIso8601, a
  // later attempt without timing version 1 stops here. A release at the very moment of the start
  // is accepted.
  if (!release || !start || *release < *start) return std::nullopt;
  for (const auto& later :
       {parseRecordTime(claimedAtIso8601), parseRecordTime(lastHeartbeatAtIso8601)}) {
    // Missing or unparsable claim and heartbeat times are skipped and not held against the
    // release; a time equal to the release is accepted too.
    if (later && *later > *release) return std::nullopt;
  }
  return release;
}

// Finds when execution last went idle. The stored time wins; otherwise the answer comes from the
// inferred release, a pause, or the earlier of the two. Nothing is returned when neither gives a
// time that parses.
std::optional<std::string> RivuRun::resolvedExecutionIdleStartedAtIso8601() const {
  // Checked ahead of the phase, so a finished run still reports its stored idle start. The time is
  // parsed and formatted again so that callers get one uniform form, and text that does not parse
  // falls through to the steps below.
  if (const auto stored = parseRecordTime(executionIdleStartedAtIso8601)) {
    return formatRecordTime(*stored);
  }
  if (isTerminalRunPhase(phase)) return std::nullopt;
  std::optional<Instant> candidate = legacyUnownedReleaseAt();
  const auto resumed = parseRecordTime(resumedAtIso8601);
  const auto paused = parseRecordTime(pausedAtIso8601);
  // A pause and resume that both came after the release move the idle start to the resume. With
  // release 10:00, pause 10:10 and resume 10:20 it becomes 10:20. resolvedPausedDurationMillis
  // covers 10:00 to 10:20 in this case, so leaving the idle start at 10:00 would make the two
  // spans overlap.
  if (candidate && resumed && paused && *resumed > *candidate && *paused >= *candidate &&
      *paused <= *resumed) {
    candidate = resumed;
  }
  std::optional<std::string> pauseText;
  // A pause that is requested but not yet reached already counts, and it takes precedence over the
  // phase. An absent controlRequest compares unequal to pause and leaves the decision to the
  // phase.
  if (controlRequest == RivuRunControlAction::pause) {
    // The request time is preferred because it marks when the pause was asked for; pausedAtIso8601
    // stands in when no request time is present.
    pauseText = controlRequestedAtIso8601 ? controlRequestedAtIso8601 : pausedAtIso8601;
  } else if (phase == RivuRunPhase::paused) {
    pauseText = pausedAtIso8601;
  }
  if (const auto pause = parseRecordTime(pauseText)) {
    // The earlier moment wins: a release at 10:30 with a pause requested at 10:25 gives 10:25.
    // Without a release, the pause time stands alone.
    candidate = candidate ? std::min(*candidate, *pause) : *pause;
  }
  if (!candidate) return std::nullopt;
  return formatRecordTime(*candidate);
}

// Adds up paused time in two parts: the stored or derived pause, then the unowned gap before it
// when a release can be inferred. With start 09:00, release 10:00, pause 10:10, resume 10:20 and
// no stored duration, the pause gives 600000 ms and the gap another 600000, so the result is
// 1200000.
std::int64_t RivuRun::resolvedPausedDurationMillis() const {
  // A negative stored duration is raised to 0, so it cannot shorten the total.
  std::int64_t duration = std::max<std::int64_t>(pausedDurationMillis.value_or(0), 0);
  const auto paused = parseRecordTime(pausedAtIso8601);
  const auto resumed = parseRecordTime(resumedAtIso8601);
  // Derivation happens only when no duration is stored. A stored 0, or a negative value raised to
  // 0, is taken as an answer and not as a gap to fill.
  if (!pausedDurationMillis) {
    // Takes the start fields directly, without the attempt and version test in
    // executionStartedAtIso8601, so later attempts can have a derived pause as well.
    const auto runStart = parseRecordTime(activeAtIso8601 ? activeAtIso8601 : claimedAtIso8601);
    if (paused && resumed && runStart) {
      // Time before the run started is not paused run time, so the count begins at the later of
      // pause and start. A pause at 09:50, start at 10:00 and resume at 10:05 count as 300000 ms.
      const Instant base = std::max(*paused, *runStart);
      // A resume before the base, such as one left from before the current pause, gives 0 and not
      // a negative span.
      duration = *resumed < base ? 0 : wholeMillisecondsBetween(base, *resumed);
    }
  }
  // Nothing comes back when an idle start is stored, so such runs get no addition here.
  const auto release = legacyUnownedReleaseAt();
  // The order release, pause, resume is required so that the added gap cannot be negative. Equal
  // times are allowed; a pause at the moment of release adds 0.
  if (release && paused && resumed && *paused >= *release && *resumed >= *paused) {
    duration += wholeMillisecondsBetween(*release, *paused);
  }
  return duration;
}

}  // namespace trevix
