#pragma once

#include "base/value.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_context.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

// One host session's claim on retiring a completed ticket's candidate lane. Never renewed: an
// unfinished claim is left to its expiry. The token is a credential: nothing prints it.
struct RivuCompletedTicketLaneCleanupLease {
  std::string cleanupId;
  std::string organizationId;
  std::string projectId;
  std::string ticketId;
  std::string runId;
  std::string repositoryId;
  std::string sourceControlProvider;
  std::string defaultBranch;
  std::string candidateBranch;
  std::string candidateRevision;
  std::string integratedRevision;
  std::string verifiedMainRevision;
  std::string cleanupHostId;
  std::string cleanupHostAccountId;
  std::string completionHostSessionId;
  std::string claimedByHostSessionId;
  std::string leaseToken;
  std::int64_t fence = 0;
  std::string leaseExpiresAtIso8601;
  std::shared_ptr<const RivuCompletedTicketLaneCleanupContext> cleanupContext;
  std::optional<std::string> cleanupContextDigest;

  // Strings read "" when absent, the fence 0; a context map is decoded (its format error passes
  // through), anything else is no context.
  static RivuCompletedTicketLaneCleanupLease fromMap(const Value& map);

  bool isValid() const;
  // True without a context; otherwise the context is valid and names this lease's work.
  bool cleanupContextMatchesLease() const;
};

}  // namespace trevix
