#include "chat/timeline/conversation_provider_impl.h"

#include "base/value.h"
#include "chat/state/conversation_state.h"
#include "chat/timeline/conversation_feed_timeline.h"

namespace trevix {

namespace {
bool isLiveActivity(const RivuConversationFeedEntry& entry) {
  if (entry.kind != "activity" || !entry.presentation || !entry.presentation->is_object()) {
    return false;
  }
  const auto it = entry.presentation->find("isActive");
  return it != entry.presentation->end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

ConversationData ConversationProviderImpl::read(const ConversationState& state,
                                                const std::optional<RivuTicket>& ticket) {
  if (ticket &&
      state.selectedConversationId() != ticketConversationIdFor(ticket->projectId, ticket->id)) {
    return {{}, ticket};
  }
  const bool healthy =
      state.syncStatus() == SyncStatus::connected && !state.conversationLoadError();
  std::vector<RivuConversationFeedEntry> kept;
  kept.reserve(state.feedEntries().size());
  for (const RivuConversationFeedEntry& entry : state.feedEntries()) {
    if (!healthy && isLiveActivity(entry)) continue;
    kept.push_back(entry);
  }
  return {ConversationFeedTimeline::build(state.selectedConversationId(), kept,
                                          state.hasMoreMessages(), state.isLoadingOlderMessages()),
          ticket};
}

}  // namespace trevix
