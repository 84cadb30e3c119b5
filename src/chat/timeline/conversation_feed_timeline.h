#pragma once

#include "base/value_fwd.h"
#include "chat/timeline/conversation_timeline_entry.h"

#include <string>
#include <vector>

namespace trevix {

// Turns a conversation's ordered feed into the rows of the conversation view: a paging row when
// older entries exist or are loading, then one row per visible message, proposal, activity and
// ticket iteration in feed order, without the messages a collapsed iteration already shows.
struct ConversationFeedTimeline {
  static std::vector<ConversationTimelineEntry> build(
      const std::string& conversationId, const std::vector<RivuConversationFeedEntry>& entries,
      bool hasMoreMessages, bool isLoadingOlderMessages);
  static bool isVisible(const RivuConversationFeedEntry& entry);
  // A list as it is, a map's values, anything else empty.
  static std::vector<Value> presentationValues(const Value& value);
};

}  // namespace trevix
