#pragma once

// The records of a local integration: a validated candidate squashed into this Mac's managed
// default branch under the backend's authorization, the backend's record of that merge, and the
// recovery of an integration a restart interrupted.

#include "base/enum_names.h"
#include "base/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The backend's permission to squash one candidate into this Mac's managed default branch.
struct RivuLocalIntegrationAuthorization {
  std::string authorizationId{};
  std::string runId{};
  std::string ticketId{};
  std::string repositoryId{};
  std::string candidateValidationId{};
  std::string checkpointId{};
  std::string candidateRevision{};
  std::string candidateBaseRevision{};
  std::string currentDefaultBranchRevision{};
  std::string defaultBranch{};
  std::string commitMessage{};
  Instant commitTimestamp{};
  std::int64_t authorizedLeaseFence = 0;  // the run lease fence it was granted under
  std::string recoveryScope{};
};

// The backend's record of a local merge.
struct RivuLocalIntegrationResult {
  std::string runId{};
  std::string ticketId{};
  std::string candidateValidationId{};
  std::string integrationVerificationId{};
  std::string mergeRecordId{};
  std::string defaultBranchTipRecordId{};
  std::string mergeMethod{};
  std::string mergeCommitSha{};
  std::string defaultBranch{};
  std::string defaultBranchRevision{};
  Instant mergedAt{};
  std::string recoveryScope{};
  bool idempotent = false;
};

// What the host states about one pending local integration of its journal.
struct RivuLocalIntegrationRecoveryIntent {
  std::string organizationId{};
  std::string projectId{};
  std::string repositoryId{};
  std::string runId{};
  std::string ticketId{};
  std::string authorizationId{};
  std::int64_t authorizationFence = 0;
  std::string candidateValidationId{};
  std::string validationDigest{};
  Instant validatedAt{};
  std::string checkpointId{};
  std::string candidateRevision{};
  std::string candidateBaseRevision{};
  std::string currentDefaultBranchRevision{};
  std::string defaultBranch{};
  std::string commitMessage{};
  Instant commitTimestamp{};
  std::string integratedRevision{};  // the squash commit made locally
  std::vector<std::string> validationStepKeys{};
};

enum class RivuLocalIntegrationRecoveryDirective { resume, rollback, complete, resolved };

template <>
struct EnumNames<RivuLocalIntegrationRecoveryDirective> {
  static constexpr std::string_view type = "RivuLocalIntegrationRecoveryDirective";
  static constexpr std::array<std::string_view, 4> names = {"resume", "rollback", "complete",
                                                            "resolved"};
};

// How the backend says a pending local integration must end.
struct RivuLocalIntegrationRecoveryResult {
  std::string runId{};
  std::string authorizationId{};
  RivuLocalIntegrationRecoveryDirective directive = RivuLocalIntegrationRecoveryDirective::resume;
  std::optional<std::string> resolution{};
  std::optional<std::string> mergeRecordId{};
  std::optional<std::string> completionCleanupId{};
  std::optional<std::string> completionCleanupState{};
  std::string expectedManagedRevision{};  // what the managed default branch must show
  bool idempotent = false;
};

}  // namespace trevix
