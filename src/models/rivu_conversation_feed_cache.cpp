#include "models/rivu_conversation_feed_cache.h"

#include "base/text.h"

#include <string>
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
    const bool fromFeed = entry.entryKey && !entry.entryKey->empty() && !entry.sortKey.empty();
    if (fromFeed ||
        (entry.kind == "message" && isUnacknowledgedInput(entry.toRivuMessage(std::string())))) {
      kept.push_back(entry);
    }
  }
  return uniqueEntries(kept);
}

std::vector<RivuConversationFeedEntry> RivuConversationFeedCache::uniqueEntries(
    const std::vector<RivuConversationFeedEntry>& entries) {
  // Each id keeps its first place and the index of its last entry.
  std::vector<std::pair<std::string, std::size_t>> places;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& id = entries[i].id;
    if (id.empty()) continue;
    auto place = places.begin();
    while (place != places.end() && place->first != id) ++place;
    if (place == places.end()) {
      places.emplace_back(id, i);
    } else {
      place->second = i;
    }
  }
  std::vector<RivuConversationFeedEntry> unique;
  unique.reserve(places.size());
  for (const auto& place : places) unique.push_back(entries[place.second]);
  return unique;
}

}  // namespace trevix
