#pragma once

// This Mac's own ticket runs' live states, as they are published: the local chat reads them at
// once, without waiting for the backend's rate-limited copy. One stream for the process, on the
// main event loop.

#include "base/async/stream.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"

namespace trevix {

struct FoundationLocalTicketLiveTurns {
  // The process-wide stream, created on first use; every listener sees every later value.
  static StreamController<RivuProjectConversationLiveTurn>& controller();
  // Adds the value unless the stream is closed.
  static void publish(RivuProjectConversationLiveTurn turn);
};

}  // namespace trevix
