#pragma once

// What a host reports while it holds a conversation turn, and its receipts of a message's input
// attachments. "routeProjectConversationTurn" records the agent's decision on the turn's message
// and answers the routing (a direct change lands on a ticket, made for it when none is named);
// "steerProjectConversationTurn" records what became of a message that arrived for the thread
// while the turn ran (an accepted one joins the turn and is no longer claimed on its own);
// "controlProjectConversationTicket" carries out a ticket action that the agent's tool asked for,
// under a turn lease or a run lease, through the ticket and run control families;
// "recordProjectConversationAction
// Outcome" keeps a refused action among the message's action receipts; "acknowledgeProject
// ConversationAttachments" marks short-lived input attachments as received by the sender's host.
// Every call under a lease is refused unless the lease is the current, live one; routing and
// ticket control answer a repeated idempotency key with the first answer, the others are keyed by
// what they record (the steering message, the action id, the attachment ids).

#include "backend/embedded/server/function_module.h"

namespace trevix {

FunctionModule conversationTurnControlFunctions();

}  // namespace trevix
