/*
 * Copies an entry's position into a cursor; a set but empty entry key is kept.
 */
#include "models/rivu_conversation_feed_page.h"

namespace trevix {

RivuConversationFeedCursor RivuConversationFeedCursor::forEntry(
    const RivuConversationFeedEntry& oldest) {
  return RivuConversationFeedCursor{
      .sortKey = oldest.sortKey,
      .entryKey = oldest.entryKey.value_or(oldest.id),
  };
}

}  // namespace trevix
