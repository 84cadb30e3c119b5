#pragma once

// The ticket family: "acceptTicketDraft", "discardTicketDraft", "queueTicket", "reorderTickets",
// "archiveTicket" and "updateTicketDetails". Each checks that the caller is an active member of
// the organization and writes, in the commit of the ticket change, the board card and event,
// the run and the host work entry that the change causes. Ticket numbers count per organization
// and project prefix.

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule ticketFunctions();

}  // namespace trevix
