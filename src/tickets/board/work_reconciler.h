#pragma once

#include "models/rivu_job.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"

#include <map>
#include <string>
#include <vector>

namespace trevix {

// The single row that represents each ticket of a project on the board, by group.
struct WorkReconciliation {
  std::vector<RivuJob> activeJobs;
  std::vector<RivuTicket> cancelledTickets;
  std::vector<RivuReviewItem> completedItems;
  std::vector<RivuTicket> plannedTickets;
  std::vector<RivuJob> queuedJobs;
};

// Places every ticket of a project by its job (from the jobs stream) and its terminal record
// (from the board projection), which arrive out of step. Pure; times compare as instants.
struct WorkReconciler {
  static WorkReconciliation reconcile(
      const std::map<std::string, std::string>& boardOrderByTicketId,
      const std::vector<RivuJob>& jobs, const std::string& projectId,
      const std::vector<RivuReviewItem>& terminalRecords, const std::vector<RivuTicket>& tickets);
};

struct ActiveWorkUtils {
  // False for jobs that have finished or not begun: idle, merged, deployed, cancelled, failed,
  // complete.
  static bool isVisibleInPipeline(const RivuJob& job);
};

}  // namespace trevix
