/*
 * Reads, changes and orders tickets through the foundation, which wants an organization id with
 * each call, so the methods first resolve it from the project. Reads also note in m_state which
 * project each returned ticket belongs to, through recordTicketProjects. Because the gateway or
 * the account may change during a wait, reads take the account name and a weak guard before the
 * first one, and commands copy the foundation pointer and clock reference they need.
 */
#include "base/clock.h"
#include "gateway/core/rivu_idempotency_keys.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/deferred_stream_p.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"

#include <cmath>
#include <utility>

namespace trevix {

using Gateway = RivuFoundationWorkspaceGateway;

// The stored ticket is the base, but status, position and completion time come from the
// surrounding record and replace whatever the ticket itself holds. An absent completion time
// therefore clears the ticket's own.
RivuTicket Gateway::workspaceTicket(const RivuFoundationTicket& ticket) {
  RivuTicket converted = ticket.ticket;
  converted.status = ticketStatusForLifecycle(ticket.lifecycle);
  // Ranks are rounded to the nearest whole number, halves away from zero: 2.5 becomes 3. Ranks 2.1
  // and 2.4 both become 2, so position alone cannot order neighbours that close.
  converted.position = static_cast<std::int64_t>(std::llround(ticket.rank));
  converted.completedAtIso8601 = ticket.completedAtIso8601;
  return converted;
}

// The account is the one noted when the read began, not the current one. A ticket already known is
// simply assigned to the newer project.
void Gateway::recordTicketProjects(const std::string& account,
                                   const std::vector<std::string>& ticketIds,
                                   const std::string& projectId) {
  // A read that finished under another account tells nothing about this one's tickets.
  if (reconcileWorkspaceAccount() != account) return;
  for (const std::string& ticketId : ticketIds) m_state.ticketProjects[ticketId] = projectId;
}

QCoro::Task<std::optional<RivuTicket>> Gateway::readTicket(std::string projectId,
                                                           std::string ticketId) {
  const auto guard = weakGuard(this);
  // Must be taken before the first wait; taken afterwards, it would always equal the current
  // account and recordTicketProjects could not notice a change.
  const std::string account = reconcileWorkspaceAccount();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  const std::string organizationId = co_await organizationIdForProject(projectId);
  const std::optional<RivuFoundationTicket> ticket =
      co_await foundation->readTicket(organizationId, projectId, ticketId);
  if (!ticket) co_return std::nullopt;
  // Only the recording depends on the gateway and the account; the ticket is returned to the
  // caller either way.
  if (auto self = guard.lock()) self->recordTicketProjects(account, {ticketId}, projectId);
  co_return workspaceTicket(*ticket);
}

QCoro::Task<RivuTicket> Gateway::updateTicketDetails(RivuTicket ticket) {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  Clock& clock = m_clock;
  const std::string organizationId = co_await organizationIdForProject(ticket.projectId);
  // The time is read after the organization is known and goes into the key, so two edits of one
  // ticket made at different times are keyed from different inputs.
  const std::string key = RivuIdempotencyKeys::updateTicketDetails(ticket.id, clock.now());
  RivuTicket resolved = ticket.withResolvedWorkerProfile();
  co_return co_await foundation->updateTicketDetails(key, organizationId, std::move(resolved));
}

QCoro::Task<void> Gateway::queueTicket(RivuTicket ticket,
                                       std::optional<std::string> /*initialManagerMessage*/,
                                       bool startImmediately) {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  Clock& clock = m_clock;
  const std::string organizationId = co_await organizationIdForProject(ticket.projectId);
  // A failed ticket gets a retry key and any other status a queue key; the backend call below is
  // the same for both.
  const std::string key = ticket.status == RivuTicketStatus::failed
                              ? RivuIdempotencyKeys::retryTicket(ticket.id, clock.now())
                              : RivuIdempotencyKeys::queueTicket(ticket.id, clock.now());
  co_await foundation->queueTicket(key, organizationId, ticket.projectId, startImmediately,
                                   ticket.id);
}

QCoro::Task<void> Gateway::deleteTicket(RivuTicket ticket) {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  const std::string organizationId = co_await organizationIdForProject(ticket.projectId);
  // Like project deletion, this archives under a key built without the time, unlike the edits and
  // queueing above.
  co_await foundation->archiveTicket(RivuIdempotencyKeys::archiveTicket(ticket.id), organizationId,
                                     ticket.projectId, ticket.id);
}

QCoro::Task<void> Gateway::reorderTicket(std::optional<std::string> afterTicketId,
                                         std::optional<std::string> beforeTicketId,
                                         std::string projectId, std::string ticketId) {
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  Clock& clock = m_clock;
  std::string organizationId = co_await organizationIdForProject(projectId);
  // Designated initializers are evaluated in the order written, so the key is built from ticketId
  // before the last line moves it away. Keep idempotencyKey ahead of ticketId.
  RivuTicketReorder reorder{
      .afterTicketId = std::move(afterTicketId),
      .beforeTicketId = std::move(beforeTicketId),
      .idempotencyKey = RivuIdempotencyKeys::reorderTicket(ticketId, clock.now()),
      .organizationId = std::move(organizationId),
      .projectId = std::move(projectId),
      .ticketId = std::move(ticketId)};
  co_await foundation->reorderTicket(std::move(reorder));
}

Stream<RivuTicketBoardEvents> Gateway::observeTicketBoardEvents(std::string projectId) {
  internal::DeferredSource<RivuTicketBoardEvents> open =
      [guard = weakGuard(this),
       projectId]() -> QCoro::Task<std::optional<Stream<RivuTicketBoardEvents>>> {
    return openBoardEvents(guard, projectId);
  };
  return internal::deferredStream<RivuTicketBoardEvents>(std::move(open));
}

// Resolves the organization and then opens the board's events. An empty result means the gateway
// was already gone at the start.
QCoro::Task<std::optional<Stream<RivuTicketBoardEvents>>> Gateway::openBoardEvents(
    WeakGuard<Gateway> guard, std::string projectId) {
  std::shared_ptr<Gateway> self = guard.lock();
  if (!self) co_return std::nullopt;
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = self->m_foundation;
  QCoro::Task<std::string> resolving = self->organizationIdForProject(projectId);
  // The task is created while the gateway is certainly alive, then the strong reference is dropped
  // so that the wait does not hold the gateway open.
  self.reset();
  const std::string organizationId = co_await std::move(resolving);
  co_return foundation->observeTicketBoardEvents(organizationId, projectId);
}

QCoro::Task<std::vector<RivuTicketBoardEntry>> Gateway::readTicketBoardEntries(
    std::string projectId, std::vector<std::string> ticketIds) {
  const auto guard = weakGuard(this);
  const std::string account = reconcileWorkspaceAccount();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  const std::string organizationId = co_await organizationIdForProject(projectId);
  std::vector<RivuTicketBoardEntry> entries =
      co_await foundation->readTicketBoardEntries(organizationId, projectId, std::move(ticketIds));
  std::vector<std::string> read;
  // The ids are collected from the answer, not the request: asking for t1, t2 and t3 and getting
  // t1 and t3 records only those two.
  for (const RivuTicketBoardEntry& entry : entries) read.push_back(entry.ticket.id);
  if (auto self = guard.lock()) self->recordTicketProjects(account, read, projectId);
  co_return entries;
}

QCoro::Task<RivuTicketBoardWindow> Gateway::loadTicketBoardSectionPage(
    std::optional<std::string> afterBoardOrder, int /*pageLimit*/, std::string projectId,
    RivuTicketBoardSection section) {
  const auto guard = weakGuard(this);
  const std::string account = reconcileWorkspaceAccount();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_foundation;
  const std::string organizationId = co_await organizationIdForProject(projectId);
  RivuTicketBoardWindow window = co_await foundation->loadTicketBoardPage(
      std::move(afterBoardOrder), organizationId, projectId, section);
  std::vector<std::string> read;
  // Each change in the page counts, whatever it says about the ticket, so every id that appears
  // here is linked to the project.
  for (const RivuTicketBoardChange& change : window.changes) read.push_back(change.ticketId);
  if (auto self = guard.lock()) self->recordTicketProjects(account, read, projectId);
  co_return window;
}

}  // namespace trevix
