#pragma once

#include "models/rivu_job.h"
#include "models/rivu_project.h"
#include "models/rivu_ticket.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

// What the Work tab has to show, as one text: the shell compares it with the text last seen.
struct TicketActivity {
  // Compact JSON of {"tickets": planned and cancelled tickets by id, "executionMode": the
  // project's mode or null, "jobs": the jobs by id}; ids ordered by UTF-16 code units.
  static std::string signature(const std::vector<RivuJob>& jobs,
                               const std::optional<RivuProject>& project,
                               const std::vector<RivuTicket>& tickets);
};

}  // namespace trevix
