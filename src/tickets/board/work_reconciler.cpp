/*
 * Folds a project's tickets, pipeline jobs and terminal records into sorted board groups, at most
 * one row per ticket. `reconcile` indexes the tickets first, because the picks of each ticket's
 * best job and best record both filter by that index; then it places the tickets one by one and
 * sorts the groups. The intermediate maps point into the caller's lists, while the result holds
 * copies.
 */
#include "tickets/board/work_reconciler.h"

#include "base/text.h"
#include "base/time.h"
#include "models/rivu_job_selection.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace trevix {
namespace {

// Ranks a job by when it was queued, else started, else last updated. A blank time counts as
// absent, so a queue time of spaces falls through to the start time.
std::string jobDeliveryTimeOf(const RivuJob& job) {
  if (job.queuedAtIso8601 && !text::isBlank(*job.queuedAtIso8601)) {
    return text::trim(*job.queuedAtIso8601);
  }
  if (job.startedAtIso8601 && !text::isBlank(*job.startedAtIso8601)) {
    return text::trim(*job.startedAtIso8601);
  }
  return job.updatedAtIso8601;
}

// Besides sorting completed rows, this is the moment that `placeTicket` weighs a ticket's own last
// change against.
std::string recordTerminalTimeOf(const RivuReviewItem& record) {
  if (record.archivedAtIso8601) return *record.archivedAtIso8601;
  if (record.acceptedAtIso8601) return *record.acceptedAtIso8601;
  return record.createdAtIso8601;
}

std::string recordDeliveryTimeOf(const RivuReviewItem& record) {
  if (record.deliveryQueuedAtIso8601 && !text::isBlank(*record.deliveryQueuedAtIso8601)) {
    return text::trim(*record.deliveryQueuedAtIso8601);
  }
  return recordTerminalTimeOf(record);
}

bool isPresentText(const std::optional<std::string>& value) {
  return value && !text::isBlank(*value);
}

// Whether the record proves finished work strongly enough to hold back a live job. Beyond
// approval, a complete archive and settled screenshots it needs one of two proofs: a merge commit
// whose outcome is absent or "published", or the outcome "no_publishable_changes" with an attested
// main commit.
bool isVerifiedCompletion(const RivuReviewItem& record) {
  if (record.decision != RivuReviewDecision::approve || record.archiveStatus != "complete") {
    return false;
  }
  if (record.screenshotStatus == RivuScreenshotStatus::pending ||
      record.screenshotStatus == RivuScreenshotStatus::failed) {
    return false;
  }
  if (isPresentText(record.mergeCommit) &&
      (!record.publicationOutcome || *record.publicationOutcome == "published")) {
    return true;
  }
  return record.publicationOutcome == "no_publishable_changes" &&
         isPresentText(record.attestedMainCommit);
}

// Id and queue time must both agree, so a record from an earlier queueing of the same job id does
// not match. Blanks on both sides are no match either.
bool recordExactlyMatches(const RivuReviewItem& record, const RivuJob& job) {
  const std::string deliveryJobId = text::trim(record.deliveryJobId.value_or(""));
  const std::string recordQueued = text::trim(record.deliveryQueuedAtIso8601.value_or(""));
  const std::string jobQueued = text::trim(job.queuedAtIso8601.value_or(""));
  if (deliveryJobId.empty() || recordQueued.empty() || jobQueued.empty()) return false;
  return deliveryJobId == job.id && compareIso8601Times(recordQueued, jobQueued) == 0;
}

// An unverified record loses to the job at once. Against a verified one the job needs a strictly
// later delivery: queued at 10:00 it loses to a record delivered at 10:00, queued at 10:01 it
// wins.
bool jobOutranks(const RivuJob& job, const RivuReviewItem& record) {
  if (!isVerifiedCompletion(record)) return true;
  if (recordExactlyMatches(record, job)) return false;
  return compareIso8601Times(jobDeliveryTimeOf(job), recordDeliveryTimeOf(record)) > 0;
}

// Whether ticket and job agree that work is under way. `placeTicket` then lets the job win without
// asking `jobOutranks`, and shows even a queued job as active.
bool matchesActiveTicketLifecycle(const RivuJob& job, const RivuTicket& ticket) {
  const bool jobFits = job.isActivelyWorking() || job.status == RivuJobStatus::queued ||
                       job.status == RivuJobStatus::paused;
  switch (ticket.status) {
    case RivuTicketStatus::working:
    case RivuTicketStatus::selfReview:
    case RivuTicketStatus::validating:
    case RivuTicketStatus::previewing:
    case RivuTicketStatus::merging:
      return jobFits;
    default:
      return false;
  }
}

// Whether `candidate` should replace `kept` as the ticket's job.
bool jobPrecedes(const RivuJob& candidate, const RivuJob& kept) {
  if (const auto order = compareIso8601Times(jobDeliveryTimeOf(candidate), jobDeliveryTimeOf(kept));
      order != 0) {
    return order > 0;
  }
  const bool candidateQueued = candidate.status == RivuJobStatus::queued;
  const bool keptQueued = kept.status == RivuJobStatus::queued;
  // At equal delivery times a job past the queue beats one still in it: with a working candidate
  // and a queued `kept`, `keptQueued` is true and the candidate wins.
  if (candidateQueued != keptQueued) return keptQueued;
  if (const auto order = compareIso8601Times(candidate.updatedAtIso8601, kept.updatedAtIso8601);
      order != 0) {
    return order > 0;
  }
  // A fixed last key, so two different jobs with equal times give the same winner in either list
  // order.
  return candidate.id > kept.id;
}

// Delivery time outweighs verification: an unverified record delivered at 11:00 replaces a
// verified one from 10:00, so an old success does not hide a newer outcome. The other keys decide
// ties.
bool recordPrecedes(const RivuReviewItem& candidate, const RivuReviewItem& kept) {
  if (const auto order =
          compareIso8601Times(recordDeliveryTimeOf(candidate), recordDeliveryTimeOf(kept));
      order != 0) {
    return order > 0;
  }
  const bool candidateVerified = isVerifiedCompletion(candidate);
  if (candidateVerified != isVerifiedCompletion(kept)) return candidateVerified;
  if (candidate.immutable != kept.immutable) return candidate.immutable;
  if (const auto order =
          compareIso8601Times(recordTerminalTimeOf(candidate), recordTerminalTimeOf(kept));
      order != 0) {
    return order > 0;
  }
  return candidate.id > kept.id;
}

// Negative, zero or positive; a side without a board order compares equal, so the next key
// decides.
int compareBoardOrder(const std::map<std::string, std::string>& orders, const std::string& a,
                      const std::string& b) {
  const auto first = orders.find(a);
  const auto second = orders.find(b);
  if (first == orders.end() || second == orders.end()) return 0;
  // A plain string comparison, not a numeric one: "10" sorts before "9".
  return first->second.compare(second->second);
}

// The project's tickets by id: a repeated id keeps its first place and the later ticket. It points
// into the tickets given, which outlive it: only the groups of the result copy a ticket.
struct ProjectTickets {
  std::vector<const RivuTicket*> tickets;
  std::unordered_map<std::string, std::size_t> index;

