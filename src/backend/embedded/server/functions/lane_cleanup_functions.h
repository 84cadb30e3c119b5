#pragma once

// The completed-lane cleanup family. A run completed with a cleanup context leaves a cleanup
// record for the host whose Mac holds the candidate lane (recordCompletedLaneCleanup, called by
// the run's completion). "claimCompletedTicketLaneCleanup" leases the named cleanup, or the next
// one waiting for the calling host, to the calling session (a fenced token that is never
// renewed; an unfinished claim can be taken again once it expired), and
// "completeCompletedTicketLaneCleanup" records that the claimer retired exactly that lane.
// Review discards are kept by the backend in "ticketReviewDiscards" of the organization, naming
// the host that prepared them: "claimTicketReviewDiscardCleanup" leases the next (or the named)
// one to any launch of that host, and "completeTicketReviewDiscard" records the retired lane and
// the restored preview, puts the ticket back to planned and cancels its run.

#include "backend/embedded/server/function_module.h"
#include "base/value.h"

#include <chrono>
#include <string>

namespace trevix {

class ServerContext;
struct AuthenticatedHost;

inline constexpr std::chrono::minutes kLaneCleanupLeaseDuration{10};

// The cleanup record of a completed run whose completion carried `context` (a map); throws
// CallableError "invalid-argument" when the context does not name this run, host and session.
// Returns the cleanup id. The write waits in the context with the run's own.
std::string recordCompletedLaneCleanup(ServerContext& context, const AuthenticatedHost& host,
                                       const std::string& organizationId, const std::string& runId,
                                       const Value& run, const Value& cleanupContext,
                                       const std::string& verifiedMainRevision);

FunctionModule laneCleanupFunctions();

}  // namespace trevix
