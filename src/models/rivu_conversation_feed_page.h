#pragma once

#include "models/rivu_conversation_feed_entry.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The position from which the next older page of a feed is read.
struct RivuConversationFeedCursor {
  std::string sortKey{};
  std::string entryKey{};

  // The cursor of a page whose oldest entry is `oldest`: its sort key, and its entry key or, when
  // it has none, its id.
  static RivuConversationFeedCursor forEntry(const RivuConversationFeedEntry& oldest);
};

// One page of a conversation feed as the gateway delivers it: at most 20 entries, oldest first.
struct RivuConversationFeedPage {
  std::vector<RivuConversationFeedEntry> entries{};
  std::optional<RivuConversationFeedCursor> olderCursor{};
  bool hasOlderEntries = false;
  bool isLoaded = false;
  bool isConnected = false;
};

}  // namespace trevix
