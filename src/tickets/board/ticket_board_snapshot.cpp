/*
 * Answers lookups on a finished snapshot from its own maps and lists, changing nothing, with a
 * default or an absent value where a key or the project is missing.
 */
#include "tickets/board/ticket_board_snapshot.h"

namespace trevix {

std::optional<std::string> TicketBoardSnapshot::projectId() const {
  if (!project) return std::nullopt;
  return project->id;
}

// A section without a stored state is no error: the caller gets a default state by value.
TicketBoardSectionState TicketBoardSnapshot::sectionState(RivuTicketBoardSection section) const {
  const auto found = sectionStates.find(section);
  return found == sectionStates.end() ? TicketBoardSectionState{} : found->second;
}

std::map<std::string, std::string> TicketBoardSnapshot::boardOrderByTicketId() const {
  std::map<std::string, std::string> orders;
  for (const auto& [id, entry] : boardEntriesByTicketId) orders.emplace(id, entry.boardOrder);
  return orders;
}

// A reconciliation made here is not stored, so each call without `reconciled` does the work again;
// without a project the id passed is empty.
std::shared_ptr<const WorkReconciliation> TicketBoardSnapshot::work() const {
  if (reconciled) return reconciled;
  return std::make_shared<const WorkReconciliation>(WorkReconciler::reconcile(
      boardOrderByTicketId(), jobs, projectId().value_or(std::string()), reviewItems, tickets));
}

std::optional<RivuTicketBoardSection> TicketBoardSnapshot::sectionForTicket(
    const std::string& ticketId) const {
  const auto found = sectionByTicketId.find(ticketId);
  if (found == sectionByTicketId.end()) return std::nullopt;
  return found->second;
}

}  // namespace trevix
