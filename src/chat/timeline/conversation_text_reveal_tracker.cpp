/*
 * Tracks row ids across rebuilds to pick replies for text reveal, and limits requests for older
 * history to one per approach to the oldest end. An id can enter m_pending only when m_seen first
 * takes it in, and leaves when taken or when its row disappears.
 */
#include "chat/timeline/conversation_text_reveal_tracker.h"

namespace trevix {

ConversationTextRevealTracker::ConversationTextRevealTracker(
    Instant createdAt, const std::vector<ConversationTimelineEntry>& rows)
    : m_createdAt(createdAt) {
  for (const ConversationTimelineEntry& row : rows) m_seen.insert(row.id);
}

void ConversationTextRevealTracker::observe(const std::vector<ConversationTimelineEntry>& rows,
                                            bool suppress, Instant now) {
  std::set<std::string> present;
  for (const ConversationTimelineEntry& row : rows) present.insert(row.id);
  std::erase_if(m_pending, [&](const std::string& id) { return !present.contains(id); });
  for (const ConversationTimelineEntry& row : rows) {
    // A suppressed row is still marked as seen, so loaded history cannot count as fresh in a later
    // pass.
    const bool fresh = m_seen.insert(row.id).second;
    if (fresh && !suppress && isRecent(row, now)) m_pending.insert(row.id);
  }
}

bool ConversationTextRevealTracker::take(const ConversationTimelineEntry& row, Instant now) {
  if (m_pending.erase(row.id) == 0) return false;
  // Checked again because the window may have passed since observe; the chance is spent either
  // way.
  return isRecent(row, now);
}

bool ConversationTextRevealTracker::isRecent(const ConversationTimelineEntry& row,
                                             Instant now) const {
  if (!row.message || row.message->author == RivuMessageAuthor::user) return false;
  const std::optional<Instant> created = parseIso8601(row.message->createdAtIso8601);
  if (!created || *created < m_createdAt) return false;
  // The absolute difference also accepts a creation time slightly ahead of now, as differing
  // clocks can produce.
  const Duration difference = now > *created ? now - *created : *created - now;
  return difference <= kRecentWindow;
}

bool ConversationOlderHistoryTrigger::evaluate(double distanceToOldest, bool towardOlder,
                                               bool isLoadingOlderMessages, bool hasMoreMessages) {
  // Between the two distances nothing changes: after a request at 70, a move to 80 and back asks
  // for nothing, while a move to 97 re-arms.
  if (distanceToOldest > kRearmDistance) {
    m_requested = false;
    return false;
  }
  if (!towardOlder || distanceToOldest > kRequestDistance || m_requested ||
      isLoadingOlderMessages || !hasMoreMessages) {
    return false;
  }
  m_requested = true;
  return true;
}

}  // namespace trevix
