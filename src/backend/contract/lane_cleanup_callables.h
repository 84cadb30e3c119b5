#pragma once

// The callables of lane cleanups a host does for the backend: completed tickets' candidate lanes,
// and discarded reviews.

#include "backend/contract/host_launch.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

// The lease a cleanup is held under, and the candidate lane it retired.
struct CleanupRetirement {
  HostLaunch launch;
  std::string leaseToken;
  std::optional<std::int64_t> fence;  // absent when the payload's is no integer
  bool candidateLaneRetired = true;
  std::string retiredBranch;
  std::string retiredRevision;

  // "hostId", "sessionId", "hostProof", "leaseToken", "fence", "candidateLaneRetired" (true),
  // "retiredCandidateBranch", "retiredCandidateRevision".
  void writeTo(FieldWriter& writer) const;
  // The lease fields are read leniently: a lease that is not the record's is refused by its
  // own rule, not as an invalid argument.
  static CleanupRetirement readFrom(const FieldReader& r);
};

// A claim's answer: "available" true with the lease's record, else nothing to do.
struct CleanupClaimAnswer {
  bool available = false;
  Value lease;  // the whole answer map; its record reader is the client's

  Value toMap() const;
  static CleanupClaimAnswer fromMap(const Value& map);
};

struct ClaimCompletedTicketLaneCleanup {
  static constexpr std::string_view kName = "claimCompletedTicketLaneCleanup";

  struct Request {
    HostLaunch launch;
    std::string idempotencyKey;
    std::optional<std::string> organizationId;
    std::optional<std::string> runId;
    std::optional<std::string> cleanupId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = CleanupClaimAnswer;
};

struct CompleteCompletedTicketLaneCleanup {
  static constexpr std::string_view kName = "completeCompletedTicketLaneCleanup";

  struct Request {
    std::string organizationId;
    std::string runId;
    std::string cleanupId;
    CleanupRetirement retirement;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The cleanup as completed; the client checks every echo against what it finished.
  struct Answer {
    Value cleanup;

    Value toMap() const { return cleanup; }
    static Answer fromMap(const Value& map);
  };
};

struct ClaimTicketReviewDiscardCleanup {
  static constexpr std::string_view kName = "claimTicketReviewDiscardCleanup";

  struct Request {
    HostLaunch launch;
    std::string idempotencyKey;
    std::optional<std::string> organizationId;
    std::optional<std::string> projectId;
    std::optional<std::string> ticketId;
    std::optional<std::string> runId;
    std::optional<std::string> discardId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = CleanupClaimAnswer;
};

struct CompleteTicketReviewDiscard {
  static constexpr std::string_view kName = "completeTicketReviewDiscard";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string ticketId;
    std::string runId;
    std::string discardId;
    CleanupRetirement retirement;
    std::string previewRevision;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The discard's record; its reader is the client's.
  struct Answer {
    Value discard;

    Value toMap() const { return discard; }
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
