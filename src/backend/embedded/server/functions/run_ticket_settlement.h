#pragma once

// The ticket of a run whose lease ended in completion or failure: its state, and with it its
// board card, host work entry and the project's activity, written in the handler's commit.

#include "base/value.h"

#include <string>

namespace trevix {

class ServerContext;

namespace foundation {

// The board's record of a ticket that `run` ended: its outcome, what the agent said of its work
// and where it went ("mergeCommit", "prUrl"), accepted at `time`; its delivery job is the run.
Value terminalRecordOfRun(const std::string& ticketId, const std::string& runId, const Value& run,
                          const Value& ticket, bool succeeded, const std::string& time);

// `run` is the ended run as it will be stored. Nothing changes when the ticket is gone or has
// moved on to another run: a late end never rewrites a newer run's card.
void settleTicketOfEndedRun(ServerContext& context, const std::string& organizationId,
                            const std::string& runId, const Value& run);

}  // namespace foundation
}  // namespace trevix
