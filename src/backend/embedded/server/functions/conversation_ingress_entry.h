#pragma once

// A message ingress entry as its account writes it (conversation_ingress/{account}/{message}
// under the backend root): the one check of its fields and limits, shared by the access rule that
// admits the write and by the backend's work that turns an admitted entry into the durable message.

#include "backend/api/backend_value.h"
#include "backend/contract/backend_paths.h"
#include "base/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

inline const std::string kConversationIngressPattern =
    contract::backendPath({"conversation_ingress", "{accountId}", "{messageId}"});
inline constexpr std::size_t kMaximumMessageBodyLength = 12'000;  // UTF-16 code units

struct ConversationIngressEntry {
  std::string organizationId;
  std::string projectId;
  std::string conversationId;
  std::string messageId;
  std::string accountId;
  std::string body;
  Value attachments = Value::array();  // maps, each with an "id"
  std::string createdAtIso8601;
  std::int64_t createdAtMillis = 0;
  std::optional<std::int64_t> conversationGeneration;
  std::optional<std::string> requestedProvider;
  std::optional<std::string> targetSketchId;
  std::optional<std::string> targetTicketId;

  // The entry written at `accountId`/`messageId`, or absent when it breaks a rule: unknown keys,
  // a missing or mistyped field, an identifier that is blank, untrimmed, longer than 160 code
  // units or holds "/", another account or message than the path names, a body over 12,000 code
  // units, neither body nor attachments, a creation time that does not parse, a negative
  // generation, or both a ticket and a sketch targeted.
  static std::optional<ConversationIngressEntry> read(const BackendValue& value,
                                                      std::string_view accountId,
                                                      std::string_view messageId);
};

// A list as the realtime tree keeps it (a map of "0", "1", ...) or as given; null for anything
// else.
Value realtimeList(const Value& value);

// The document identifier rule: not blank, no blanks around it, at most 160 UTF-16 code units,
// no "/".
bool isDocumentIdentifier(std::string_view value);

}  // namespace trevix
