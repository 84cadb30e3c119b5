#pragma once

#include "models/rivu_project.h"
#include "models/rivu_ticket.h"

#include <optional>
#include <string>

namespace trevix {

// The label of a ticket outside the board (settings sheet, active ticket picker): the project's
// prefix ("RIVU" without a project or prefix), "-" and the number, 0 included. The board's cards
// use their own rule on purpose; see TicketBoardProviderImpl::ticketLabel.
struct TicketDisplayLabel {
  static std::string forTicket(const RivuTicket& ticket, const std::optional<RivuProject>& project);
};

}  // namespace trevix
