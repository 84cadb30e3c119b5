#pragma once

#include "models/rivu_ticket.h"

#include <optional>
#include <vector>

namespace trevix {

struct ChatSelection {
  // The list's copy of the ticket when it holds one with the same id (it is the fresher one),
  // else the given ticket.
  static std::optional<RivuTicket> currentTicket(const std::optional<RivuTicket>& ticket,
                                                 const std::vector<RivuTicket>& tickets) {
    if (!ticket) return std::nullopt;
    for (const RivuTicket& candidate : tickets) {
      if (candidate.id == ticket->id) return candidate;
    }
    return ticket;
  }
};

}  // namespace trevix
