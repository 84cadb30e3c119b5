#pragma once

#include "base/error.h"
#include "models/rivu_ticket.h"
#include "tickets/board/ticket_collection_state.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// A drag of one card within the planned or the queued section, as the board predicts it. Pure:
// the provider finds the section window and runs the prediction.
struct TicketReordering {
  // Where the one moved ticket now stands; none before or after it at either end.
  struct Move {
    std::string ticketId;
    std::optional<std::string> afterTicketId;
    std::optional<std::string> beforeTicketId;
    friend bool operator==(const Move&, const Move&) = default;
  };

  // "The ticket order changed. Try again.", a state error.
  static Error orderChanged();
  static std::string joined(const std::vector<std::string>& ids);

  // The ticket that alone changed place between `current` and `requested` (the same ids), and its
  // neighbours in the request. Absent when more than one ticket moved or the ids differ.
  static std::optional<Move> singleMove(const std::vector<std::string>& current,
                                        const std::vector<std::string>& requested);

  // The section's board order keys dealt out again in the requested order; entries of other
  // sections, and of ids the request does not name, stay as they were.
  static TicketBoardEntries reorderedBoardEntries(const TicketBoardEntries& entries,
                                                  const std::vector<std::string>& requested,
                                                  RivuTicketBoardSection section);

  // The project's tickets in the new order, renumbered from 0; other projects' tickets untouched.
  static std::vector<RivuTicket> reorderTicketValues(const std::vector<RivuTicket>& tickets,
                                                     const std::string& projectId,
                                                     const std::vector<std::string>& requested);
};

}  // namespace trevix
