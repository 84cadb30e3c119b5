#pragma once

#include "models/rivu_project.h"
#include "tickets/board/ticket_board_windows.h"
#include "tickets/board/ticket_collection_state.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

// What the board views read of the selected project's board: built by the board provider, never
// changed afterwards.
struct TicketBoardSnapshot {
  std::optional<RivuProject> project;
  TicketBoardSyncState syncState;
  std::vector<RivuTicket> tickets;
  std::vector<RivuJob> jobs;
  std::vector<RivuReviewItem> reviewItems;
  TicketBoardEntries boardEntriesByTicketId;
  std::map<RivuTicketBoardSection, TicketBoardSectionState> sectionStates;
  std::map<std::string, RivuTicketBoardSection> sectionByTicketId;
  std::set<std::string> providerChangeTicketIds;

  // The project's id; absent without a project.
  std::optional<std::string> projectId() const;
  // The stored state, else the default one.
  TicketBoardSectionState sectionState(RivuTicketBoardSection section) const;
  std::map<std::string, std::string> boardOrderByTicketId() const;
  std::optional<RivuTicketBoardSection> sectionForTicket(const std::string& ticketId) const;
};

}  // namespace trevix
