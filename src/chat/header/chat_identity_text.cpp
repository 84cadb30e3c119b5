/*
 * Builds a ticket's label from its project's prefix and its number, such as AB-12 for the prefix "
 * ab ".
 */
#include "chat/header/chat_identity_text.h"

#include "base/text.h"

namespace trevix {

std::string ChatIdentityText::ticket(const std::optional<RivuProject>& project,
                                     const RivuTicket& ticket) {
  std::string prefix = project ? text::toUpper(text::trim(project->ticketPrefix)) : std::string();
  // Reached without a project and with a blank prefix alike, so ticket 12 then reads RIVU-12.
  if (prefix.empty()) prefix = "RIVU";
  return prefix + "-" + std::to_string(ticket.number);
}

}  // namespace trevix
