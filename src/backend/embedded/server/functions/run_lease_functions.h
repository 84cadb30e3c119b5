#pragma once

// The run lease family: "claimRun" grants one launch of a registered host the right to execute a
// run (a fenced token; fences only grow), "renewRunLease" keeps it and carries the run's pending
// control request, steering instruction and merge preference back, "releaseRunLease" gives the
// run back to the queue or pauses it, and "failRun", "completeRun" and "completeLocalRun" end it.
// A lease has one holder: a claim while another launch holds a live lease is refused "aborted",
// and so is every call with a stale fence or token. Clock-bound leases expire on the server's
// clock; session-bound ones live while their session is the host's registered one. The terminal
// calls are answered once per lease (its token and fence): a repeat gets the first answer again.
// Under the same lease, "checkpointRun", "recordDraftPullRequest" and
// "recordCandidateValidation" record the run's delivery on the run document (a repeat of the
// same report is answered idempotent; the same id with other content is "already-exists"), and
// "prepareRunPullRequest" marks the validated candidate ready, merge-authorized or for review;
// "integrateRunPullRequest" answers a candidate for review with its readiness and merges an
// authorized one through the configured code host (once; without a code host it is refused
// "failed-precondition").

#include "backend/embedded/server/function_module.h"

#include <chrono>

namespace trevix {

// How long a clock-bound lease lasts after its claim or last renewal.
inline constexpr std::chrono::minutes kRunLeaseDuration{5};

FunctionModule runLeaseFunctions();

}  // namespace trevix
