/*
 * Replaces a ticket and its jobs in the board state with a version that is already queued or
 * working, and decides when the backend's data can take over. apply() drops the held copies and
 * adds the changed ticket with one job from predictedJob(). isConfirmed() compares the ticket the
 * prediction came from with the one now in the state, then looks for a job that fits its status.
 */
#include "tickets/actions/ticket_start_prediction.h"

#include "base/time.h"

#include <algorithm>

namespace trevix {
namespace {

// Two missing times count as equal; a missing and a present one do not.
bool sameStartTime(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return compareIso8601Times(*a, *b) == 0;
}

}  // namespace

// The job id follows from the ticket id, so ticket t1 gives "job-predicted-start-t1" each time.
// The job is queued even for an immediate start; only the start request time tells the two apart.
RivuJob TicketStartPrediction::predictedJob(const RivuTicket& ticket,
                                            const std::string& predictionTime,
                                            bool startImmediately) {
  RivuJob job;
  job.id = std::string(kJobPrefix) + ticket.id;
  job.projectId = ticket.projectId;
  job.ticketId = ticket.id;
  job.status = RivuJobStatus::queued;
  job.rawStoredStatus = std::string(kPredictedJobStatus);
  job.updatedAtIso8601 = predictionTime;
  job.queuedAtIso8601 = predictionTime;
  job.agentBackend = ticket.agentBackend;
  if (startImmediately) job.startRequestedAtIso8601 = predictionTime;
  return job;
}

TicketCollectionState TicketStartPrediction::apply(
    const TicketCollectionState& state, const RivuTicket& ticket, const std::string& predictionTime,
    const std::optional<std::string>& replacingTicketId, bool startImmediately) {
  std::vector<RivuTicket> tickets;
  for (const RivuTicket& held : state.tickets()) {
    // An absent replacingTicketId equals no id, so it removes nothing.
    if (held.id != ticket.id && held.id != replacingTicketId) tickets.push_back(held);
  }
  Value map = ticket.toMap();
  map["status"] = startImmediately ? "working" : "queued";
  map["startRequestedAtIso8601"] = startImmediately ? Value(predictionTime) : Value(nullptr);
  map["startBlockReason"] = nullptr;
  tickets.push_back(RivuTicket::fromMap(map));

  std::vector<RivuJob> jobs;
  for (const RivuJob& job : state.jobs()) {
    if (job.ticketId != ticket.id) jobs.push_back(job);
  }
  jobs.push_back(predictedJob(ticket, predictionTime, startImmediately));
  // The ticket's old jobs were dropped above, so an active job of this ticket must not stay
  // behind.
  const bool clearActive = state.activeJob() && state.activeJob()->ticketId == ticket.id;
  return state.copyWith(
      {.tickets = std::move(tickets), .jobs = std::move(jobs), .clearActiveJob = clearActive});
}

bool TicketStartPrediction::isConfirmed(const RivuTicket& ticket,
                                        const TicketCollectionState& state) {
  const auto& tickets = state.tickets();
  const auto found = std::find_if(tickets.begin(), tickets.end(),
                                  [&](const RivuTicket& held) { return held.id == ticket.id; });
  if (found == tickets.end()) return false;
  // The backend has not written the ticket since the start was given.
  if (compareIso8601Times(found->updatedAtIso8601, ticket.updatedAtIso8601) == 0) return false;
  const bool working = found->status == RivuTicketStatus::working;
  // A ticket that is neither working nor queued has moved on, and the prediction would only hide
  // that.
  if (!working && found->status != RivuTicketStatus::queued) return true;
  for (const RivuJob& job : state.jobs()) {
    if (job.ticketId != ticket.id) continue;
    // For a queued ticket, the presence of a job is enough.
    if (!working) return true;
    // A job that has no start time and whose start request differs from the ticket's does not
    // belong to this start, so the search goes on.
    if (!sameStartTime(job.startRequestedAtIso8601, found->startRequestedAtIso8601) &&
        !job.hasStartTime()) {
      continue;
    }
    const bool queued = job.status == RivuJobStatus::queued;
    if (queued && !job.hasStartTime() && job.startRequestedAtIso8601) return true;
    // A job still queued counts here only while it waits for a host; one in another status counts
    // at once.
    if (job.isWaitingForHost() || !queued) return true;
  }
  return false;
}

}  // namespace trevix
