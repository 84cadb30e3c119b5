#pragma once

// The plan proposals of the account's outbox on the ticket board: one prediction per accepted
// action on its project's manager, kept until the backend shows the tickets, dropped with the
// action's failure.
//
// Lifetime: a member of the ticket actions provider over its core. It listens to the outbox
// through a weak reference to the provider; stop() removes the listener and completes the open
// predictions, which then drop out. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "tickets/actions/ticket_board_core.h"

#include <map>
#include <memory>
#include <string>

namespace trevix {

class TicketProposalPredictions {
 public:
  explicit TicketProposalPredictions(TicketBoardCore& core) : m_core(core) {}

  // Follows the gateway's outbox; fails with a state error "Sign in to act on a proposal." when
  // nobody is signed in.
  void start();
  void stop();
  // Keeps one prediction per plan-proposal action of the outbox; run on every outbox change.
  void synchronize();

 private:
  TicketBoardCore& m_core;
  std::shared_ptr<TicketProposalActions> m_outbox;
  Listenable::ListenerId m_outboxListener = 0;
  std::map<std::string, Completer<void>> m_completers;
};

}  // namespace trevix
