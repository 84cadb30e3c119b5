#pragma once

// Where the conversation families keep what both halves read and write: a sender's message
// ingress entries (the hosts' work signal), a conversation's live runtime entries, and the Main
// Chat lane with its generations. Identifiers are put in as given; callers check them by the
// identifier rule first.

#include <string>
#include <string_view>

namespace trevix::contract {

// The realtime list of an account's message ingress entries.
std::string conversationIngressPath(std::string_view accountId);
// One entry of it, keyed by the message's id (or a steering message's).
std::string conversationIngressEntryPath(std::string_view accountId, std::string_view entryId);
// The live entry of one stream kind ("conversation", "source") of a conversation key.
std::string conversationRuntimePath(std::string_view organizationId, std::string_view projectId,
                                    std::string_view conversationKey, std::string_view streamKind);
// The project's Main Chat lane and one generation of it.
std::string mainChatLanePath(std::string_view organizationId, std::string_view projectId);
std::string mainChatGenerationPath(std::string_view organizationId, std::string_view projectId,
                                   std::string_view generationId);

}  // namespace trevix::contract
