#pragma once

#include "chat/timeline/conversation_timeline_entry.h"

#include <optional>

namespace trevix {

class ConversationState;

// The rows of the timeline from the chat's state: a ticket's rows only while its conversation is
// selected, and a live activity only over a connected feed without a load error.
struct ConversationProviderImpl {
  static ConversationData read(const ConversationState& state,
                               const std::optional<RivuTicket>& ticket);
};

}  // namespace trevix
