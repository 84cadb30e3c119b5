/*
 * Serves the ticket board from two sources: live reads, streams and commands go to the workspace
 * gateway, and saved boards go to the client cache. Gateway calls are handed on with their
 * arguments moved, and the gateway's own task or stream is returned. The cache may be absent, in
 * which case reads find nothing and writes finish without effect. Proposal actions come through a
 * small adapter that repeats the outbox's change notifications to its own listeners.
 */
#include "tickets/actions/workspace_ticket_board_gateway.h"

#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_proposal_action_outbox.h"

namespace trevix {

namespace {

// The outbox's actions, with its change notifications passed on.
class OutboxProposalActions final : public TicketProposalActions {
 public:
  explicit OutboxProposalActions(std::shared_ptr<RivuProposalActionOutbox> outbox)
      : m_outbox(std::move(outbox)) {
    // The callback holds a bare pointer to this adapter, so it must not outlive it; the destructor
    // removes it.
    m_listener = m_outbox->addListener([this] { notifyListeners(); });
  }
  // The shared pointer keeps the outbox alive until this has run, so the listener id is still
  // valid for it.
  ~OutboxProposalActions() override { m_outbox->removeListener(m_listener); }

  std::vector<RivuProposalAction> actions() const override { return m_outbox->actions(); }
  bool isAcknowledged(const RivuProposalAction& action) const override {
    return m_outbox->isAcknowledged(action);
  }
  bool isCurrent() const override { return m_outbox->isCurrent(); }

 private:
  std::shared_ptr<RivuProposalActionOutbox> m_outbox;
  Listenable::ListenerId m_listener = 0;
};

}  // namespace

// The gateway is used without a check and must not be null; a null cache is allowed.
WorkspaceTicketBoardGateway::WorkspaceTicketBoardGateway(std::shared_ptr<RivuGateway> gateway,
                                                         std::shared_ptr<RivuClientCache> cache)
    : m_gateway(std::move(gateway)), m_cache(std::move(cache)) {}

Stream<RivuTicketBoardEvents> WorkspaceTicketBoardGateway::observeTicketBoardEvents(
    std::string projectId) {
  return m_gateway->observeTicketBoardEvents(std::move(projectId));
}

QCoro::Task<std::vector<RivuTicketBoardEntry>> WorkspaceTicketBoardGateway::readTicketBoardEntries(
    std::string projectId, std::vector<std::string> ticketIds) {
  return m_gateway->readTicketBoardEntries(std::move(projectId), std::move(ticketIds));
}

// The page size is fixed here, so callers choose only the section and the board order to continue
// after. The gateway takes these arguments in a different order.
QCoro::Task<RivuTicketBoardWindow> WorkspaceTicketBoardGateway::loadTicketBoardSectionPage(
    std::string projectId, RivuTicketBoardSection section,
    std::optional<std::string> afterBoardOrder) {
  return m_gateway->loadTicketBoardSectionPage(std::move(afterBoardOrder), kPageSize,
                                               std::move(projectId), section);
}

Stream<std::vector<RivuJob>> WorkspaceTicketBoardGateway::observeJobs(std::string projectId) {
  return m_gateway->observeJobs(std::move(projectId));
}

QCoro::Task<std::optional<RivuTicket>> WorkspaceTicketBoardGateway::readTicket(
    std::string projectId, std::string ticketId) {
  return m_gateway->readTicket(std::move(projectId), std::move(ticketId));
}

// Like the other gateway calls, this is a plain function and not a coroutine: the gateway is
// called at once and its task goes straight to the caller, with no frame here that refers to this
// object.
QCoro::Task<RivuTicket> WorkspaceTicketBoardGateway::updateTicketDetails(RivuTicket ticket) {
  return m_gateway->updateTicketDetails(std::move(ticket));
}

QCoro::Task<RivuJob> WorkspaceTicketBoardGateway::readWorkspaceJob(RivuJob job) {
  return m_gateway->readWorkspaceJob(std::move(job));
}

// The gateway's optional second argument is left empty; callers here decide only whether the run
// starts at once.
QCoro::Task<void> WorkspaceTicketBoardGateway::queueTicket(RivuTicket ticket,
                                                           bool startImmediately) {
  return m_gateway->queueTicket(std::move(ticket), std::nullopt, startImmediately);
}

QCoro::Task<void> WorkspaceTicketBoardGateway::removeQueuedTicket(RivuJob job) {
  return m_gateway->removeQueuedTicket(std::move(job));
}

QCoro::Task<void> WorkspaceTicketBoardGateway::deleteTicket(RivuTicket ticket) {
  return m_gateway->deleteTicket(std::move(ticket));
}

QCoro::Task<void> WorkspaceTicketBoardGateway::controlWorkspaceRun(RivuRunControlAction action,
                                                                   RivuJob job) {
  return m_gateway->controlWorkspaceRun(action, std::move(job));
}

QCoro::Task<void> WorkspaceTicketBoardGateway::cancelJob(RivuJob job) {
  return m_gateway->cancelJob(std::move(job));
}

QCoro::Task<void> WorkspaceTicketBoardGateway::authorizeWorkspaceTicketMerge(RivuJob job,
                                                                             RivuTicket ticket) {
  return m_gateway->authorizeWorkspaceTicketMerge(std::move(job), std::move(ticket));
}

QCoro::Task<void> WorkspaceTicketBoardGateway::reorderTicket(RivuWorkspaceTicketMove move) {
  return m_gateway->reorderTicket(std::move(move));
}

// Each call makes a new adapter with its own listener on the outbox. Notifications end when the
// last reference to the adapter goes, so a caller has to hold it for as long as it wants them.
std::shared_ptr<TicketProposalActions> WorkspaceTicketBoardGateway::proposalActions() {
  return std::make_shared<OutboxProposalActions>(m_gateway->proposalActions());
}

// Without a cache the answer is the same empty value as for a board that is not there, so callers
// need no separate case. The read is synchronous, unlike the writes below.
std::optional<Value> WorkspaceTicketBoardGateway::readTicketBoardAvailable(
    const std::string& accountId, const std::string& projectId) {
  if (!m_cache) return std::nullopt;
  return m_cache->readTicketBoardAvailable(accountId, projectId);
}

// The ids and the board are taken by value so that they live in the coroutine frame while the
// write is suspended.
QCoro::Task<void> WorkspaceTicketBoardGateway::saveTicketBoard(std::string accountId,
                                                               std::string projectId, Value board) {
  if (!m_cache) co_return;
  // The local copy keeps the cache alive across the wait even if this gateway is destroyed
  // meanwhile; nothing after this line uses a member.
  const std::shared_ptr<RivuClientCache> cache = m_cache;
  co_await cache->saveTicketBoard(std::move(accountId), std::move(projectId), std::move(board));
}

QCoro::Task<void> WorkspaceTicketBoardGateway::mergeIntoCache(Value keys, std::string projectId) {
  if (!m_cache) co_return;
  // Held locally for the same reason as in saveTicketBoard(): the merge may finish after this
  // object is gone.
  const std::shared_ptr<RivuClientCache> cache = m_cache;
  co_await cache->merge(std::move(keys), std::move(projectId));
}

}  // namespace trevix
