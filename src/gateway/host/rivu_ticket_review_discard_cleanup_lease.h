#pragma once

#include "base/value.h"
#include "models/rivu_run_phase.h"
#include "models/rivu_ticket.h"

#include <cstdint>
#include <string>

namespace trevix {

// One host's claim on retiring the candidate lane of a ticket whose review was discarded, and on
// restoring its preview. Never renewed. The token is a credential: nothing prints it.
struct RivuTicketReviewDiscardCleanupLease {
  std::string discardId;
  std::string organizationId;
  std::string projectId;
  std::string ticketId;
  std::string runId;
  std::string candidateReadyId;
  std::string candidateRevision;
  std::string candidateBranch;
  std::string repositoryId;
  std::string sourceControlProvider;
  std::string defaultBranch;
  RivuTicketLifecycle ticketState = RivuTicketLifecycle::planned;
  RivuRunPhase runPhase = RivuRunPhase::waitingForHost;
  std::string preparedByHostId;
  std::string preparedByHostSessionId;
  std::string claimedByHostId;
  std::string claimedByHostSessionId;
  std::string previewRestoreRevision;
  std::string leaseToken;
  std::int64_t fence = 0;
  std::string leaseExpiresAtIso8601;

  // Strings read "" when absent, the fence 0; the ticket state by exact name (else planned), the
  // run phase by the tolerant reader. The pull request and retirement keys are checked, not kept.
  static RivuTicketReviewDiscardCleanupLease fromMap(const Value& map);

  bool isValid() const;
};

}  // namespace trevix
