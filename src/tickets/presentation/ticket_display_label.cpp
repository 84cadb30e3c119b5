/*
 * Builds a ticket's label from prefix and number; a project with an empty prefix and number 7
 * gives "RIVU-7".
 */
#include "tickets/presentation/ticket_display_label.h"

namespace trevix {

std::string TicketDisplayLabel::forTicket(const RivuTicket& ticket,
                                          const std::optional<RivuProject>& project) {
  const std::string prefix =
      project && !project->ticketPrefix.empty() ? project->ticketPrefix : std::string("RIVU");
  return prefix + "-" + std::to_string(ticket.number);
}

}  // namespace trevix
