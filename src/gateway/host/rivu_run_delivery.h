#pragma once

#include "base/time.h"
#include "models/rivu_merge_policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace trevix {

// The backend's record of one reported checkpoint. `pushedToRemote` is the truth the executor
// keeps about whether the checkpoint reached the remote.
struct RivuRunCheckpointResult {
  std::string checkpointId{};
  std::string runId{};
  std::int64_t sequence = 0;
  std::string branch{};
  std::string commitSha{};
  bool pushedToRemote = false;
  Instant createdAt{};
  bool idempotent = false;
};

// The backend's record of the draft pull request that mirrors a pushed checkpoint.
struct RivuDraftPullRequestRecord {
  std::string runId{};
  std::string checkpointId{};
  std::string providerRepositoryId{};
  std::int64_t pullRequestNumber = 0;
  std::string pullRequestUrl{};
  std::string headBranch{};
  std::string headSha{};
  std::string baseBranch{};
  std::string state{};
  Instant openedAt{};
  std::int64_t leaseFence = 0;
  Instant recordedAt{};
  bool idempotent = false;
};

// A passed validation of a candidate revision; its digest keys the later delivery steps.
struct RivuCandidateValidationRecord {
  std::string candidateValidationId{};
  std::string checkpointId{};
  std::string candidateRevision{};
  std::string digest{};
  Instant validatedAt{};

  std::string candidateReadyKey() const { return "candidate-ready:" + digest; }
  std::string integrationKey() const { return "integration:" + digest; }
};

enum class RivuCandidateDeliveryDisposition { review, mergeAuthorized };

// The backend's answer that a validated candidate is ready for delivery.
struct RivuCandidateReadiness {
  std::string runId{};
  std::string ticketId{};
  std::string candidateValidationId{};
  std::string integrationVerificationId{};
  std::string candidateReadyId{};
  std::string candidateRevision{};
  RivuMergePolicy mergePolicy = RivuMergePolicy::review;
  RivuCandidateDeliveryDisposition disposition = RivuCandidateDeliveryDisposition::review;
  std::optional<std::int64_t> pullRequestNumber{};
  std::optional<std::string> pullRequestUrl{};
  std::optional<Instant> readyAt{};
};

// A completed pull-request integration.
struct RivuRunIntegrationResult {
  std::string runId{};
  std::string ticketId{};
  std::string candidateValidationId{};
  std::string integrationVerificationId{};
  std::string mergeRecordId{};
  std::string defaultBranchTipRecordId{};
  bool noSourceChange = false;
  std::string mergeMethod{};  // "unchanged" when nothing was merged
  std::optional<std::int64_t> pullRequestNumber{};
  std::string mergeCommitSha{};
  std::string defaultBranch{};
  std::string defaultBranchRevision{};
  Instant mergedAt{};
  bool idempotent = false;
};

// Exactly one of a readiness (the run waits for review) or a completed integration.
struct RivuRunIntegrationOutcome {
  std::variant<RivuCandidateReadiness, RivuRunIntegrationResult> value;

  const RivuCandidateReadiness* readiness() const {
    return std::get_if<RivuCandidateReadiness>(&value);
  }
  const RivuRunIntegrationResult* result() const {
    return std::get_if<RivuRunIntegrationResult>(&value);
  }
  bool isWaitingForReview() const {
    const RivuCandidateReadiness* ready = readiness();
    return ready && ready->disposition == RivuCandidateDeliveryDisposition::review;
  }
};

}  // namespace trevix
