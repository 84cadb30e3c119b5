/*
 * Computes what dragging a card does to the board, without touching any shared state. singleMove()
 * reduces two id lists to one moved ticket and its neighbours. The other two functions apply a
 * requested order to board entries and to ticket positions; both reuse the places the named
 * tickets already hold, so cards outside the request keep their slots.
 */
#include "tickets/actions/ticket_reordering.h"

#include "base/error.h"

#include <algorithm>
#include <map>

namespace trevix {

namespace {

std::vector<std::string> reorderIdsWithout(const std::vector<std::string>& ids,
                                           const std::string& removed) {
  std::vector<std::string> kept;
  kept.reserve(ids.size());
  for (const std::string& id : ids) {
    if (id != removed) kept.push_back(id);
  }
  return kept;
}

}  // namespace

Error TicketReordering::orderChanged() {
  return Error("invalid_state", "The ticket order changed. Try again.");
}

// The separator keeps different lists apart when compared as text: {ab, c} gives "ab|c" and {a,
// bc} gives "a|bc".
std::string TicketReordering::joined(const std::vector<std::string>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += '|';
    text += ids[i];
  }
  return text;
}

// Tries each id in turn: if both lists agree once it is taken out, it alone accounts for the
// change. From a b c d to b c a d, taking out b or c leaves different lists, but taking out a
// leaves b c d twice, so a moved, after c and before d. When two neighbours swap, either would fit
// and the one first in the request is reported.
std::optional<TicketReordering::Move> TicketReordering::singleMove(
    const std::vector<std::string>& current, const std::vector<std::string>& requested) {
  if (current.size() != requested.size()) return std::nullopt;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const std::string& id = requested[i];
    if (joined(reorderIdsWithout(current, id)) != joined(reorderIdsWithout(requested, id))) {
      continue;
    }
    Move move{.ticketId = id, .afterTicketId = std::nullopt, .beforeTicketId = std::nullopt};
    if (i > 0) move.afterTicketId = requested[i - 1];
    if (i + 1 < requested.size()) move.beforeTicketId = requested[i + 1];
    return move;
  }
  return std::nullopt;
}

TicketBoardEntries TicketReordering::reorderedBoardEntries(
    const TicketBoardEntries& entries, const std::vector<std::string>& requested,
    RivuTicketBoardSection section) {
  const std::string prefix = RivuSurfaceProjectionValues::sectionStart(section);
  std::vector<std::string> taken;
  std::vector<std::string> orders;
  for (const std::string& id : requested) {
    const auto found = entries.find(id);
    // Unknown ids and cards whose key belongs to another section give up no key and receive none.
    if (found == entries.end() || !found->second.boardOrder.starts_with(prefix)) continue;
    taken.push_back(id);
    orders.push_back(found->second.boardOrder);
  }
  // Sorted keys go out in request order: if A, B, C hold k1, k2, k3 and the request is C, A, B,
  // then C gets k1, A gets k2 and B gets k3.
  std::sort(orders.begin(), orders.end());
  TicketBoardEntries reordered = entries;
  for (std::size_t k = 0; k < taken.size(); ++k) reordered.at(taken[k]).boardOrder = orders[k];
  return reordered;
}

std::vector<RivuTicket> TicketReordering::reorderTicketValues(
    const std::vector<RivuTicket>& tickets, const std::string& projectId,
    const std::vector<std::string>& requested) {
  std::vector<const RivuTicket*> sorted;
  for (const RivuTicket& ticket : tickets) {
    if (ticket.projectId == projectId) sorted.push_back(&ticket);
  }
  // The stable sort keeps tickets with equal positions in their incoming order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const RivuTicket* a, const RivuTicket* b) {
    return a->position < b->position;
  });
  std::map<std::string, const RivuTicket*> byId;
  for (const RivuTicket* ticket : sorted) byId.emplace(ticket->id, ticket);
  std::vector<const RivuTicket*> moved;
  for (const std::string& id : requested) {
    if (const auto found = byId.find(id); found != byId.end()) moved.push_back(found->second);
  }
  const auto isRequested = [&requested](const std::string& id) {
    return std::find(requested.begin(), requested.end(), id) != requested.end();
  };
  // The requested tickets take, in their new order, the places they held together.
  std::vector<RivuTicket> sequence;
  std::size_t next = 0;
  // With a b c d and the request d b, the places of b and d are refilled in that order, giving a d
  // c b at positions 0 to 3.
  for (const RivuTicket* ticket : sorted) {
    const bool replaced = isRequested(ticket->id) && next < moved.size();
    sequence.push_back(replaced ? *moved[next++] : *ticket);
    sequence.back().position = static_cast<std::int64_t>(sequence.size() - 1);
  }
  std::vector<RivuTicket> result;
  result.reserve(tickets.size());
  std::size_t k = 0;
  for (const RivuTicket& ticket : tickets) {
    // Slots of other projects stay where they are in the list. The sequence has exactly one ticket
    // for each slot of this project, so k stays in range.
    result.push_back(ticket.projectId == projectId ? sequence[k++] : ticket);
  }
  return result;
}

}  // namespace trevix
