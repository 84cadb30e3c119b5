#pragma once

#include "models/rivu_conversation_feed_entry.h"
#include "models/rivu_message.h"

#include <optional>
#include <vector>

namespace trevix {

// Which feed entries are worth restoring from a cache: those the backend already placed in the
// feed, plus the user's own messages from this device that the backend has not acknowledged.
struct RivuConversationFeedCache {
  // A user message made on this device that the backend has neither ordered nor delivered.
  static bool isUnacknowledgedInput(const RivuMessage& message);

  // Given entries (even an empty list) are the candidates; without entries, pending entries are
  // made from the unacknowledged messages.
  static std::vector<RivuConversationFeedEntry> restore(
      const std::optional<std::vector<RivuConversationFeedEntry>>& entries,
      const std::vector<RivuMessage>& messages);

  // Entries with an empty id are dropped; for a repeated id the last entry wins, in the place of
  // the first.
  static std::vector<RivuConversationFeedEntry> uniqueEntries(
      const std::vector<RivuConversationFeedEntry>& entries);
};

}  // namespace trevix
