/*
 * Turns the workspace's ticket actions into foundation gateway calls, resolving the organization
 * of the ticket's project before each one. Ticket and board reads also note which project a ticket
 * belongs to, in a map that serves one account at a time. These reads take the account before
 * their first wait and compare it again before noting anything, so a late answer cannot leak into
 * the next account's map. Methods copy the gateway before waiting and reach the family afterwards
 * only through a weak guard.
 */
#include "gateway/workspace/rivu_workspace_tickets.h"

#include "base/clock.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/workspace/deferred_stream_p.h"

#include <cmath>
#include <utility>

namespace trevix {

std::shared_ptr<RivuWorkspaceTickets> RivuWorkspaceTickets::create(
    std::shared_ptr<RivuFoundationGateway> foundation, Clock& clock,
    RivuProjectOrganizationResolver organizationIdForProject,
    RivuWorkspaceAccountReconciler reconcileAccount) {
  return std::shared_ptr<RivuWorkspaceTickets>(
      new RivuWorkspaceTickets(std::move(foundation), clock, std::move(organizationIdForProject),
                               std::move(reconcileAccount)));
}

RivuWorkspaceTickets::RivuWorkspaceTickets(std::shared_ptr<RivuFoundationGateway> foundation,
                                           Clock& clock,
                                           RivuProjectOrganizationResolver organizationIdForProject,
                                           RivuWorkspaceAccountReconciler reconcileAccount)
    : m_foundation(std::move(foundation)),
      m_clock(clock),
      m_organizationIdForProject(std::move(organizationIdForProject)),
      m_reconcileAccount(std::move(reconcileAccount)) {}

// Without a reconciler the account is the empty text both before and after a read, so the
// comparison in recordTicketProjects passes and the projects are noted.
std::string RivuWorkspaceTickets::reconcile() const {
  return m_reconcileAccount ? m_reconcileAccount() : std::string();
}

// The map does not say whose tickets it holds, so it has to be emptied when the account changes.
// The check in recordTicketProjects only keeps out reads that finish late.
void RivuWorkspaceTickets::resetForAccount() {
  m_ticketProjects.clear();
}

// No value means only that no read has noted the ticket since the last reset, not that the ticket
// does not exist.
std::optional<std::string> RivuWorkspaceTickets::recordedProject(
    const std::string& ticketId) const {
  const auto it = m_ticketProjects.find(ticketId);
  if (it == m_ticketProjects.end()) return std::nullopt;
  return it->second;
}

// The status is derived from the lifecycle and replaces the one carried by the inner ticket, as do
// the completion time and the position.
RivuTicket RivuWorkspaceTickets::workspaceTicket(const RivuFoundationTicket& ticket) {
  RivuTicket converted = ticket.ticket;
  converted.status = ticketStatusForLifecycle(ticket.lifecycle);
  // Rounds to the nearest whole number, halves away from zero: 2.4 gives 2 and 2.5 gives 3. Ranks
  // 1.2 and 1.4 both become 1, so the position alone cannot tell close neighbours apart.
  converted.position = static_cast<std::int64_t>(std::llround(ticket.rank));
  converted.completedAtIso8601 = ticket.completedAtIso8601;
  return converted;
}

void RivuWorkspaceTickets::recordTicketProjects(const std::string& account,
                                                const std::vector<std::string>& ticketIds,
                                                const std::string& projectId) {
  // A read that finished under another account tells nothing about this one's tickets.
  if (reconcile() != account) return;
  // The latest read wins: a ticket noted under "p1" and then read in "p2" is remembered under
  // "p2".
  for (const std::string& ticketId : ticketIds) m_ticketProjects[ticketId] = projectId;
}

QCoro::Task<std::optional<RivuTicket>> RivuWorkspaceTickets::readTicket(std::string projectId,
                                                                        std::string ticketId) {
  const auto guard = weakGuard(this);
  // Taken before the first wait, so it names the account the read was started for and not the one
  // signed in when the answer arrives.
  const std::string account = reconcile();
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  QCoro::Task<std::string> resolving = m_organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  QCoro::Task<std::optional<RivuFoundationTicket>> reading =
      foundation->readTicket(organizationId, projectId, ticketId);
  const std::optional<RivuFoundationTicket> ticket = co_await std::move(reading);
  // A missing ticket notes nothing, and a project noted for it earlier stays in the map.
  if (!ticket) co_return std::nullopt;
  // If the family went away during the read, only the note is skipped; the caller still gets the
  // ticket.
  if (auto self = guard.lock()) self->recordTicketProjects(account, {ticketId}, projectId);
  co_return workspaceTicket(*ticket);
}

// Sends a copy with its worker profile resolved and returns the gateway's ticket as it stands,
// without the conversion that readTicket applies.
QCoro::Task<RivuTicket> RivuWorkspaceTickets::updateTicketDetails(RivuTicket ticket) {
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  // Refers to the clock itself and not to the member, so it stays usable after the wait even if
  // the family is gone; the clock has to outlive the call.
  Clock& clock = m_clock;
  QCoro::Task<std::string> resolving = m_organizationIdForProject(ticket.projectId);
  const std::string organizationId = co_await std::move(resolving);
  // The key takes the current time as well as the ticket id, so that a later edit of the same
  // ticket is not mistaken for a repeat of this one.
  const std::string key = RivuIdempotencyKeys::updateTicketDetails(ticket.id, clock.now());
  RivuTicket resolved = ticket.withResolvedWorkerProfile();
  QCoro::Task<RivuTicket> updating =
      foundation->updateTicketDetails(key, organizationId, std::move(resolved));
  co_return co_await std::move(updating);
}

QCoro::Task<void> RivuWorkspaceTickets::queueTicket(RivuTicket ticket, bool startImmediately) {
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  Clock& clock = m_clock;
  QCoro::Task<std::string> resolving = m_organizationIdForProject(ticket.projectId);
  const std::string organizationId = co_await std::move(resolving);
  // The status in the ticket passed in picks the key: a failed ticket gets a retry key, and other
  // statuses get a queue key. The request is otherwise the same, so a caller holding an outdated
  // status gets the key for that status.
  const std::string key = ticket.status == RivuTicketStatus::failed
                              ? RivuIdempotencyKeys::retryTicket(ticket.id, clock.now())
                              : RivuIdempotencyKeys::queueTicket(ticket.id, clock.now());
  RivuTicketQueueRequest request{.idempotencyKey = key,
                                 .organizationId = organizationId,
                                 .projectId = ticket.projectId,
                                 .ticketId = ticket.id,
                                 .startImmediately = startImmediately};
  // The resulting run transition is dropped; callers learn only whether queueing succeeded.
  QCoro::Task<RivuTicketRunTransition> queueing = foundation->queueTicket(std::move(request));
  co_await std::move(queueing);
}

// Deleting archives the ticket at the gateway. The project noted for it is left in the map until
// the next reset.
QCoro::Task<void> RivuWorkspaceTickets::deleteTicket(RivuTicket ticket) {
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  QCoro::Task<std::string> resolving = m_organizationIdForProject(ticket.projectId);
  const std::string organizationId = co_await std::move(resolving);
  // Built from the ticket id alone, unlike the keys that include the time, so deleting the same
  // ticket twice uses the same key.
  RivuTicketArchiveRequest request{.idempotencyKey = RivuIdempotencyKeys::archiveTicket(ticket.id),
                                   .organizationId = organizationId,
                                   .projectId = ticket.projectId,
                                   .ticketId = ticket.id};
  QCoro::Task<void> archiving = foundation->archiveTicket(std::move(request));
  co_await std::move(archiving);
}

QCoro::Task<void> RivuWorkspaceTickets::reorderTicket(RivuWorkspaceTicketMove move) {
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  Clock& clock = m_clock;
  QCoro::Task<std::string> resolving = m_organizationIdForProject(move.projectId);
  std::string organizationId = co_await std::move(resolving);
  // Braced initializers run from top to bottom, so the key reads the ticket id before the last
  // line moves it away. Moving the ticket id above the key would build the key from a moved-from
  // text.
  RivuTicketReorder reorder{
      .afterTicketId = std::move(move.afterTicketId),
      .beforeTicketId = std::move(move.beforeTicketId),
      .idempotencyKey = RivuIdempotencyKeys::reorderTicket(move.ticketId, clock.now()),
      .organizationId = std::move(organizationId),
      .projectId = std::move(move.projectId),
      .ticketId = std::move(move.ticketId)};
  QCoro::Task<void> reordering = foundation->reorderTicket(std::move(reorder));
  co_await std::move(reordering);
}

// The opener captures only a weak guard and the project id, so an unopened stream does not keep
// the family alive.
Stream<RivuTicketBoardEvents> RivuWorkspaceTickets::observeTicketBoardEvents(
    std::string projectId) {
  internal::DeferredSource<RivuTicketBoardEvents> open =
      [guard = weakGuard(this),
       projectId]() -> QCoro::Task<std::optional<Stream<RivuTicketBoardEvents>>> {
    return openBoardEvents(guard, projectId);
  };
  return internal::deferredStream<RivuTicketBoardEvents>(std::move(open));
}

QCoro::Task<std::optional<Stream<RivuTicketBoardEvents>>> RivuWorkspaceTickets::openBoardEvents(
    WeakGuard<RivuWorkspaceTickets> guard, std::string projectId) {
  std::shared_ptr<RivuFoundationGateway> foundation;
  // Declared outside the block so that it can be awaited after the block has released the family.
  // Awaiting inside would keep the family alive for as long as the lookup takes.
  QCoro::Task<std::string> resolving;
  {
    std::shared_ptr<RivuWorkspaceTickets> self = guard.lock();
    if (!self) co_return std::nullopt;
    foundation = self->m_foundation;
    resolving = self->m_organizationIdForProject(projectId);
  }
  const std::string organizationId = co_await std::move(resolving);
  // The events pass through unchanged and note no projects; only the reads do that.
  co_return foundation->observeTicketBoardEvents(organizationId, projectId);
}

QCoro::Task<std::vector<RivuTicketBoardEntry>> RivuWorkspaceTickets::readTicketBoardEntries(
    std::string projectId, std::vector<std::string> ticketIds) {
  const auto guard = weakGuard(this);
  const std::string account = reconcile();
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  QCoro::Task<std::string> resolving = m_organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  QCoro::Task<std::vector<RivuTicketBoardEntry>> reading =
      foundation->readTicketBoardEntries(organizationId, projectId, std::move(ticketIds));
  std::vector<RivuTicketBoardEntry> entries = co_await std::move(reading);
  // Collected from the answer and not from the request: asking for t1, t2 and t3 and getting t1
  // and t3 notes just those two.
  std::vector<std::string> read;
  for (const RivuTicketBoardEntry& entry : entries) read.push_back(entry.ticket.id);
  if (auto self = guard.lock()) self->recordTicketProjects(account, read, projectId);
  co_return entries;
}

// The position to continue after and the section go to the gateway as given, and the window comes
// back unchanged. This method adds only the organization and the noting of projects.
QCoro::Task<RivuTicketBoardWindow> RivuWorkspaceTickets::loadTicketBoardSectionPage(
    std::optional<std::string> afterBoardOrder, std::string projectId,
    RivuTicketBoardSection section) {
  const auto guard = weakGuard(this);
  const std::string account = reconcile();
  std::shared_ptr<RivuFoundationGateway> foundation = m_foundation;
  QCoro::Task<std::string> resolving = m_organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  QCoro::Task<RivuTicketBoardWindow> loading = foundation->loadTicketBoardPage(
      std::move(afterBoardOrder), organizationId, projectId, section);
  RivuTicketBoardWindow window = co_await std::move(loading);
  std::vector<std::string> read;
  // The ticket ids of all changes in the window are noted under the requested project, whatever
  // the change says about the ticket.
  for (const RivuTicketBoardChange& change : window.changes) read.push_back(change.ticketId);
  if (auto self = guard.lock()) self->recordTicketProjects(account, read, projectId);
  co_return window;
}

}  // namespace trevix
