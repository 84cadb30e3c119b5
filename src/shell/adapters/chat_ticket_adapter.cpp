/*
 * Forwards chat's ticket and job calls to the tickets provider. The provider reports at most one
 * ticket under edit, so the two methods about provider changes first compare its id with the one
 * asked for.
 */
#include "shell/adapters/chat_ticket_adapter.h"

namespace trevix {

std::vector<RivuJob> ChatTicketAdapter::jobsFor(std::string projectId) const {
  return m_tickets->jobsFor(std::move(projectId));
}

std::vector<RivuTicket> ChatTicketAdapter::ticketsFor(std::string projectId) const {
  return m_tickets->ticketsFor(std::move(projectId));
}

bool ChatTicketAdapter::hasActiveWorkFor(std::string projectId) const {
  return m_tickets->hasActiveWorkFor(std::move(projectId));
}

std::optional<RivuTicket> ChatTicketAdapter::ticketForId(std::string ticketId) const {
  return m_tickets->ticketById(std::move(ticketId));
}

bool ChatTicketAdapter::isChangingProvider(std::string ticketId) const {
  return m_tickets->isChangingProvider(std::move(ticketId));
}

QCoro::Task<void> ChatTicketAdapter::cancelActiveJob() {
  return m_tickets->cancelActiveJob();
}

QCoro::Task<void> ChatTicketAdapter::resumeActiveJob() {
  return m_tickets->resumeActiveJob();
}

std::exception_ptr ChatTicketAdapter::providerChangeErrorFor(std::string ticketId) const {
  const std::optional<TicketEdit> edit = m_tickets->ticketUnderEdit();
  // An edit that leaves the provider alone yields null here, even if it carries a failure.
  if (!edit || edit->ticketId != ticketId || !edit->changesProvider) return nullptr;
  return edit->failure;
}

QCoro::Task<void> ChatTicketAdapter::retryProviderChange(std::string ticketId) {
  const std::optional<TicketEdit> edit = m_tickets->ticketUnderEdit();
  // The retry below takes no id, so without this check it would retry another ticket's edits.
  if (!edit || edit->ticketId != ticketId) co_return;
  // Keeps the provider alive through the wait if the adapter goes.
  const std::shared_ptr<TicketActionsProvider> tickets = m_tickets;
  co_await tickets->retryTicketEdits();
}

}  // namespace trevix
