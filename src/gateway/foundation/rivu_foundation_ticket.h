#pragma once

#include "base/value.h"
#include "models/rivu_run_phase.h"
#include "models/rivu_ticket.h"

#include <optional>
#include <string>

namespace trevix {

// The app's status of a ticket in a backend lifecycle (active is working, review selfReview,
// completed merged, errors failed).
RivuTicketStatus ticketStatusForLifecycle(RivuTicketLifecycle lifecycle);

// The backend's read model of a ticket (a ticket document, a board card or a host work entry):
// the app's ticket plus the backend's lifecycle, code, rank and lifecycle times.
struct RivuFoundationTicket {
  std::string organizationId;
  RivuTicketLifecycle lifecycle = RivuTicketLifecycle::planned;
  std::string code;
  double rank = 0;
  std::optional<std::string> currentRunId;
  std::optional<std::string> acceptedAtIso8601;
  std::optional<std::string> queuedAtIso8601;
  std::optional<std::string> activeAtIso8601;
  std::optional<std::string> reviewedAtIso8601;
  std::optional<std::string> completedAtIso8601;
  std::optional<std::string> erroredAtIso8601;
  std::optional<std::string> archivedAtIso8601;
  std::optional<RivuRunControlState> controlState;
  std::optional<std::string> createdByAccountId;
  std::optional<std::string> acceptedByAccountId;
  std::optional<std::string> controlRequestedAtIso8601;
  std::optional<std::string> pausedAtIso8601;
  std::optional<std::string> cancelledAtIso8601;
  std::optional<std::string> mergeAuthorizationId;
  std::optional<std::string> mergeBatchId;
  std::optional<std::string> mergeQueuedAtIso8601;
  std::optional<std::string> reviewDiscardState;
  std::optional<std::string> reviewDiscardId;
  RivuTicket ticket;

  // No timestamp conversion: only the stored texts count. Throws RecordDecodeError.
  static RivuFoundationTicket fromMap(const std::string& ticketId, const Value& map,
                                      const std::string& organizationId,
                                      const std::string& projectId);
};

}  // namespace trevix
