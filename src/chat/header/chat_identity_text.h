#pragma once

#include "models/rivu_project.h"
#include "models/rivu_ticket.h"

#include <optional>
#include <string>

namespace trevix {

// How the chat names a ticket: the project's prefix, upper-cased, and the ticket's number.
struct ChatIdentityText {
  // "<PREFIX>-<number>"; "RIVU" without a project or with a blank prefix.
  static std::string ticket(const std::optional<RivuProject>& project, const RivuTicket& ticket);
};

}  // namespace trevix
