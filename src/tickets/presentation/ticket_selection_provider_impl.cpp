/*
 * Decides which ticket is shown from two sources: one opened explicitly, or else the one named by
 * the selected conversation's id. Changes in the tickets or conversations run synchronize, which
 * drops a selection that no longer fits and notifies listeners. An opened ticket and the exited
 * flag exclude each other: select clears the flag, exit clears the ticket.
 */
#include "tickets/presentation/ticket_selection_provider_impl.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <set>

namespace trevix {

std::shared_ptr<TicketSelectionProviderImpl> TicketSelectionProviderImpl::create(
    std::shared_ptr<TicketConversationAccess> conversations,
    std::shared_ptr<TicketActionsProviderImpl> tickets) {
  std::shared_ptr<TicketSelectionProviderImpl> provider(
      new TicketSelectionProviderImpl(std::move(conversations), std::move(tickets)));
  // Subscribing needs weak_from_this, which is empty until a shared_ptr owns the object, so it
  // can't happen in the constructor.
  provider->start();
  return provider;
}

// The project id is read through the member because the parameter has already been moved from;
// m_conversations must stay declared before m_projectId.
TicketSelectionProviderImpl::TicketSelectionProviderImpl(
    std::shared_ptr<TicketConversationAccess> conversations,
    std::shared_ptr<TicketActionsProviderImpl> tickets)
    : m_conversations(std::move(conversations)),
      m_tickets(std::move(tickets)),
      m_projectId(m_conversations->selectedProjectId()) {}

TicketSelectionProviderImpl::~TicketSelectionProviderImpl() {
  dispose();
}

void TicketSelectionProviderImpl::start() {
  const std::weak_ptr<TicketSelectionProviderImpl> weak = weak_from_this();
  // With a strong reference, a stored listener would keep the provider alive, and the destructor
  // that unsubscribes it would not run.
  const auto changed = [weak] {
    if (auto self = weak.lock()) self->synchronize();
  };
  m_ticketsListener = m_tickets->addListener(changed);
  m_conversationsListener = m_conversations->changes().addListener(changed);
}

void TicketSelectionProviderImpl::synchronize() {
  if (m_disposed) return;
  if (const std::string projectId = m_conversations->selectedProjectId();
      projectId != m_projectId) {
    m_projectId = projectId;
    m_selectedTicket.reset();
    m_showsWork = false;
    m_exited = false;
  }
  if (m_selectedTicket) {
    const std::vector<RivuTicket> tickets = m_tickets->state().tickets();
    if (std::none_of(tickets.begin(), tickets.end(),
                     [&](const RivuTicket& t) { return t.id == m_selectedTicket->id; })) {
      m_selectedTicket.reset();
      m_showsWork = false;
    }
  }
  notifyListeners();
}

std::optional<RivuTicket> TicketSelectionProviderImpl::ticketOfConversation(
    const std::string& conversationId) const {
  const TicketCollectionState state = m_tickets->state();
  const auto find = [&state](
                        const std::string& id,
                        const std::optional<std::string>& projectId) -> std::optional<RivuTicket> {
    for (const RivuTicket& ticket : state.tickets()) {
      if (ticket.id == id && (!projectId || ticket.projectId == *projectId)) return ticket;
    }
    return std::nullopt;
  };
  // For "ticket::p1::t7" the parts are ticket, p1 and t7; t7 is looked up only if p1 is the
  // selected project.
  if (conversationId.starts_with("ticket::")) {
    const std::vector<std::string> parts = text::split(conversationId, "::");
    if (parts.size() != 3 || parts[1] != m_conversations->selectedProjectId()) return std::nullopt;
    return find(parts[2], parts[1]);
  }
  if (conversationId.starts_with("ticket-")) {
    std::string id = conversationId.substr(7);
    // Strips at most one role suffix: "ticket-t7-worker" is first cut to "t7-worker", then to
    // "t7". This form names no project, so the lookup matches the id alone.
    for (std::string_view suffix : {"-manager", "-worker", "-reviewer", "-publisher"}) {
      if (id.ends_with(suffix)) {
        id.resize(id.size() - suffix.size());
        break;
      }
    }
    return find(id, std::nullopt);
  }
  return std::nullopt;
}

std::optional<RivuTicket> TicketSelectionProviderImpl::visibleTicket() const {
  if (m_selectedTicket) return m_selectedTicket;
  if (m_exited) return std::nullopt;
  return ticketOfConversation(m_conversations->selectedConversationId());
}

std::optional<RivuTicket> TicketSelectionProviderImpl::inspectedTicket() const {
  if (m_selectedTicket) return m_selectedTicket;
  return ticketOfConversation(m_conversations->selectedConversationId());
}

std::vector<ActiveTicketCandidate> TicketSelectionProviderImpl::candidates() const {
  const TicketCollectionState state = m_tickets->state();
  std::vector<ActiveTicketCandidate> candidates;
  std::set<std::string> seen;
  for (const RivuJob& job : state.activeWorkJobs()) {
    // Jobs j1 of t1, j2 of t2 and j3 of t1 give (t1, j1) and (t2, j2); a job whose ticket is not
    // listed gives nothing.
    if (seen.contains(job.ticketId)) continue;
    for (const RivuTicket& ticket : state.tickets()) {
      if (ticket.id != job.ticketId) continue;
      seen.insert(ticket.id);
      candidates.push_back({ticket, job});
      break;
    }
  }
  return candidates;
}

QCoro::Task<void> TicketSelectionProviderImpl::select(RivuTicket ticket, bool work) {
  m_showsWork = work;
  m_selectedTicket = ticket;
  m_exited = false;
  notifyListeners();
  // State is already updated and announced, so views switch before the wait. The local copy keeps
  // the actions provider alive across it; this may be gone by then, so no member is touched
  // afterwards.
  const std::shared_ptr<TicketActionsProviderImpl> tickets = m_tickets;
  co_await tickets->selectTicketRole(std::move(ticket));
}

QCoro::Task<void> TicketSelectionProviderImpl::selectActive(ActiveTicketCandidate candidate) {
  // Matches by ticket id and passes on the current copy, not the caller's older one; a ticket that
  // has no active work by now is ignored.
  for (const ActiveTicketCandidate& current : candidates()) {
    if (current.ticket.id != candidate.ticket.id) continue;
    co_await select(current.ticket, true);
    co_return;
  }
}

void TicketSelectionProviderImpl::showConversationPresentation() {
  m_showsWork = false;
  notifyListeners();
}

void TicketSelectionProviderImpl::clear() {
  m_showsWork = false;
  m_selectedTicket.reset();
  m_exited = false;
  notifyListeners();
}

QCoro::Task<void> TicketSelectionProviderImpl::exit() {
  m_showsWork = false;
  m_selectedTicket.reset();
  // Hides the conversation's ticket at once, while the main conversation is still opening; the
  // flag holds until select, clear or a project change.
  m_exited = true;
  notifyListeners();
  const std::shared_ptr<TicketConversationAccess> conversations = m_conversations;
  co_await conversations->openMainConversation();
}

void TicketSelectionProviderImpl::dispose() {
  // The destructor calls this again after an explicit dispose, and the listeners must be removed
  // only once.
  if (m_disposed) return;
  m_disposed = true;
  m_tickets->removeListener(m_ticketsListener);
  m_conversations->changes().removeListener(m_conversationsListener);
  Listenable::dispose();
}

}  // namespace trevix
