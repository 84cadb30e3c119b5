#pragma once

#include "models/rivu_conversation_feed_entry.h"
#include "models/rivu_conversation_feed_page.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace trevix {

// How a page of the realtime feed joins the feed the chat holds: what stays, what the page
// replaces, what belongs to a generation before the last clear, and which saved outbox rows the
// backend now holds.
struct ConversationPageMerge {
  struct Result {
    // Ordered by sort key.
    std::vector<RivuConversationFeedEntry> feed;
    // Ids the saved outbox no longer needs.
    std::set<std::string> settledIds;
  };

  // The largest generation that an internal marker among `entries` announces, never below
  // `remembered`.
  static std::int64_t feedGeneration(const std::vector<RivuConversationFeedEntry>& entries,
                                     std::int64_t remembered);

  // `latest` for the live page, false for an older one; `generation` is the feed generation
  // over the held feed and the page.
  static Result merge(const std::vector<RivuConversationFeedEntry>& held,
                      const RivuConversationFeedPage& page, bool latest, std::int64_t generation);
};

}  // namespace trevix
