#pragma once

#include "base/time.h"
#include "models/rivu_conversation.h"

namespace trevix {

// A conversation that still claims to be responding long after its last update: the agent that
// would end the turn is gone, so the chat settles it locally.
struct ConversationActivityRecovery {
  static constexpr Duration kStrandedAfter = std::chrono::seconds(90);

  static bool shouldFinish(const RivuConversation& conversation, bool liveTurnIsActive,
                           Instant now);
};

}  // namespace trevix
