/*
 * Holds one project's tickets, epics, jobs, review items and board entries behind shared pointers
 * to const data, so copying a state copies pointers rather than lists. copyWith makes a changed
 * state by replacing just the given parts. The project's jobs are read as the list merged with the
 * active job, and workReconciliation is computed on first use and kept in a slot that plain copies
 * share.
 */
#include "tickets/board/ticket_collection_state.h"

#include "models/rivu_job_selection.h"

#include <unordered_map>

namespace trevix {
namespace {

// Puts the job in the place of the held job of its id, or appends it.
void putJobInPlace(std::vector<RivuJob>& jobs, std::unordered_map<std::string, std::size_t>& index,
                   const RivuJob& job) {
  // The size before the append is the new job's position: with two jobs held, a new id gets 2.
  const auto [it, inserted] = index.try_emplace(job.id, jobs.size());
  if (inserted) {
    jobs.push_back(job);
  } else {
    jobs[it->second] = job;
  }
}

}  // namespace

// Board entries start absent, which differs from an empty map: sharedBoardEntries then returns an
// empty handle.
TicketCollectionState::TicketCollectionState(std::string projectId)
    : TicketCollectionState(std::move(projectId), {}, {}, {}, {}, std::nullopt, std::nullopt) {}

TicketCollectionState::TicketCollectionState(
    std::string projectId, std::vector<RivuEpic> epics, std::vector<RivuTicket> tickets,
    std::vector<RivuJob> jobs, std::vector<RivuReviewItem> reviewItems,
    std::optional<RivuJob> activeJob, std::optional<TicketBoardEntries> boardEntriesByTicketId)
    : m_projectId(std::move(projectId)),
      m_epics(std::make_shared<const std::vector<RivuEpic>>(std::move(epics))),
      m_tickets(std::make_shared<const std::vector<RivuTicket>>(std::move(tickets))),
      m_jobs(std::make_shared<const std::vector<RivuJob>>(std::move(jobs))),
      m_reviewItems(std::make_shared<const std::vector<RivuReviewItem>>(std::move(reviewItems))),
      m_activeJob(std::move(activeJob)),
      m_boardEntries(std::make_shared<const std::optional<TicketBoardEntries>>(
          std::move(boardEntriesByTicketId))),
      m_reconciliation(std::make_shared<std::optional<WorkReconciliation>>()) {}

TicketCollectionState TicketCollectionState::copyWith(Changes changes) const {
  TicketCollectionState next = *this;
  if (changes.tickets) {
    next.m_tickets = std::make_shared<const std::vector<RivuTicket>>(std::move(*changes.tickets));
  }
  if (changes.jobs) {
    next.m_jobs = std::make_shared<const std::vector<RivuJob>>(std::move(*changes.jobs));
  }
  if (changes.reviewItems) {
    next.m_reviewItems =
        std::make_shared<const std::vector<RivuReviewItem>>(std::move(*changes.reviewItems));
  }
  // Clearing wins over a job given in the same call; with neither, the held job stays.
  if (changes.clearActiveJob) {
    next.m_activeJob.reset();
  } else if (changes.activeJob) {
    next.m_activeJob = std::move(changes.activeJob);
  }
  if (changes.boardEntriesByTicketId) {
    next.m_boardEntries = std::make_shared<const std::optional<TicketBoardEntries>>(
        std::move(changes.boardEntriesByTicketId));
  } else if (!*next.m_boardEntries) {
    // Entries that were absent become an empty map, so a state made by copyWith has them present.
    next.m_boardEntries =
        std::make_shared<const std::optional<TicketBoardEntries>>(TicketBoardEntries{});
  }
  // The copy still shares the old slot. It needs a new one, since the old may hold a result for
  // the former data, and clearing it would affect the source state.
  next.m_reconciliation = std::make_shared<std::optional<WorkReconciliation>>();
  return next;
}

SharedRecords<TicketBoardEntries> TicketCollectionState::sharedBoardEntries() const {
  if (!*m_boardEntries) return {};
  // Shares ownership of the whole optional while pointing at the map inside it, so the map can
  // outlive this state.
  return SharedRecords<TicketBoardEntries>(
      std::shared_ptr<const TicketBoardEntries>(m_boardEntries, &**m_boardEntries));
}

std::vector<RivuJob> TicketCollectionState::selectedProjectJobs() const {
  std::vector<RivuJob> result;
  std::unordered_map<std::string, std::size_t> index;
  for (const RivuJob& job : *m_jobs) {
    if (job.projectId == m_projectId) putJobInPlace(result, index, job);
  }
  // Put last so that the active copy wins but keeps the listed position: jobs j1 and j2 with j1
  // active give the active j1, then j2.
  if (m_activeJob && m_activeJob->projectId == m_projectId) {
    putJobInPlace(result, index, *m_activeJob);
  }
  return result;
}

std::optional<RivuJob> TicketCollectionState::selectedProjectActiveJob() const {
  return RivuJobSelection::select(selectedProjectJobs());
}

std::map<std::string, std::string> TicketCollectionState::boardOrderByTicketId() const {
  std::map<std::string, std::string> result;
  if (!*m_boardEntries) return result;
  for (const auto& [ticketId, entry] : **m_boardEntries) result.emplace(ticketId, entry.boardOrder);
  return result;
}

const WorkReconciliation& TicketCollectionState::workReconciliation() const {
  if (!*m_reconciliation) {
    *m_reconciliation = WorkReconciler::reconcile(boardOrderByTicketId(), selectedProjectJobs(),
                                                  m_projectId, *m_reviewItems, *m_tickets);
  }
  return **m_reconciliation;
}

std::shared_ptr<const WorkReconciliation> TicketCollectionState::sharedWorkReconciliation() const {
  // This call has to come first to fill the slot; the returned pointer then shares ownership of
  // the slot and keeps the result alive after the state is gone.
  const WorkReconciliation& work = workReconciliation();
  return {m_reconciliation, &work};
}

}  // namespace trevix
