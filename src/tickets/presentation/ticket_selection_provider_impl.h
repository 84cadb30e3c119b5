#pragma once

// Which ticket the workspace shows beside the chat, and whether its work or its conversation:
// the ticket opened from the board or the active-ticket picker, else the ticket whose
// conversation the chat shows.
//
// Lifetime: made per account by the feature bindings through create() and held by
// std::shared_ptr; it listens to the ticket actions provider and the chat's changes until
// dispose (or destruction). Its tasks hold the actions provider and the conversation access, not
// itself. Runs on the engine's event loop.

#include "shell/adapters/conversation_adapters.h"
#include "shell/features/ticket_selection_provider.h"
#include "tickets/actions/ticket_actions_provider_impl.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// A ticket with active work and the job that makes it active.
struct ActiveTicketCandidate {
  RivuTicket ticket;
  RivuJob job;
};

class TicketSelectionProviderImpl final
    : public TicketSelectionProvider,
      public std::enable_shared_from_this<TicketSelectionProviderImpl> {
 public:
  static std::shared_ptr<TicketSelectionProviderImpl> create(
      std::shared_ptr<TicketConversationAccess> conversations,
      std::shared_ptr<TicketActionsProviderImpl> tickets);
  ~TicketSelectionProviderImpl() override;

  // The opened ticket; else, unless the user left the ticket view, the conversation's ticket.
  std::optional<RivuTicket> visibleTicket() const;
  // The opened ticket, else the conversation's ticket, even after leaving the ticket view.
  std::optional<RivuTicket> inspectedTicket() const;
  // One per ticket with active work, with its first active job, in the order of the jobs.
  std::vector<ActiveTicketCandidate> candidates() const;
  bool showsWork() const { return m_showsWork; }

  QCoro::Task<void> select(RivuTicket ticket, bool work = false);
  QCoro::Task<void> selectActive(ActiveTicketCandidate candidate);
  void showConversationPresentation();
  void clear() override;
  // Leaves the ticket view and opens the project's Main Chat.
  QCoro::Task<void> exit();
  void dispose() override;
  bool isDisposed() const { return m_disposed; }

  // The ticket a conversation id names in the current state, if any.
  std::optional<RivuTicket> ticketOfConversation(const std::string& conversationId) const;

 private:
  TicketSelectionProviderImpl(std::shared_ptr<TicketConversationAccess> conversations,
                              std::shared_ptr<TicketActionsProviderImpl> tickets);
  void start();
  void synchronize();

  std::shared_ptr<TicketConversationAccess> m_conversations;
  std::shared_ptr<TicketActionsProviderImpl> m_tickets;
  std::optional<RivuTicket> m_selectedTicket;
  bool m_exited = false;
  bool m_showsWork = false;
  std::string m_projectId;
  bool m_disposed = false;
  Listenable::ListenerId m_ticketsListener = 0;
  Listenable::ListenerId m_conversationsListener = 0;
};

}  // namespace trevix
