#pragma once

// Feed entries for the chat tests, written the way the backend stores them, and an image.

#include "base/value.h"
#include "models/rivu_conversation_feed_entry.h"

#include <string>

namespace trevix::test {

// A 3 x 2 red PNG.
inline const std::string kChatTestPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00"
    "\x02\x08\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x41\x0c\x70\x16\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    73);

inline RivuConversationFeedEntry chatFeedEntry(const std::string& id, const std::string& sortKey,
                                               const std::string& createdAt,
                                               const std::string& kind = "message",
                                               Value extra = Value::object()) {
  Value map = {{"id", id},   {"kind", kind},     {"sortKey", sortKey},
               {"body", id}, {"author", "user"}, {"createdAtIso8601", createdAt}};
  for (const auto& [key, value] : extra.items()) map[key] = value;
  return RivuConversationFeedEntry::fromMap(map);
}

// A row of this device that the backend has not ordered yet.
inline RivuConversationFeedEntry chatLocalEntry(const std::string& id, const std::string& createdAt,
                                                Value extra = Value::object()) {
  return chatFeedEntry(id, "z-pending:" + createdAt + ":" + id, createdAt, "message",
                       std::move(extra));
}

inline std::vector<std::string> chatEntryIds(
    const std::vector<RivuConversationFeedEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

}  // namespace trevix::test
