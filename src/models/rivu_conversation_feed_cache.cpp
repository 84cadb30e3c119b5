/*
 * Decides which cached feed entries survive a restore. Candidates come from the cached entries or,
 * without those, from messages turned into pending entries; both then pass the same filter and end
 * in a pass that leaves one entry per id. An entry counts as placed by the feed when it has both
 * an entry key and a sort key.
 */
#include "models/rivu_conversation_feed_cache.h"

#include "base/text.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace trevix {

bool RivuConversationFeedCache::isUnacknowledgedInput(const RivuMessage& message) {
  if (message.author != RivuMessageAuthor::user) return false;
  if (!message.id.starts_with("client-message-") || message.conversationSequence) return false;
  if (message.senderId && !text::isBlank(*message.senderId)) return false;
  if (message.deliveryState == RivuMessageDeliveryState::delivered ||
      message.deliveryState == RivuMessageDeliveryState::read) {
    return false;
  }
  // No dispatch state counts as still waiting; a state other than these two rules the message out.
  return !message.dispatchState || *message.dispatchState == "queued" ||
         *message.dispatchState == "sending";
}

std::vector<RivuConversationFeedEntry> RivuConversationFeedCache::restore(
    const std::optional<std::vector<RivuConversationFeedEntry>>& entries,
    const std::vector<RivuMessage>& messages) {
  const auto pendingEntries = [&messages] {
    std::vector<RivuConversationFeedEntry> pending;
    for (const auto& message : messages) {
      if (isUnacknowledgedInput(message)) {
        pending.push_back(RivuConversationFeedEntry::fromRivuMessage(message));
      }
    }
    return pending;
  };
  const std::vector<RivuConversationFeedEntry> candidates = entries ? *entries : pendingEntries();
  std::vector<RivuConversationFeedEntry> kept;
  for (const auto& entry : candidates) {
    // A sort key alone proves nothing, because fromRivuMessage gives pending entries one too.
    const bool fromFeed = entry.entryKey && !entry.entryKey->empty() && !entry.sortKey.empty();
    // The empty conversation id does no harm, since the test never reads it.
    if (fromFeed ||
        (entry.kind == "message" && isUnacknowledgedInput(entry.toRivuMessage(std::string())))) {
      kept.push_back(entry);
    }
  }
  return uniqueEntries(kept);
}

std::vector<RivuConversationFeedEntry> RivuConversationFeedCache::uniqueEntries(
    const std::vector<RivuConversationFeedEntry>& entries) {
  // Each id keeps its first place and takes the value of its last entry.
  std::unordered_map<std::string_view, std::size_t> placeOf;
  placeOf.reserve(entries.size());
  std::vector<RivuConversationFeedEntry> unique;
  unique.reserve(entries.size());
  for (const auto& entry : entries) {
    if (entry.id.empty()) continue;
    // The views point into the ids of `entries`, which outlives the map. With ids a, b, a, the
    // third entry finds place 0.
    const auto [place, added] = placeOf.try_emplace(entry.id, unique.size());
    if (added) {
      unique.push_back(entry);
    } else {
      unique[place->second] = entry;
    }
  }
  return unique;
}

}  // namespace trevix
