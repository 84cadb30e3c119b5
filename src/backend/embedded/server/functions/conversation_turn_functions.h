#pragma once

// The host's side of a conversation turn. "claimProjectConversationTurn" grants one registered
// launch of one of the sender's hosts a fenced lease on a queued message: at most one live lease
// per conversation scope (the conversation, or one ticket of it), a fence that grows with every
// claim in the conversation, an expiry on the server's clock, and for session-bound leases the
// life of the holder's registered session. A claim that cannot be granted answers "retired" (the
// message needs no turn any more: "cleared", "missing", "finished", "invalid-scope") or
// "deferred" (its scope is busy or paused); a claim without a message (a recovery claim) takes
// the oldest of the caller's waiting messages that can be granted. "completeProjectConversation
// Turn", "failProjectConversationTurn" and "releaseProjectConversationTurn" end a turn under its
// current lease only, and answer a repeat with the same lease with the first answer.
// "publishProjectConversationMessages" (under a turn lease) and "publishRunMessages" (under a run
// lease) write the assistant messages of an execution as conversation messages, in order.

#include "backend/contract/conversation_turn_callables.h"
#include "backend/embedded/server/function_module.h"
#include "base/value.h"

#include <chrono>
#include <string>

namespace trevix {

// How long a turn lease lasts after its claim; turn leases are never renewed.
inline constexpr std::chrono::minutes kTurnLeaseDuration{60};

FunctionModule conversationTurnFunctions();

class ServerContext;

// A turn whose current, live lease a call names, as stored.
struct HeldConversationTurn {
  std::string accountId;
  std::string hostId;
  std::string sessionId;
  std::string scopeKey;  // the target ticket id, or "project"
  Value message;
  Value conversation;
};

// For calls of other families made under a turn lease: the turn whose current, live lease the
// hold names. Refuses "aborted" for a lease that was replaced, released, ended or has lapsed, as
// the turn's own calls do.
HeldConversationTurn requireHeldConversationTurn(ServerContext& context,
                                                 const contract::ConversationTurnHold& hold);
// As above, the hold read from a payload by the contract ("invalid-argument" with its path).
HeldConversationTurn requireHeldConversationTurn(ServerContext& context, const Value& payload);

}  // namespace trevix
