#pragma once

#include "tickets/board/ticket_board_snapshot.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class TicketListProviderImpl;

// Everything the board views receive, built once per change of the list provider.
struct TicketListView {
  std::shared_ptr<const TicketBoardSnapshot> snapshot;
  std::optional<std::vector<std::string>> plannedOrder;
  std::optional<std::vector<std::string>> queuedOrder;
  std::optional<std::string> pendingDeleteTicketId;
  std::set<std::string> busyActionIds;
  // Absent while the provider never created them.
  std::optional<std::set<std::string>> selectedTerminalRecordIds;
  std::optional<std::set<std::string>> queueAllPlannedActionIds;
  std::exception_ptr queueAllPlannedError;
  std::exception_ptr deleteAllCompletedError;
  std::exception_ptr ticketActionError;
  std::optional<std::string> ticketActionErrorLabel;
  // Only when the failed edit's ticket belongs to the snapshot's project.
  std::exception_ptr ticketEditApplyError;
  bool ticketEditApplyFailedProviderChange = false;

  // The planned tickets and queued jobs in the order shown, with the revisions the views compare
  // to decide whether a list must be rebuilt.
  std::vector<RivuTicket> plannedTickets;
  std::size_t plannedTicketsRevision = 0;
  std::vector<RivuJob> queuedJobs;
  std::size_t queuedJobsRevision = 0;

  // The provider whose operations the views call (the callbacks).
  std::weak_ptr<TicketListProviderImpl> provider;
};

}  // namespace trevix
