/*
 * Selects which feed entries of the chat state reach ConversationFeedTimeline::build, and pairs
 * the resulting rows with the ticket.
 */
#include "chat/timeline/conversation_provider_impl.h"

#include "base/value.h"
#include "chat/state/conversation_state.h"
#include "chat/timeline/conversation_feed_timeline.h"

namespace trevix {

namespace {
// A missing or non-boolean isActive counts as not live, so such an activity stays even over an
// unhealthy feed.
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
  // A ticket whose conversation is not the selected one gets an empty timeline instead of the
  // other conversation's rows. Without a ticket, the selected conversation is read as it is.
  if (ticket &&
      state.selectedConversationId() != ticketConversationIdFor(ticket->projectId, ticket->id)) {
    return {{}, ticket};
  }
  const bool healthy =
      state.syncStatus() == SyncStatus::connected && !state.conversationLoadError();
  const std::vector<RivuConversationFeedEntry>& entries = state.feedEntries();
  // Only an unhealthy feed leaves entries out; a healthy one is read as it is, not copied.
  std::vector<RivuConversationFeedEntry> kept;
  if (!healthy) {
    kept.reserve(entries.size());
    for (const RivuConversationFeedEntry& entry : entries) {
      if (!isLiveActivity(entry)) kept.push_back(entry);
    }
  }
  return {ConversationFeedTimeline::build(state.selectedConversationId(), healthy ? entries : kept,
                                          state.hasMoreMessages(), state.isLoadingOlderMessages()),
          ticket};
}

}  // namespace trevix
