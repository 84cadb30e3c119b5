#pragma once

#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/foundation/rivu_foundation_ticket.h"
#include "models/rivu_repository.h"
#include "models/rivu_run.h"

namespace trevix {

// One claimable ticket run with its project, repository and ticket, whose current run it is.
// Built by the run catalog and, at claim time, by the scheduler from fresh reads; the executor
// keeps it for the whole run.
struct FoundationRunContext {
  RivuFoundationProject project;
  RivuRepository repository;
  RivuFoundationTicket ticket;
  RivuRun run;
};

}  // namespace trevix
