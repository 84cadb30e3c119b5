#pragma once

// What every project conversation gateway of one engine shares, so that equal requests from
// different gateway instances meet: the conversation document streams and the pending opens,
// both keyed by document stream key. Lives on the engine's event loop, held by std::shared_ptr
// by the engine's gateway environment and by each conversation gateway.

#include "base/async/future.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "models/rivu_project_conversation.h"

#include <map>
#include <optional>
#include <string>

namespace trevix {

struct RivuProjectConversationRegistries {
  // The clock must outlive the registries.
  explicit RivuProjectConversationRegistries(Clock& clock) : conversationStreams(clock) {}

  // A conversation record, or absent while its document does not exist.
  RivuSharedReplayStreams<std::optional<RivuProjectConversation>> conversationStreams;
  std::map<std::string, Future<RivuProjectConversation>> pendingOpens;
};

}  // namespace trevix
