#pragma once

#include "base/time.h"
#include "models/rivu_project_conversation_message.h"

#include <string>
#include <vector>

namespace trevix {

// The position just before which an older page of durable messages ends.
struct RivuProjectConversationCursor {
  Instant createdAt{};
  std::string messageId{};
};

struct RivuProjectConversationMessagePage {
  std::vector<RivuProjectConversationMessage> messages{};  // oldest first
  bool hasMore = false;                                    // older messages exist beyond the page
};

}  // namespace trevix
