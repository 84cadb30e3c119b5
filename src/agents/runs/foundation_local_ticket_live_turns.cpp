#include "agents/runs/foundation_local_ticket_live_turns.h"

#include <utility>

namespace trevix {

StreamController<RivuProjectConversationLiveTurn>& FoundationLocalTicketLiveTurns::controller() {
  static StreamController<RivuProjectConversationLiveTurn> liveTurns(StreamKind::Broadcast);
  return liveTurns;
}

void FoundationLocalTicketLiveTurns::publish(RivuProjectConversationLiveTurn turn) {
  StreamController<RivuProjectConversationLiveTurn>& liveTurns = controller();
  if (!liveTurns.isClosed()) liveTurns.add(std::move(turn));
}

}  // namespace trevix
