#pragma once

#include "tickets/board/ticket_collection_state.h"

#include <string>
#include <vector>

namespace trevix {

// What each ticket command shows at once, and when the backend's confirmed state has caught up.
// Pure: the provider decides which predictions are superseded and runs the commits.
struct TicketCommandPredictions {
  // The first job of the id replaced (or the job appended), then in queue order.
  static std::vector<RivuJob> replaceJob(std::vector<RivuJob> jobs, const RivuJob& job);
  static std::vector<RivuTicket> replaceTicket(std::vector<RivuTicket> tickets,
                                               const RivuTicket& ticket);

  // A queued ticket: the backend's ticket is past planned and draft and has a job.
  static bool isQueueConfirmed(const TicketCollectionState& state, const std::string& ticketId);

  static TicketCollectionState applyQueueRemoval(const TicketCollectionState& state,
                                                 const RivuJob& job, const RivuTicket& ticket);
  static bool isQueueRemovalConfirmed(const TicketCollectionState& state,
                                      const std::string& ticketId);

  static TicketCollectionState applyDeletion(const TicketCollectionState& state,
                                             const std::string& ticketId);
  static bool isDeletionConfirmed(const TicketCollectionState& state, const std::string& ticketId);

  // `now` is UTC ISO-8601 text taken when the command started.
  static RivuJob pausedJob(const RivuJob& job, const std::string& now);
  static TicketCollectionState applyPause(const TicketCollectionState& state,
                                          const RivuJob& pausedJob);
  static bool isPauseConfirmed(const TicketCollectionState& state, const RivuJob& job);

  static RivuJob resumedJob(const RivuJob& job);
  static TicketCollectionState applyResume(const TicketCollectionState& state,
                                           const RivuJob& resumedJob);
  // `job` as it was when the resume was asked.
  static bool isResumeConfirmed(const TicketCollectionState& state, const RivuJob& job);

  static RivuJob cancelledJob(const RivuJob& job);
  static TicketCollectionState applyCancel(const TicketCollectionState& state,
                                           const RivuJob& cancelledJob);
  static bool isCancelConfirmed(const TicketCollectionState& state, const std::string& jobId);
};

}  // namespace trevix
