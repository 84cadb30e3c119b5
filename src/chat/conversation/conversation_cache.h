#pragma once

#include "base/value_fwd.h"
#include "chat/state/conversation_state.h"

#include <memory>
#include <set>
#include <string>

namespace trevix {

class ChatContext;
class DebugLog;

// The chat part of the workspace cache: the selected conversation, its record and the user's
// messages the backend has not acknowledged. The feed itself is never written.
struct ConversationCache {
  // Inputs whose ids are in `excludedIds` (restored from the outbox) are left out, so they are
  // not restored twice.
  static Value encode(const ConversationState& state, const std::set<std::string>& excludedIds);

  // In snapshot mode (a preview of another engine's cache) every restored entry is kept and the
  // state shows as loaded; otherwise only unacknowledged inputs are kept and the live feed
  // follows. Throws when a cached record does not decode.
  static ConversationState decode(const Value& cache, std::shared_ptr<ChatContext> context,
                                  bool snapshot, const std::string& projectId);

  // decode(), except that a cache that does not decode is logged ("Conversation cache failed:
  // <error>") and the chat starts empty for the project: a bad cache never stops the start.
  static ConversationState decodeOrEmpty(const Value& cache, std::shared_ptr<ChatContext> context,
                                         bool snapshot, const std::string& projectId,
                                         DebugLog& log);
};

}  // namespace trevix
