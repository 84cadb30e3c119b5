/*
 * Judges one record against the clock and changes nothing; a live turn or an update time that does
 * not parse answers false.
 */
#include "chat/conversation/conversation_activity_recovery.h"

namespace trevix {

bool ConversationActivityRecovery::shouldFinish(const RivuConversation& conversation,
                                                bool liveTurnIsActive, Instant now) {
  if (conversation.scope == RivuConversationScope::role) return false;
  if (liveTurnIsActive) return false;
  if (!conversation.isResponding && conversation.activity == RivuConversationActivity::idle) {
    return false;
  }
  const std::optional<Instant> updated = parseIso8601(conversation.updatedAtIso8601);
  if (!updated) return false;
  // The bound is inclusive: a record last updated at 12:00:00 qualifies from 12:01:30.
  return now >= *updated + kStrandedAfter;
}

}  // namespace trevix
