#pragma once

// The tickets family of the workspace gateway: one ticket read as the screens see it, the ticket
// board (events, entries of given tickets, section pages) and the ticket commands (queue or
// retry, reorder, edit details, delete) with their idempotency keys. Holds, for the current
// account, the project of every ticket it read, so that older role conversation identifiers of
// tickets map to their project.
//
// Lifetime: held by std::shared_ptr by the workspace gateway's core, which disposes it with
// itself. Streams and coroutines keep only a WeakGuard (which fails once the family is disposed)
// and the collaborators they copied; a read that outlives the family records nothing. The clock
// must outlive it. Runs on the engine's event loop.

#include "base/async/launch.h"
#include "base/async/stream.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_ticket_board.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_workspace_resolvers.h"
#include "models/rivu_ticket.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;

class RivuWorkspaceTickets : public std::enable_shared_from_this<RivuWorkspaceTickets> {
 public:
  static std::shared_ptr<RivuWorkspaceTickets> create(
      std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
      RivuProjectOrganizationResolver organizationIdForProject,
      RivuWorkspaceAccountReconciler reconcileAccount);

  // The backend lifecycle and position laid over the app's ticket.
  static RivuTicket workspaceTicket(const RivuFoundationTicket& ticket);

  QCoro::Task<std::optional<RivuTicket>> readTicket(std::string projectId, std::string ticketId);
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket);
  // A failed ticket is queued again under a retry key.
  QCoro::Task<void> queueTicket(RivuTicket ticket, bool startImmediately);
  QCoro::Task<void> deleteTicket(RivuTicket ticket);
  QCoro::Task<void> reorderTicket(RivuWorkspaceTicketMove move);
  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId);
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds);
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::optional<std::string> afterBoardOrder, std::string projectId,
      RivuTicketBoardSection section);

  // The project recorded for a ticket of the current account.
  std::optional<std::string> recordedProject(const std::string& ticketId) const;
  const std::map<std::string, std::string>& ticketProjects() const { return m_ticketProjects; }

  // Forgets every ticket's project; the core calls it when the signed-in account changes.
  void resetForAccount();
  void dispose() { m_disposed = true; }
  bool isDisposed() const { return m_disposed; }

 private:
  RivuWorkspaceTickets(std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
                       RivuProjectOrganizationResolver organizationIdForProject,
                       RivuWorkspaceAccountReconciler reconcileAccount);

  std::string reconcile() const;
  // Records the project of tickets read under `account`, while that account is signed in.
  void recordTicketProjects(const std::string& account, const std::vector<std::string>& ticketIds,
                            const std::string& projectId);
  static QCoro::Task<std::optional<Stream<RivuTicketBoardEvents>>> openBoardEvents(
      WeakGuard<RivuWorkspaceTickets> guard, std::string projectId);

  std::shared_ptr<RivuFoundationGateway> m_foundation;
  Clock& m_clock;
  RivuProjectOrganizationResolver m_organizationIdForProject;
  RivuWorkspaceAccountReconciler m_reconcileAccount;
  std::map<std::string, std::string> m_ticketProjects;
  bool m_disposed = false;
};

}  // namespace trevix
