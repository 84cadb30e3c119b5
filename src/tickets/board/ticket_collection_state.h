#pragma once

#include "gateway/foundation/rivu_ticket_board.h"
#include "models/rivu_epic.h"
#include "models/rivu_job.h"
#include "models/rivu_review_item.h"
#include "models/rivu_ticket.h"
#include "tickets/board/shared_records.h"
#include "tickets/board/work_reconciler.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

using TicketBoardEntries = std::map<std::string, RivuTicketBoardEntry>;

// What the board knows about one project. Immutable: every change makes a new state through
// `copyWith`, so a state's work reconciliation is computed once and shared by its copies.
class TicketCollectionState {
 public:
  struct Changes {
    std::optional<std::vector<RivuTicket>> tickets{};
    std::optional<std::vector<RivuJob>> jobs{};
    std::optional<std::vector<RivuReviewItem>> reviewItems{};
    std::optional<RivuJob> activeJob{};
    bool clearActiveJob = false;
    std::optional<TicketBoardEntries> boardEntriesByTicketId{};
  };

  // The empty state of a project.
  explicit TicketCollectionState(std::string projectId);
  TicketCollectionState(std::string projectId, std::vector<RivuEpic> epics,
                        std::vector<RivuTicket> tickets, std::vector<RivuJob> jobs,
                        std::vector<RivuReviewItem> reviewItems, std::optional<RivuJob> activeJob,
                        std::optional<TicketBoardEntries> boardEntriesByTicketId);

  TicketCollectionState copyWith(Changes changes) const;

  const std::string& projectId() const { return m_projectId; }
  const std::vector<RivuEpic>& epics() const { return *m_epics; }
  const std::vector<RivuTicket>& tickets() const { return *m_tickets; }
  const std::vector<RivuJob>& jobs() const { return *m_jobs; }
  const std::vector<RivuReviewItem>& reviewItems() const { return *m_reviewItems; }
  const std::optional<RivuJob>& activeJob() const { return m_activeJob; }
  // Absent reads as empty everywhere.
  const std::optional<TicketBoardEntries>& boardEntriesByTicketId() const {
    return *m_boardEntries;
  }

  // The same lists, shared rather than copied; absent entries read as none.
  SharedRecords<std::vector<RivuTicket>> sharedTickets() const {
    return SharedRecords<std::vector<RivuTicket>>(m_tickets);
  }
  SharedRecords<std::vector<RivuReviewItem>> sharedReviewItems() const {
    return SharedRecords<std::vector<RivuReviewItem>>(m_reviewItems);
  }
  SharedRecords<TicketBoardEntries> sharedBoardEntries() const;
  // Whether both hold the very same tickets, records and board entries (shared, not equal).
  bool sharesBoardWith(const TicketCollectionState& other) const {
    return m_tickets == other.m_tickets && m_reviewItems == other.m_reviewItems &&
           m_boardEntries == other.m_boardEntries;
  }

  // The project's jobs, one per id (a later one replaces the earlier in its place), with the
  // active job put the same way when it is of this project.
  std::vector<RivuJob> selectedProjectJobs() const;
  std::optional<RivuJob> selectedProjectActiveJob() const;
  std::map<std::string, std::string> boardOrderByTicketId() const;
  const WorkReconciliation& workReconciliation() const;
  // The same reconciliation, kept alive by whoever holds it past this state.
  std::shared_ptr<const WorkReconciliation> sharedWorkReconciliation() const;
  const std::vector<RivuJob>& activeWorkJobs() const { return workReconciliation().activeJobs; }
  bool hasActiveWork() const { return !activeWorkJobs().empty(); }

 private:
  std::string m_projectId;
  std::shared_ptr<const std::vector<RivuEpic>> m_epics;
  std::shared_ptr<const std::vector<RivuTicket>> m_tickets;
  std::shared_ptr<const std::vector<RivuJob>> m_jobs;
  std::shared_ptr<const std::vector<RivuReviewItem>> m_reviewItems;
  std::optional<RivuJob> m_activeJob;
  // Shared like the lists: a copy of the state copies no entry.
  std::shared_ptr<const std::optional<TicketBoardEntries>> m_boardEntries;
  // Filled on first read; shared by copies of this very state, never by a `copyWith` result.
  std::shared_ptr<std::optional<WorkReconciliation>> m_reconciliation;
};

}  // namespace trevix
