/*
 * Computes what a ticket command is expected to do to a project's board, and tells from a state
 * whether that has happened. The apply functions return a changed copy of the state they are
 * given, and the matching confirmation tests look for the same effect in a state. For pause,
 * resume and cancel, a job is first built with its new status and then passed to the apply
 * function. Nothing is kept between calls, and no command is sent from here.
 */
#include "tickets/actions/ticket_command_predictions.h"

#include "base/time.h"
#include "models/rivu_job_selection.h"

#include <algorithm>

namespace trevix {
namespace {

// Pausing accepts a paused job as settled; cancelling does not, since a paused job has not ended.
bool isSettledJob(const RivuJob& job, bool pausedCounts) {
  return (pausedCounts && job.status == RivuJobStatus::paused) ||
         job.status == RivuJobStatus::cancelled || job.status == RivuJobStatus::failed ||
         job.status == RivuJobStatus::complete;
}

// The job's ticket with another status, every other field kept.
std::vector<RivuTicket> withTicketStatus(const TicketCollectionState& state,
                                         const std::string& ticketId, RivuTicketStatus status) {
  // Works on a copy; an id that is not in the list leaves it unchanged.
  std::vector<RivuTicket> tickets = state.tickets();
  for (RivuTicket& ticket : tickets) {
    if (ticket.id == ticketId) ticket.status = status;
  }
  return tickets;
}

}  // namespace

// Matches by id and appends a job that is not held yet, so the result always contains the given
// job.
std::vector<RivuJob> TicketCommandPredictions::replaceJob(std::vector<RivuJob> jobs,
                                                          const RivuJob& job) {
  const auto it = std::find_if(jobs.begin(), jobs.end(),
                               [&](const RivuJob& held) { return held.id == job.id; });
  if (it == jobs.end()) {
    jobs.push_back(job);
  } else {
    *it = job;
  }
  // A new status may change the job's place, so the whole list is sorted again; the stable sort
  // keeps jobs that compare equal in their earlier order.
  std::stable_sort(jobs.begin(), jobs.end(), [](const RivuJob& a, const RivuJob& b) {
    return RivuJobSelection::compareQueued(a, b) < 0;
  });
  return jobs;
}

// Keeps the ticket's position, or appends it when it is missing; unlike replaceJob, it does not
// sort.
std::vector<RivuTicket> TicketCommandPredictions::replaceTicket(std::vector<RivuTicket> tickets,
                                                                const RivuTicket& ticket) {
  const auto it = std::find_if(tickets.begin(), tickets.end(),
                               [&](const RivuTicket& held) { return held.id == ticket.id; });
  if (it == tickets.end()) {
    tickets.push_back(ticket);
  } else {
    *it = ticket;
  }
  return tickets;
}

// Needs both halves: the ticket has left draft and planned, and a job exists for it. A queued
// ticket without a job is not confirmed, nor is a job whose ticket is still planned.
bool TicketCommandPredictions::isQueueConfirmed(const TicketCollectionState& state,
                                                const std::string& ticketId) {
  const auto& tickets = state.tickets();
  const auto ticket = std::find_if(tickets.begin(), tickets.end(),
                                   [&](const RivuTicket& held) { return held.id == ticketId; });
  if (ticket == tickets.end() || ticket->status == RivuTicketStatus::planned ||
      ticket->status == RivuTicketStatus::draft) {
    return false;
  }
  return std::any_of(state.jobs().begin(), state.jobs().end(),
                     [&](const RivuJob& job) { return job.ticketId == ticketId; });
}

TicketCollectionState TicketCommandPredictions::applyQueueRemoval(
    const TicketCollectionState& state, const RivuJob& job, const RivuTicket& ticket) {
  // Starts from the ticket passed in, not from the state's copy, so a ticket the state lacks is
  // put back as planned.
  RivuTicket planned = ticket;
  planned.status = RivuTicketStatus::planned;
  std::vector<RivuJob> jobs = state.jobs();
  std::erase_if(jobs, [&](const RivuJob& held) { return held.id == job.id; });
  // The active job is cleared only if it is the removed one; another job's activity stays.
  return state.copyWith({.tickets = replaceTicket(state.tickets(), planned),
                         .jobs = std::move(jobs),
                         .clearActiveJob = state.activeJob() && state.activeJob()->id == job.id});
}

// Only the ticket is looked at: a leftover job does not hold the confirmation back, while a
// missing ticket does.
bool TicketCommandPredictions::isQueueRemovalConfirmed(const TicketCollectionState& state,
                                                       const std::string& ticketId) {
  return std::any_of(state.tickets().begin(), state.tickets().end(), [&](const RivuTicket& t) {
    return t.id == ticketId && t.status == RivuTicketStatus::planned;
  });
}

// Jobs and review items are matched by ticket id, so everything that belongs to the ticket goes
// with it, including several jobs of the same ticket.
TicketCollectionState TicketCommandPredictions::applyDeletion(const TicketCollectionState& state,
                                                              const std::string& ticketId) {
  std::vector<RivuTicket> tickets = state.tickets();
  std::erase_if(tickets, [&](const RivuTicket& t) { return t.id == ticketId; });
  std::vector<RivuJob> jobs = state.jobs();
  std::erase_if(jobs, [&](const RivuJob& j) { return j.ticketId == ticketId; });
  std::vector<RivuReviewItem> items = state.reviewItems();
  std::erase_if(items, [&](const RivuReviewItem& i) { return i.ticketId == ticketId; });
  return state.copyWith(
      {.tickets = std::move(tickets),
       .jobs = std::move(jobs),
       .reviewItems = std::move(items),
       .clearActiveJob = state.activeJob() && state.activeJob()->ticketId == ticketId});
}

// Remaining jobs are not checked; the ticket and its review items must both be gone.
bool TicketCommandPredictions::isDeletionConfirmed(const TicketCollectionState& state,
                                                   const std::string& ticketId) {
  return std::none_of(state.tickets().begin(), state.tickets().end(),
                      [&](const RivuTicket& t) { return t.id == ticketId; }) &&
         std::none_of(state.reviewItems().begin(), state.reviewItems().end(),
                      [&](const RivuReviewItem& i) { return i.ticketId == ticketId; });
}

RivuJob TicketCommandPredictions::pausedJob(const RivuJob& job, const std::string& now) {
  Value map = job.toMap();
  map["status"] = "paused";
  map["pausedAtIso8601"] = now;
  // An idle period already begun keeps its start: a job idle since 10:00 and paused at 10:05 still
  // has 10:00, while one with no idle start gets 10:05.
  map["executionIdleStartedAtIso8601"] = job.executionIdleStartedAtIso8601.value_or(now);
  return RivuJob::fromMap(map);
}

// The ticket goes back to queued and the job stays in the list as paused, but it no longer counts
// as the active job.
TicketCollectionState TicketCommandPredictions::applyPause(const TicketCollectionState& state,
                                                           const RivuJob& pausedJob) {
  return state.copyWith(
      {.tickets = withTicketStatus(state, pausedJob.ticketId, RivuTicketStatus::queued),
       .jobs = replaceJob(state.jobs(), pausedJob),
       .clearActiveJob = state.activeJob() && state.activeJob()->id == pausedJob.id});
}

bool TicketCommandPredictions::isPauseConfirmed(const TicketCollectionState& state,
                                                const RivuJob& job) {
  // A ticket still at work (working, validating, previewing, merging, waiting for a human) has
  // not taken the pause yet.
  for (const RivuTicket& ticket : state.tickets()) {
    if (ticket.id == job.ticketId && !ticket.canDelete()) return false;
  }
  const std::vector<RivuJob> jobs = state.selectedProjectJobs();
  // A job that is absent passes, and so does one that was cancelled, failed or completed before
  // the pause took hold, so the wait cannot hang on a job that has already ended.
  return std::all_of(jobs.begin(), jobs.end(), [&](const RivuJob& held) {
    return held.id != job.id || isSettledJob(held, true);
  });
}

RivuJob TicketCommandPredictions::resumedJob(const RivuJob& job) {
  Value map = job.toMap();
  map["status"] = "queued";
  map["currentStep"] = "waitingForHost";
  map["pausedAtIso8601"] = nullptr;
  // Resuming does not end the idle period, as the job still waits for a host. Without an idle
  // start the pause time is used: paused at 10:05 gives 10:05, and with neither the value is null.
  // It reads the original job, so clearing the pause time in the map above loses nothing.
  map["executionIdleStartedAtIso8601"] =
      job.executionIdleStartedAtIso8601
          ? Value(*job.executionIdleStartedAtIso8601)
          : (job.pausedAtIso8601 ? Value(*job.pausedAtIso8601) : Value(nullptr));
  return RivuJob::fromMap(map);
}

// The ticket shows as working although the job itself is only queued.
TicketCollectionState TicketCommandPredictions::applyResume(const TicketCollectionState& state,
                                                            const RivuJob& resumedJob) {
  const bool isActive = state.activeJob() && state.activeJob()->id == resumedJob.id;
  TicketCollectionState::Changes changes{
      .tickets = withTicketStatus(state, resumedJob.ticketId, RivuTicketStatus::working),
      .jobs = replaceJob(state.jobs(), resumedJob)};
  // The active job is refreshed if it is this one; a resumed job that was not active is not made
  // active.
  if (isActive) changes.activeJob = resumedJob;
  return state.copyWith(std::move(changes));
}

bool TicketCommandPredictions::isResumeConfirmed(const TicketCollectionState& state,
                                                 const RivuJob& job) {
  return std::all_of(state.jobs().begin(), state.jobs().end(), [&](const RivuJob& held) {
    return held.id != job.id ||
           (held.status != RivuJobStatus::paused &&
            compareIso8601Times(held.updatedAtIso8601, job.updatedAtIso8601) > 0);
  });
}

RivuJob TicketCommandPredictions::cancelledJob(const RivuJob& job) {
  Value map = job.toMap();
  map["status"] = "cancelled";
  return RivuJob::fromMap(map);
}

// Unlike a pause, this keeps the cancelled job as the active one if it was active, and leaves the
// ticket's status alone.
TicketCollectionState TicketCommandPredictions::applyCancel(const TicketCollectionState& state,
                                                            const RivuJob& cancelledJob) {
  TicketCollectionState::Changes changes{.jobs = replaceJob(state.jobs(), cancelledJob)};
  if (state.activeJob() && state.activeJob()->id == cancelledJob.id) {
    changes.activeJob = cancelledJob;
  }
  return state.copyWith(std::move(changes));
}

// Any ending counts, so a job that completed or failed before the cancel arrived confirms it too,
// as does a job no longer listed.
bool TicketCommandPredictions::isCancelConfirmed(const TicketCollectionState& state,
                                                 const std::string& jobId) {
  return std::all_of(state.jobs().begin(), state.jobs().end(), [&](const RivuJob& held) {
    return held.id != jobId || isSettledJob(held, false);
  });
}

}  // namespace trevix
