#pragma once

#include "base/async/listenable.h"
#include "models/rivu_ticket.h"
#include "tickets/board/ticket_board_snapshot.h"

#include <string>

namespace trevix {

// The ticket board screen's window onto the board: its snapshot and per-section load state.
class TicketBoardProvider : public Listenable {
 public:
  virtual TicketBoardSnapshot snapshot() const = 0;
  virtual TicketBoardSectionState sectionState(const std::string& projectId,
                                               RivuTicketBoardSection section) const = 0;
  virtual std::string ticketLabel(const RivuTicket& ticket) const = 0;
  virtual void dispose() = 0;
};

}  // namespace trevix
