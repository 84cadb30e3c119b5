#pragma once

#include "base/value.h"
#include "tickets/board/ticket_collection_state.h"

#include <string>
#include <vector>

namespace trevix {

// A bounded copy of one project's confirmed board for the client cache: at most 20 tickets per
// section with only their entries, jobs and records, and never a prediction of the client.
struct TicketCache {
  static constexpr std::size_t kTicketsPerSection = 20;

  static Value encode(const TicketCollectionState& state, bool hasSnapshot);
  // Throws RecordDecodeError ("invalid_record") for values of the wrong type.
  static TicketCollectionState decode(const Value& board, const std::string& projectId);
  static TicketBoardEntries decodeBoardEntries(const Value& board,
                                               const std::vector<RivuReviewItem>& reviewItems,
                                               const std::vector<RivuTicket>& tickets);
  static std::vector<RivuTicket> boundedTickets(const TicketCollectionState& state);
  static bool isDurableCachedTicket(const RivuTicket& ticket);
  static bool isDurableCachedJob(const RivuJob& job);
};

}  // namespace trevix
