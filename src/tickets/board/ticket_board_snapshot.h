#pragma once

#include "models/rivu_project.h"
#include "tickets/board/shared_records.h"
#include "tickets/board/ticket_board_windows.h"
#include "tickets/board/ticket_collection_state.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

// What the board views read of the selected project's board: built by the board provider, never
// changed afterwards. Its lists are shared with the board's state where they are the same.
struct TicketBoardSnapshot {
  std::optional<RivuProject> project;
  TicketBoardSyncState syncState;
  SharedRecords<std::vector<RivuTicket>> tickets;
  SharedRecords<std::vector<RivuJob>> jobs;
  SharedRecords<std::vector<RivuReviewItem>> reviewItems;
  SharedRecords<TicketBoardEntries> boardEntriesByTicketId;
  std::map<RivuTicketBoardSection, TicketBoardSectionState> sectionStates;
  std::map<std::string, RivuTicketBoardSection> sectionByTicketId;
  std::set<std::string> providerChangeTicketIds;
  // The reconciliation of these very tickets, jobs, records and orders, when the board's state
  // already made it (shared with that state); else `work()` makes it.
  std::shared_ptr<const WorkReconciliation> reconciled{};

  // The project's id; absent without a project.
  std::optional<std::string> projectId() const;
  // The stored state, else the default one.
  TicketBoardSectionState sectionState(RivuTicketBoardSection section) const;
  std::map<std::string, std::string> boardOrderByTicketId() const;
  std::optional<RivuTicketBoardSection> sectionForTicket(const std::string& ticketId) const;
  // The project's work: `reconciled`, else reconciled from the snapshot's lists.
  std::shared_ptr<const WorkReconciliation> work() const;
};

}  // namespace trevix
