#pragma once

// Where the backend keeps a project conversation and how it writes its records: the conversation
// and message documents, and the feed entries of the realtime tree that mirror the messages.

#include "backend/api/backend_value.h"
#include "backend/contract/backend_paths.h"
#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class ServerContext;

// The project document, as both halves build its path.
using contract::projectPath;

std::string conversationPath(std::string_view organizationId, std::string_view projectId,
                             std::string_view conversationId);
std::string messagePath(std::string_view organizationId, std::string_view projectId,
                        std::string_view conversationId, std::string_view messageId);
// The feed of a conversation scope: "project", "ticket-<ticketId>", "sketch-<sketchId>", ...
std::string feedEntriesPath(std::string_view organizationId, std::string_view projectId,
                            std::string_view feedScope);

// The feed a message of a conversation belongs to: a ticket's own feed when it targets a ticket,
// else the conversation's.
std::string feedScopeOf(std::string_view conversationId,
                        const std::optional<std::string>& targetTicketId);

// Orders the feed by the server's creation time, then by the conversation sequence; always
// before the "z-pending:" keys of rows the backend has not written yet.
std::string feedSortKey(Instant createdAt, std::int64_t conversationSequence);

// A conversation as first stored: idle, nothing sent yet.
DocumentData newConversation(std::string_view organizationId, std::string_view projectId,
                             std::string_view conversationId, std::string_view createdBy,
                             Instant now);

// A document with "id", "organizationId" and "projectId" (and "conversationId" when given) set,
// as the client's records read it (timestamps as ISO-8601 text).
Value answerOf(const DocumentData& data);

// The feed entry of a stored message document.
BackendValue feedEntryOf(const DocumentData& message);
// Writes the feed entry of a stored message into its feed; a message without its identity is
// left out.
void writeFeedEntry(ServerContext& context, const DocumentData& message);

// The proposal card of a ticket draft in its source conversation's feed: entry
// "proposal-<draftId>", its presentation the plan proposal (one ticket to create, the draft's id
// its action id) in the draft's state. A draft without its identity is left out; a removed one
// leaves its card deleted.
BackendValue proposalFeedEntryOf(const Value& draft, std::string_view sortKey);
void writeProposalFeedEntry(ServerContext& context, const std::optional<Value>& before,
                            const std::optional<Value>& after);

}  // namespace trevix
