#pragma once

// What chat needs of the ticket board: a project's tickets and jobs, and the ticket whose
// provider is being changed. The shell's adapter forwards to the tickets provider; it owns
// nothing and is never disposed. Runs on the engine's event loop.

#include "models/rivu_job.h"
#include "models/rivu_ticket.h"
#include "shell/features/ticket_actions_provider.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatTicketAccess {
 public:
  virtual ~ChatTicketAccess() = default;
  virtual std::vector<RivuJob> jobsFor(std::string projectId) const = 0;
  virtual std::vector<RivuTicket> ticketsFor(std::string projectId) const = 0;
  virtual bool hasActiveWorkFor(std::string projectId) const = 0;
  virtual std::optional<RivuTicket> ticketForId(std::string ticketId) const = 0;
  virtual bool isChangingProvider(std::string ticketId) const = 0;
  virtual QCoro::Task<void> cancelActiveJob() = 0;
  virtual QCoro::Task<void> resumeActiveJob() = 0;
  // The failure of the last attempt to change this ticket's provider; null otherwise.
  virtual std::exception_ptr providerChangeErrorFor(std::string ticketId) const = 0;
  // Retries the edits of the ticket under edit; nothing for any other ticket.
  virtual QCoro::Task<void> retryProviderChange(std::string ticketId) = 0;
};

class ChatTicketAdapter final : public ChatTicketAccess {
 public:
  explicit ChatTicketAdapter(std::shared_ptr<TicketActionsProvider> tickets)
      : m_tickets(std::move(tickets)) {}

  std::vector<RivuJob> jobsFor(std::string projectId) const override;
  std::vector<RivuTicket> ticketsFor(std::string projectId) const override;
  bool hasActiveWorkFor(std::string projectId) const override;
  std::optional<RivuTicket> ticketForId(std::string ticketId) const override;
  bool isChangingProvider(std::string ticketId) const override;
  QCoro::Task<void> cancelActiveJob() override;
  QCoro::Task<void> resumeActiveJob() override;
  std::exception_ptr providerChangeErrorFor(std::string ticketId) const override;
  QCoro::Task<void> retryProviderChange(std::string ticketId) override;

 private:
  std::shared_ptr<TicketActionsProvider> m_tickets;
};

}  // namespace trevix
