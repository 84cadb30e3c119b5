#pragma once

// The tickets of one workspace as the ticket board keeps them, per project, with the ticket under
// edit. The feature bindings own it and dispose it with the workspace; runs on the engine's event
// loop. Tasks it hands out do not keep it alive.

#include "base/async/listenable.h"
#include "base/value_fwd.h"
#include "models/rivu_job.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// The ticket whose edits are being made or applied.
struct TicketEdit {
  std::string ticketId;
  bool changesProvider = false;
  // The last attempt to apply the edits, when it failed.
  std::exception_ptr failure{};
};

class TicketActionsProvider : public Listenable {
 public:
  virtual QCoro::Task<void> bindProject(std::string projectId) = 0;
  virtual void warmFromCache(const Value& cache, std::string projectId) = 0;

  // The jobs of the selected project's tickets.
  virtual std::vector<RivuJob> selectedProjectJobs() const = 0;
  // The same readings for the collection of any project (empty when not loaded).
  virtual std::vector<RivuJob> jobsFor(std::string projectId) const = 0;
  virtual std::vector<RivuTicket> ticketsFor(std::string projectId) const = 0;
  virtual bool hasActiveWorkFor(std::string projectId) const = 0;
  virtual std::vector<RivuTicket> tickets() const = 0;
  virtual std::vector<RivuReviewItem> reviewItems() const = 0;
  virtual std::optional<RivuTicket> ticketById(std::string ticketId) const = 0;

  virtual bool isChangingProvider(std::string ticketId) const = 0;
  virtual QCoro::Task<void> cancelActiveJob() = 0;
  virtual QCoro::Task<void> resumeActiveJob() = 0;

  virtual std::optional<TicketEdit> ticketUnderEdit() const = 0;
  virtual bool isApplyingTicketEdits(std::string ticketId) const = 0;
  virtual QCoro::Task<void> applyTicketEdits(RivuTicket ticket) = 0;
  virtual QCoro::Task<void> retryTicketEdits() = 0;

  virtual void dispose() = 0;
};

}  // namespace trevix
