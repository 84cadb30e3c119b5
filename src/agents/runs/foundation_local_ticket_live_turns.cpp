/*
 * Passes live turns into a broadcast stream; once that is closed, later publishes and repeated
 * closes have no effect.
 */
#include "agents/runs/foundation_local_ticket_live_turns.h"

#include <utility>

namespace trevix {

void FoundationLocalTicketLiveTurns::publish(RivuProjectConversationLiveTurn turn) {
  if (!m_liveTurns.isClosed()) m_liveTurns.add(std::move(turn));
}

void FoundationLocalTicketLiveTurns::close() {
  if (!m_liveTurns.isClosed()) m_liveTurns.close();
}

}  // namespace trevix
