#pragma once

// The ticket board's gateway over the application's workspace gateway and client cache.
//
// Lifetime: held by the ticket actions provider; it shares the workspace gateway and the cache
// with the rest of the engine and owns nothing else. The proposal actions it hands out listen to
// the account's outbox until they are destroyed. Runs on the engine's event loop.

#include "tickets/actions/ticket_board_gateway.h"

#include <memory>

namespace trevix {

class RivuClientCache;
class RivuGateway;

class WorkspaceTicketBoardGateway final : public TicketBoardGateway {
 public:
  // Without a cache nothing is read or written there.
  WorkspaceTicketBoardGateway(std::shared_ptr<RivuGateway> gateway,
                              std::shared_ptr<RivuClientCache> cache);

  Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) override;
  QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) override;
  QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::string projectId, RivuTicketBoardSection section,
      std::optional<std::string> afterBoardOrder) override;
  Stream<std::vector<RivuJob>> observeJobs(std::string projectId) override;
  QCoro::Task<std::optional<RivuTicket>> readTicket(std::string projectId,
                                                    std::string ticketId) override;
  QCoro::Task<RivuTicket> updateTicketDetails(RivuTicket ticket) override;
  QCoro::Task<RivuJob> readWorkspaceJob(RivuJob job) override;
  QCoro::Task<void> queueTicket(RivuTicket ticket, bool startImmediately) override;
  QCoro::Task<void> removeQueuedTicket(RivuJob job) override;
  QCoro::Task<void> deleteTicket(RivuTicket ticket) override;
  QCoro::Task<void> controlWorkspaceRun(RivuRunControlAction action, RivuJob job) override;
  QCoro::Task<void> cancelJob(RivuJob job) override;
  QCoro::Task<void> authorizeWorkspaceTicketMerge(RivuJob job, RivuTicket ticket) override;
  QCoro::Task<void> reorderTicket(RivuWorkspaceTicketMove move) override;
  std::shared_ptr<TicketProposalActions> proposalActions() override;
  std::optional<Value> readTicketBoardAvailable(const std::string& accountId,
                                                const std::string& projectId) override;
  QCoro::Task<void> saveTicketBoard(std::string accountId, std::string projectId,
                                    Value board) override;
  QCoro::Task<void> mergeIntoCache(Value keys, std::string projectId) override;

 private:
  std::shared_ptr<RivuGateway> m_gateway;
  std::shared_ptr<RivuClientCache> m_cache;
};

}  // namespace trevix
