#pragma once

// The ticket family of the foundation gateway, beside the backend's ticket callables: ticket
// drafts, the ticket commands and the repair of the board's projections. See
// RivuFoundationFamily for its lifetime.

#include "base/async/stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationTickets : public RivuFoundationFamily {
 public:
  RivuFoundationTickets(std::shared_ptr<Backend> backend, Clock& clock,
                        std::shared_ptr<RivuReadTelemetry> telemetry);

  // "ticket-proposal-v2-" + length + FNV-1a of the key and of the key reversed.
  static std::string stableDraftId(std::string_view idempotencyKey);

  QCoro::Task<RivuTicketDraft> createTicketDraft(RivuTicketDraftRequest request);
  QCoro::Task<RivuTicketDraft> updateTicketDraft(RivuTicketDraft draft);
  QCoro::Task<RivuTicketAcceptance> acceptTicketDraft(RivuTicketDraftAcceptance acceptance);
  QCoro::Task<RivuPlanProposalStatus> discardTicketDraft(std::string draftId,
                                                         std::string organizationId,
                                                         std::string projectId);

  QCoro::Task<RivuTicketRunTransition> queueTicket(RivuTicketQueueRequest request);
  QCoro::Task<void> reorderTicket(RivuTicketReorder reorder);
  QCoro::Task<void> archiveTicket(RivuTicketArchiveRequest request);
  QCoro::Task<RivuTicket> updateTicketDetails(std::string idempotencyKey,
                                              std::string organizationId, RivuTicket ticket);
  QCoro::Task<void> reconcileSurfaceProjections(std::string projectId);
};

}  // namespace trevix
