#pragma once

// What the board reads of a project's board projection: its event log and its cards, by id and by
// section page. The workspace gateway serves it; tests use a projection of their own. Runs on the
// engine's event loop; the caller keeps it alive until its tasks end.

#include "base/async/stream.h"
#include "gateway/foundation/rivu_ticket_board.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class TicketBoardProjection {
 public:
  static constexpr int kPageSize = 20;
  static constexpr std::size_t kReadChunk = 20;

  virtual ~TicketBoardProjection() = default;
  // Batches of at most the newest 128 events, each delivered again whole with every change.
  virtual Stream<RivuTicketBoardEvents> observeTicketBoardEvents(std::string projectId) = 0;
  // The existing cards among 1 to 20 ids; a card that does not exist is missing.
  virtual QCoro::Task<std::vector<RivuTicketBoardEntry>> readTicketBoardEntries(
      std::string projectId, std::vector<std::string> ticketIds) = 0;
  // Up to 20 cards of the section after `afterBoardOrder`.
  virtual QCoro::Task<RivuTicketBoardWindow> loadTicketBoardSectionPage(
      std::string projectId, RivuTicketBoardSection section,
      std::optional<std::string> afterBoardOrder) = 0;
};

}  // namespace trevix
