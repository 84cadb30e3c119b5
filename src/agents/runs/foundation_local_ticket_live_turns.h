#pragma once

// This machine's own ticket runs' live states, as they are published: the local chat reads them
// at once, without waiting for the backend's rate-limited copy.
//
// Lifetime: one per agent host (its schedulers own it); the run scheduler hands it to each run
// it starts, whose live output publishes here. Every listener sees every later value; closing it
// ends the listeners' streams and drops what is published after. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"

namespace trevix {

class FoundationLocalTicketLiveTurns {
 public:
  Stream<RivuProjectConversationLiveTurn> stream() const { return m_liveTurns.stream(); }
  // Adds the value unless the stream is closed.
  void publish(RivuProjectConversationLiveTurn turn);
  void close();

 private:
  StreamController<RivuProjectConversationLiveTurn> m_liveTurns{StreamKind::Broadcast};
};

}  // namespace trevix
