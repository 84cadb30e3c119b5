#pragma once

// The run control family: "controlTicketRun" (pause, resume, cancel or take a ticket's run out
// of the queue), "authorizeTicketMerge" (a member lets a reviewed candidate merge),
// "reconcileExternallyMergedTicketReview" (a review whose run was delivered elsewhere finishes
// its ticket) and "reconcileStaleHostRuns" (the runs a silent host held go back to the queue).
// A run a host holds gets a control request that the host's lease renewal carries to it; a run
// no host holds changes at once. The ticket, its board card and host work entry change in the
// same commit. Callers must be active members of the organization.

#include "backend/contract/run_control_callables.h"
#include "backend/embedded/server/function_module.h"
#include "base/value.h"

namespace trevix {

class ServerContext;

FunctionModule runControlFunctions();

namespace foundation {

// The handler of "controlTicketRun", for the same request made on a member's behalf elsewhere.
contract::ControlTicketRun::Answer controlTicketRun(ServerContext& context,
                                                    contract::ControlTicketRun::Request request);

}  // namespace foundation
}  // namespace trevix
