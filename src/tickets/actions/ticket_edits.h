#pragma once

// The ticket edits of the ticket actions provider: the new details show at once, and a working job
// is paused around the update and resumed with the ticket's (possibly new) agent backend. The last
// failed edit stays, with its error, until the next edit of that ticket or another failure.
//
// Lifetime: a member of the ticket actions provider over its core and commands. An edit runs from
// a posted callback that holds the provider weakly; its coroutines hold the provider through the
// core's guard and end quietly once it is gone or disposed, completing the edit's future. Runs on
// the engine's event loop.

#include "base/async/future.h"
#include "shell/features/ticket_actions_provider.h"
#include "tickets/actions/ticket_board_core.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace trevix {

class TicketCommands;

class TicketEdits {
 public:
  TicketEdits(TicketBoardCore& core, TicketCommands& commands)
      : m_core(core), m_commands(commands) {}
  bool isDisposed() const { return m_core.isDisposed(); }

  bool isChangingProvider(const std::string& ticketId) const {
    return m_providerChangingTickets.contains(ticketId);
  }
  bool isApplyingTicketEdits(const std::string& ticketId) const {
    return m_core.editInFlight(ticketId).has_value();
  }
  std::optional<TicketEdit> ticketUnderEdit() const;
  QCoro::Task<void> applyTicketEdits(RivuTicket ticket);
  QCoro::Task<void> retryTicketEdits();
  // The detail prediction alone: the ticket as the backend accepted it.
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket);

  std::exception_ptr ticketEditApplyError() const { return m_ticketEditApplyError; }
  const std::optional<RivuTicket>& ticketEditApplyErrorTicket() const {
    return m_ticketEditApplyErrorTicket;
  }
  bool ticketEditApplyFailedProviderChange() const { return m_ticketEditApplyFailedProviderChange; }

 private:
  Future<void> startTicketEdits(RivuTicket edited);
  QCoro::Task<void> runTicketEdits(RivuTicket edited, Completer<void> done);
  QCoro::Task<void> performTicketEdit(RivuTicket edited,
                                      std::shared_ptr<std::optional<RivuJob>> job);
  QCoro::Task<void> recoverFromFailedEdit(RivuTicket edited, std::optional<RivuJob> job,
                                          std::exception_ptr error);
  void reconcileEditedJob(const RivuJob& job);
  void reconcileAcceptedTicket(const RivuTicket& ticket);

  TicketBoardCore& m_core;
  TicketCommands& m_commands;
  std::set<std::string> m_providerChangingTickets;
  // The working job an edit paused, kept after a failed edit so that a retry resumes it.
  std::map<std::string, RivuJob> m_jobsPausedForEdits;
  std::exception_ptr m_ticketEditApplyError;
  std::optional<RivuTicket> m_ticketEditApplyErrorTicket;
  bool m_ticketEditApplyFailedProviderChange = false;
};

}  // namespace trevix
