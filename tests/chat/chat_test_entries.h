#pragma once

// Feed entries for the chat tests, written the way the backend stores them.

#include "base/value.h"
#include "models/rivu_conversation_feed_entry.h"

#include <string>

namespace trevix::test {

inline RivuConversationFeedEntry chatFeedEntry(const std::string& id, const std::string& sortKey,
                                               const std::string& createdAt,
                                               const std::string& kind = "message",
                                               Value extra = Value::object()) {
  Value map = {{"id", id},       {"kind", kind},           {"sortKey", sortKey},
               {"body", id},     {"author", "user"},       {"createdAtIso8601", createdAt}};
  for (const auto& [key, value] : extra.items()) map[key] = value;
  return RivuConversationFeedEntry::fromMap(map);
}

// A row of this device that the backend has not ordered yet.
inline RivuConversationFeedEntry chatLocalEntry(const std::string& id, const std::string& createdAt,
                                                Value extra = Value::object()) {
  return chatFeedEntry(id, "z-pending:" + createdAt + ":" + id, createdAt, "message",
                       std::move(extra));
}

inline std::vector<std::string> chatEntryIds(const std::vector<RivuConversationFeedEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

}  // namespace trevix::test
