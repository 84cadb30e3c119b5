#pragma once

// The ticket commands of the ticket actions provider: queue and start, removal and deletion, the
// bulk commands over a section's pages, pause, resume and cancel, merge, the ticket's
// conversation and reordering. Each shows its result at once as a prediction on its project's
// manager and keeps it until the backend confirms it; a repeated tap joins the running command.
//
// Lifetime: a member of the ticket actions provider over its core and binding. Its coroutines and
// the commits they hand to the managers hold the provider through the core's guard and end
// quietly once it is gone or disposed. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/async/single_flight.h"
#include "tickets/actions/ticket_board_core.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class TicketBoardBinding;

class TicketCommands {
 public:
  using BeforeCommit = std::function<QCoro::Task<void>()>;

  TicketCommands(TicketBoardCore& core, TicketBoardBinding& binding)
      : m_core(core), m_binding(binding) {}
  bool isDisposed() const { return m_core.isDisposed(); }

  QCoro::Task<void> queueTicket(RivuTicket ticket, BeforeCommit beforeCommit = {});
  QCoro::Task<void> startPlannedTicket(RivuTicket ticket, BeforeCommit beforeCommit);
  QCoro::Task<void> queueAllPlannedTickets();
  QCoro::Task<void> removeQueuedTicket(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> deleteTicket(RivuTicket ticket);
  QCoro::Task<void> deleteAllCompletedTickets();
  QCoro::Task<void> pauseJob(RivuJob job);
  QCoro::Task<void> resumeJob(RivuJob job, BeforeCommit beforeCommit = {});
  QCoro::Task<void> resumeActiveJob();
  QCoro::Task<void> cancelActiveJob();
  QCoro::Task<void> authorizeTicketMerge(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> selectTicketRole(RivuTicket ticket);
  // The section's visible ticket ids in their new order, one move away from the shown order.
  // Fails "The ticket order changed. Try again." for any other request.
  QCoro::Task<void> reorderTickets(std::vector<std::string> orderedTicketIds);

  // The pause and resume predictions themselves, which a ticket edit runs around its update.
  QCoro::Task<void> runPausePrediction(RivuJob job);
  QCoro::Task<void> runResumePrediction(RivuJob job, BeforeCommit beforeCommit);

 private:
  struct PauseToken {};

  QCoro::Task<void> predictStart(RivuTicket ticket, BeforeCommit beforeCommit,
                                 bool startImmediately);
  QCoro::Task<void> runQueueRemoval(RivuJob job, RivuTicket ticket);
  QCoro::Task<void> runDeletion(RivuTicket ticket);
  // The running pause of the job, or a completed future.
  Future<void> pauseInFlight(const std::string& jobId);
  // Drops the job's pending pause when it is still the one noted before a resume or removal.
  void settlePause(const std::string& jobId, const std::shared_ptr<const PauseToken>& noted);
  std::shared_ptr<const PauseToken> pauseTokenOf(const std::string& jobId) const;

  TicketBoardCore& m_core;
  TicketBoardBinding& m_binding;
  SingleFlight<void> m_removals;
  SingleFlight<void> m_pauses;
  SingleFlight<void> m_resumes;
  // A repeated tap joins the running command: the gateway never sends one twice on its own.
  SingleFlight<void> m_starts;
  SingleFlight<void> m_deletions;
  std::map<std::string, std::shared_ptr<const PauseToken>> m_pauseTokens;
};

}  // namespace trevix
