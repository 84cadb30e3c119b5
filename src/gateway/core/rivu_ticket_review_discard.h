#pragma once

#include "base/value_fwd.h"
#include "models/rivu_run_phase.h"
#include "models/rivu_ticket.h"

#include <optional>
#include <string>

namespace trevix {

// The answer of "completeTicketReviewDiscard".
struct RivuTicketReviewDiscard {
  std::string discardId;  // "discardId", else "id"
  std::string organizationId;
  std::string projectId;
  std::string ticketId;
  std::string runId;
  std::string candidateReadyId;
  std::string candidateRevision;
  std::string candidateBranch;
  RivuTicketLifecycle ticketState = RivuTicketLifecycle::planned;
  RivuRunPhase runPhase = RivuRunPhase::waitingForHost;
  bool candidateLaneCleanupRequired = false;
  bool previewRestoreRequired = false;
  std::optional<std::string> previewRestoreRevision;

  // What the completing host holds: the cleanup lease's identities and what it reported.
  struct Expected {
    std::string discardId;
    std::string organizationId;
    std::string projectId;
    std::string ticketId;
    std::string runId;
    std::string candidateReadyId;
    std::string candidateBranch;
    std::string candidateRevision;
    std::optional<std::string> previewRestoreRevision;
  };

  static RivuTicketReviewDiscard fromMap(const Value& map);
  // Accepted only when it echoes `expected`, the ticket is planned, the run cancelled, and
  // nothing is left to clean up or restore; else throws RivuHostGatewayException "data-loss"
  // under "complete-ticket-review-discard".
  void requireMatches(const Expected& expected) const;

  friend bool operator==(const RivuTicketReviewDiscard&, const RivuTicketReviewDiscard&) = default;
};

}  // namespace trevix
