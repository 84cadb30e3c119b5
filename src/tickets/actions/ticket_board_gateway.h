#pragma once

// What the ticket actions provider uses of the workspace gateway and the client cache: the board
// projection, the project's jobs, the ticket commands, the account's proposal actions and the
// cached boards. WorkspaceTicketBoardGateway serves it over the application's gateway; tests use
// one of their own. Runs on the engine's event loop; the provider keeps it alive.

#include "base/async/listenable.h"
#include "base/value.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_proposal_action.h"
#include "models/rivu_job.h"
#include "models/rivu_run_phase.h"
#include "models/rivu_ticket.h"
#include "tickets/board/ticket_board_projection.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The signed-in account's plan-proposal actions as the board watches them.
class TicketProposalActions : public Listenable {
 public:
  // In the outbox's order.
  virtual std::vector<RivuProposalAction> actions() const = 0;
  virtual bool isAcknowledged(const RivuProposalAction& action) const = 0;
  // Not disposed, and the signed-in account is still the outbox's.
  virtual bool isCurrent() const = 0;
};

class TicketBoardGateway : public TicketBoardProjection {
 public:
  virtual Stream<std::vector<RivuJob>> observeJobs(std::string projectId) = 0;
  virtual QCoro::Task<std::optional<RivuTicket>> readTicket(std::string projectId,
                                                            std::string ticketId) = 0;
  // The ticket as the backend accepted it.
  virtual QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket) = 0;
  // The job rebuilt from its run, read fresh.
  virtual QCoro::Task<RivuJob> readWorkspaceJob(RivuJob job) = 0;
  virtual QCoro::Task<void> queueTicket(RivuTicket ticket, bool startImmediately) = 0;
  virtual QCoro::Task<void> removeQueuedTicket(RivuJob job) = 0;
  virtual QCoro::Task<void> deleteTicket(RivuTicket ticket) = 0;
  virtual QCoro::Task<void> controlWorkspaceRun(RivuRunControlAction action, RivuJob job) = 0;
  virtual QCoro::Task<void> cancelJob(RivuJob job) = 0;
  virtual QCoro::Task<void> authorizeWorkspaceTicketMerge(RivuJob job, RivuTicket ticket) = 0;
  // Places the ticket directly after and before the named tickets; the backend makes the key.
  virtual QCoro::Task<void> reorderTicket(RivuWorkspaceTicketMove move) = 0;

  // Makes the outbox follow the signed-in account and returns it; fails "Sign in to act on a
  // proposal." when nobody is signed in.
  virtual std::shared_ptr<TicketProposalActions> proposalActions() = 0;

  // The client cache.
  virtual std::optional<Value> readTicketBoardAvailable(const std::string& accountId,
                                                        const std::string& projectId) = 0;
  virtual QCoro::Task<void> saveTicketBoard(std::string accountId, std::string projectId,
                                            Value board) = 0;
  virtual QCoro::Task<void> mergeIntoCache(Value keys, std::string projectId) = 0;
};

}  // namespace trevix
