#pragma once

#include "gateway/workspace/rivu_proposal_action.h"
#include "tickets/board/ticket_collection_state.h"

namespace trevix {

// Shows the ticket an approved plan proposal will create (and queue or start) while its action
// waits in the proposal action outbox. The predicted ticket has the canonical action id and
// number 0.
struct TicketProposalPrediction {
  // Throws RecordDecodeError when the proposal's ticket data does not decode.
  static TicketCollectionState apply(const RivuProposalAction& action,
                                     const TicketCollectionState& state);
  static bool isConfirmed(const RivuProposalAction& action, const TicketCollectionState& state);
};

}  // namespace trevix
