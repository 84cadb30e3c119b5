#pragma once

// Short-lived markers that an agent is typing or thinking in a project's Main Chat, as the
// backend keeps them under <root>/surface_presence/{accountId}/{projectId}/{entryId}.

#include "base/time.h"
#include "base/value.h"
#include "models/rivu_conversation.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

struct RivuSurfacePresence {
  std::string conversationId;
  RivuConversationActivity activity = RivuConversationActivity::thinking;
  std::int64_t expiresAtMillis = 0;

  // The activity a stored state means; nothing for a state that does not count.
  static std::optional<RivuConversationActivity> activityForState(std::string_view state);
  // A map with a state that counts and numeric "updatedAtMillis" and "expiresAtMillis".
  static std::optional<RivuSurfacePresence> fromValue(const Value& value);
  // The activity of each project with an entry of its Main Chat that has not expired at `now`;
  // typing wins over thinking.
  static std::map<std::string, RivuConversationActivity> presenceFor(Instant now,
                                                                     const Value& children);
  // The earliest expiry among the entries that count at `now`.
  static std::optional<std::int64_t> nextExpiryMillis(Instant now, const Value& children);
};

}  // namespace trevix