  const RivuTicket* find(const std::string& id) const {
    const auto it = index.find(id);
    return it == index.end() ? nullptr : tickets[it->second];
  }
};

ProjectTickets projectTicketsOf(const std::vector<RivuTicket>& tickets,
                                const std::string& projectId) {
  ProjectTickets project;
  for (const RivuTicket& ticket : tickets) {
    if (ticket.projectId != projectId) continue;
    // The position is taken before the push, so a new ticket gets the slot it is about to fill.
    // For A, B and a second A, the index is A=0, B=1 and slot 0 ends with the second A.
    const auto [it, inserted] = project.index.try_emplace(ticket.id, project.tickets.size());
    if (inserted) {
      project.tickets.push_back(&ticket);
    } else {
      project.tickets[it->second] = &ticket;
    }
  }
  return project;
}

// Each ticket's job in the pipeline, the latest delivery winning.
std::unordered_map<std::string, const RivuJob*> pipelineJobsOf(const std::vector<RivuJob>& jobs,
                                                               const std::string& projectId,
                                                               const ProjectTickets& project) {
  std::unordered_map<std::string, const RivuJob*> jobOfTicket;
  for (const RivuJob& job : jobs) {
    // Finished jobs are dropped before any ranking, so one cannot push out a live job by its later
    // time.
    if (job.projectId != projectId || !project.index.contains(job.ticketId) ||
        !ActiveWorkUtils::isVisibleInPipeline(job)) {
      continue;
    }
    auto [it, inserted] = jobOfTicket.try_emplace(job.ticketId, &job);
    if (!inserted && jobPrecedes(job, *it->second)) it->second = &job;
  }
  return jobOfTicket;
}

// Each ticket's terminal record, the latest delivery winning.
std::unordered_map<std::string, const RivuReviewItem*> terminalRecordsOf(
    const std::vector<RivuReviewItem>& terminalRecords, const std::string& projectId,
    const ProjectTickets& project) {
  std::unordered_map<std::string, const RivuReviewItem*> recordOfTicket;
  for (const RivuReviewItem& record : terminalRecords) {
    // A record with no project id is accepted on its ticket id alone; one naming another project
    // is dropped even if the ticket is known here.
    if (!project.index.contains(record.ticketId) ||
        (!record.projectId.empty() && record.projectId != projectId)) {
      continue;
    }
    auto [it, inserted] = recordOfTicket.try_emplace(record.ticketId, &record);
    if (!inserted && recordPrecedes(record, *it->second)) it->second = &record;
  }
  return recordOfTicket;
}

template <typename T>
const T* foundOrNull(const std::unordered_map<std::string, const T*>& map, const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

// Places one ticket in its group by its job and its terminal record, either of which may be none.
void placeTicket(WorkReconciliation& result, const RivuTicket& ticket, const RivuJob* job,
                 const RivuReviewItem* record) {
  const bool planned = ticket.status == RivuTicketStatus::planned;
  const bool queued = ticket.status == RivuTicketStatus::queued;
  // A planned ticket wins when its job is paused or not newer than itself: with both updated at
  // 12:00 it stays planned, while a job updated at 12:01 goes on to the rules below.
  if (planned && job &&
      (job->status == RivuJobStatus::paused ||
       compareIso8601Times(ticket.updatedAtIso8601, job->updatedAtIso8601) >= 0)) {
    result.plannedTickets.push_back(ticket);
    return;
  }
  // A cancelled ticket stands unless its record ended at the same time or later. This comes before
  // the job rules, so a job still in the pipeline does not bring the ticket back.
  if (ticket.status == RivuTicketStatus::cancelled &&
      (!record ||
       compareIso8601Times(ticket.updatedAtIso8601, recordTerminalTimeOf(*record)) > 0)) {
    result.cancelledTickets.push_back(ticket);
    return;
  }
  if (job) {
    const bool matchesLifecycle = matchesActiveTicketLifecycle(*job, ticket);
    if (matchesLifecycle || !record || jobOutranks(*job, *record)) {
      // A queued job is active if the ticket is in a working state, or if a start was requested,
      // no start time is set and the ticket is not itself queued. So a planned ticket with a newer
      // queued job whose start was requested shows as active before the job begins.
      const bool waits = job->status == RivuJobStatus::paused ||
                         (job->status == RivuJobStatus::queued && !matchesLifecycle &&
                          (queued || job->hasStartTime() || !job->startRequestedAtIso8601));
      (waits ? result.queuedJobs : result.activeJobs).push_back(*job);
      return;
    }
  }
  // A job that gets this far has lost to the record, so even a queued ticket is completed then.
  // Without a record, a ticket such as a draft gets no row at all.
  if (!planned && (!queued || job)) {
    if (record) result.completedItems.push_back(*record);
    return;
  }
  if (record) {
    const auto order = compareIso8601Times(ticket.updatedAtIso8601, recordTerminalTimeOf(*record));
    // At equal times a planned ticket stays planned, while a queued one gives way to the record.
    if (planned ? order < 0 : order <= 0) {
      result.completedItems.push_back(*record);
      return;
    }
  }
  // A queued ticket with no job lands here too, so it shows among the planned ones.
  result.plannedTickets.push_back(ticket);
}

// Board order first in every group; then each group's own keys.
void sortReconciliation(WorkReconciliation& result,
                        const std::map<std::string, std::string>& orders,
                        const ProjectTickets& project) {
  std::stable_sort(result.activeJobs.begin(), result.activeJobs.end(),
                   [&](const RivuJob& a, const RivuJob& b) {
                     if (const int o = compareBoardOrder(orders, a.ticketId, b.ticketId); o != 0) {
                       return o < 0;
                     }
                     return RivuJobSelection::compareQueued(a, b) < 0;
                   });
  std::stable_sort(result.queuedJobs.begin(), result.queuedJobs.end(),
                   [&](const RivuJob& a, const RivuJob& b) {
                     if (const int o = compareBoardOrder(orders, a.ticketId, b.ticketId); o != 0) {
                       return o < 0;
                     }
                     const RivuTicket* first = project.find(a.ticketId);
                     const RivuTicket* second = project.find(b.ticketId);
                     if (first && second && first->position != second->position) {
                       return first->position < second->position;
                     }
                     return RivuJobSelection::compareQueued(a, b) < 0;
                   });
  std::stable_sort(result.plannedTickets.begin(), result.plannedTickets.end(),
                   [&](const RivuTicket& a, const RivuTicket& b) {
                     if (const int o = compareBoardOrder(orders, a.id, b.id); o != 0) return o < 0;
                     if (a.position != b.position) return a.position < b.position;
                     return a.number < b.number;
                   });
  // Cancelled and completed rows ignore board order and run newest first, by the ticket's last
  // change here and by the record's terminal time below.
  std::stable_sort(result.cancelledTickets.begin(), result.cancelledTickets.end(),
                   [](const RivuTicket& a, const RivuTicket& b) {
                     return compareIso8601Times(a.updatedAtIso8601, b.updatedAtIso8601) > 0;
                   });
  std::stable_sort(result.completedItems.begin(), result.completedItems.end(),
                   [](const RivuReviewItem& a, const RivuReviewItem& b) {
                     return compareIso8601Times(recordTerminalTimeOf(a), recordTerminalTimeOf(b)) >
                            0;
                   });
}

}  // namespace

// Unlisted statuses count as visible, blocked and needsHuman among them, so a status added to the
// enum enters the pipeline unless it is named here.
bool ActiveWorkUtils::isVisibleInPipeline(const RivuJob& job) {
  switch (job.status) {
    case RivuJobStatus::idle:
    case RivuJobStatus::merged:
    case RivuJobStatus::deployed:
    case RivuJobStatus::cancelled:
    case RivuJobStatus::failed:
    case RivuJobStatus::complete:
      return false;
    default:
      return true;
  }
}

WorkReconciliation WorkReconciler::reconcile(
    const std::map<std::string, std::string>& boardOrderByTicketId,
    const std::vector<RivuJob>& jobs, const std::string& projectId,
    const std::vector<RivuReviewItem>& terminalRecords, const std::vector<RivuTicket>& tickets) {
  const ProjectTickets project = projectTicketsOf(tickets, projectId);
  const auto jobOfTicket = pipelineJobsOf(jobs, projectId, project);
  const auto recordOfTicket = terminalRecordsOf(terminalRecords, projectId, project);
  WorkReconciliation result;
  for (const RivuTicket* ticket : project.tickets) {
    placeTicket(result, *ticket, foundOrNull(jobOfTicket, ticket->id),
                foundOrNull(recordOfTicket, ticket->id));
  }
  sortReconciliation(result, boardOrderByTicketId, project);
  return result;
}

}  // namespace trevix
