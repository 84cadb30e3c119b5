#pragma once

#include "base/async/future.h"
#include "base/time.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "models/rivu_conversation.h"
#include "models/rivu_conversation_feed_entry.h"
#include "models/rivu_conversation_feed_page.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace trevix {

// What was on screen for a conversation when the chat left it.
struct RememberedConversationView {
  bool hasMoreMessages = true;
  bool receivedLatestSnapshot = false;
  std::optional<RivuConversation> selectedConversation{};
};

// What the chat provider keeps of one conversation id for as long as it lives. Every field's
// default reads as "nothing known yet", so a slot may be made on first use.
struct ConversationSlot {
  // The live feed and pages: the highest feed generation seen, what was shown when the chat
  // left the conversation, and, once an older page came, whether more remain.
  std::int64_t feedGeneration = 0;
  std::vector<RivuConversationFeedEntry> rememberedFeed{};
  std::optional<RivuConversationFeedCursor> rememberedCursor{};
  std::optional<RememberedConversationView> rememberedView{};
  std::optional<bool> olderHasMore{};

  // The live turn when the user asked to stop it, and a stranded activity being settled.
  std::optional<RivuProjectConversationLiveTurn> stoppedLiveTurn{};
  bool settlingStrandedActivity = false;

  // Clearing: the latest clear instant and cleared generation known, the clear in progress, and
  // the generation this client's last completed clear started.
  std::optional<Instant> clearCutoff{};
  std::optional<std::int64_t> clearGeneration{};
  Future<void> clearOperation{};
  std::optional<std::int64_t> clearedIntoGeneration{};
};

}  // namespace trevix
