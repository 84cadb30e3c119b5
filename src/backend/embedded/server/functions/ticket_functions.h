#pragma once

// The ticket family: "acceptTicketDraft", "discardTicketDraft", "queueTicket", "reorderTickets",
// "archiveTicket" and "updateTicketDetails". Each checks that the caller is an active member of
// the organization and writes, in the commit of the ticket change, the board card and event,
// the run and the host work entry that the change causes. Ticket numbers count per organization
// and project prefix. Other families that change tickets on a member's behalf (a conversation
// turn, a run's agent) go through the functions below, so a ticket changes one way only.

#include "backend/contract/ticket_callables.h"
#include "backend/embedded/server/function_module.h"
#include "base/value.h"

#include <string>
#include <string_view>

namespace trevix {

class ServerContext;

FunctionModule ticketFunctions();

namespace foundation {

// What every ticket request names, checked in this order.
struct TicketScope {
  std::string organizationId;
  std::string accountId;
  std::string projectId;
  Value project;
};

// The caller an active member of the organization, the project an open one.
TicketScope ticketScope(ServerContext& context, const std::string& organizationId,
                        const std::string& projectId);
// A new ticket `ticketId` with the next number of the project's prefix and `fields` over the
// defaults; in "queued" or "active" with its first run and host work entry. Writes it with its
// board card and the project's activity, and returns it.
Value createTicket(ServerContext& context, const TicketScope& scope, const std::string& ticketId,
                   Value fields, std::string_view initialState);

// The handlers of "queueTicket" and "discardTicketDraft", for the same request made elsewhere.
contract::QueueTicket::Answer queueTicket(ServerContext& context,
                                          contract::QueueTicket::Request request);
contract::DiscardTicketDraft::Answer discardTicketDraft(
    ServerContext& context, contract::DiscardTicketDraft::Request request);
// As above, for a payload not read yet: a breach is the caller's CallableError.
Value discardTicketDraft(ServerContext& context, const Value& payload);
// Closes the ticket as completed without a merge: a run no Mac holds is cancelled with it, one a
// Mac holds refuses "failed-precondition" (reason "run-started"). Completing twice answers alike.
Value completeTicket(ServerContext& context, const std::string& organizationId,
                     const std::string& projectId, const std::string& ticketId);

}  // namespace foundation
}  // namespace trevix
