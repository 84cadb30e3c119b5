#pragma once

// The callables of integrating a run's candidate locally on its host: prepare, authorize, record
// or abandon the squash under the run's lease, and recover a pending one after a restart.

#include "backend/contract/run_lease_callables.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::contract {

// A step under the lease: the candidate and the default branch's revision the host sees.
struct LocalIntegrationStepRequest {
  RunLeaseHold hold;
  std::string candidateValidationId;
  std::string currentDefaultBranchRevision;
  std::string idempotencyKey;

  Value toMap() const;
  static LocalIntegrationStepRequest fromMap(const Value& map);
};

struct PrepareLocalRunIntegration {
  static constexpr std::string_view kName = "prepareLocalRunIntegration";
  using Request = LocalIntegrationStepRequest;
  using Answer = CandidateReadinessAnswer;
};

struct AuthorizeLocalRunIntegration {
  static constexpr std::string_view kName = "authorizeLocalRunIntegration";
  using Request = LocalIntegrationStepRequest;
  struct Answer {
    std::string authorizationId;
    std::string runId;
    std::string ticketId;
    std::string repositoryId;
    std::string candidateValidationId;
    std::string checkpointId;
    std::string candidateRevision;
    std::string candidateBaseRevision;
    std::string currentDefaultBranchRevision;
    std::string defaultBranch;
    std::string commitMessage;
    Instant commitTimestamp;
    std::int64_t authorizedLeaseFence = 0;
    std::string recoveryScope;
    bool idempotent = false;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct RecordLocalRunIntegration {
  static constexpr std::string_view kName = "recordLocalRunIntegration";
  struct Request {
    RunLeaseHold hold;
    std::string candidateValidationId;
    std::string authorizationId;
    std::string integratedRevision;
    std::string mainLaneRevision;
    std::vector<std::string> stepKeys;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string runId;
    std::string ticketId;
    std::string candidateValidationId;
    std::string integrationVerificationId;
    std::string mergeRecordId;
    std::string defaultBranchTipRecordId;
    std::string mergeMethod;
    std::string mergeCommitSha;
    std::string defaultBranch;
    std::string defaultBranchRevision;
    Instant mergedAt;
    std::string recoveryScope;
    bool idempotent = false;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct AbandonLocalRunIntegration {
  static constexpr std::string_view kName = "abandonLocalRunIntegration";
  struct Request {
    RunLeaseHold hold;
    std::string candidateValidationId;
    std::string authorizationId;
    std::string currentDefaultBranchRevision;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // What was abandoned, echoed for the client to compare.
  struct Answer {
    std::string runId;
    std::string authorizationId;
    std::string currentDefaultBranchRevision;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

// Made without a lease, on the authority of the authorization id and its fence.
struct RecoverLocalRunIntegration {
  static constexpr std::string_view kName = "recoverLocalRunIntegration";
  struct Request {
    std::string action;  // "inspect", "complete" or "confirmRollback"
    std::string organizationId;
    std::string projectId;
    std::string repositoryId;
    std::string runId;
    std::string ticketId;
    HostLaunch launch;
    std::string authorizationId;
    std::int64_t authorizationFence = 0;
    std::string candidateValidationId;
    std::string validationDigest;
    Instant validatedAt;
    std::string checkpointId;
    std::string candidateRevision;
    std::string candidateBaseRevision;
    std::string currentDefaultBranchRevision;
    std::string defaultBranch;
    std::string commitMessage;
    Instant commitTimestamp;
    std::string integratedRevision;
    std::vector<std::string> validationStepKeys;
    std::optional<std::string> managedDefaultBranchRevision;
    std::vector<Value> deliveryReceipts;  // sent only with "complete"
    std::optional<Value> completionCleanupContext;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string runId;
    std::string authorizationId;
    std::string action;  // the directive; the client admits only its exact names
    // The authority texts; any of them present but not a text makes the whole authority
    // incomplete, which the client says in its own words.
    std::optional<std::string> resolution;
    std::optional<std::string> mergeRecordId;
    std::optional<std::string> completionCleanupId;
    std::optional<std::string> completionCleanupState;
    bool authorityIncomplete = false;
    std::string expectedManagedRevision;
    bool idempotent = false;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
