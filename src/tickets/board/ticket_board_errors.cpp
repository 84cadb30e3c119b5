/*
 * Builds the errors that the ticket board synchronizer raises or stores as exception pointers, so
 * the stream's end can be reported without a throw, while the read coroutines rethrow theirs to
 * reach the drain's error handling.
 */
#include "tickets/board/ticket_board_errors.h"

#include "base/error.h"
#include "gateway/core/rivu_foundation_exception.h"

namespace trevix {

std::exception_ptr TicketBoardErrors::overtaken() {
  return std::make_exception_ptr(RivuFoundationException(
      "aborted", "synchronize-ticket-board", "The ticket board changed while it was read."));
}

std::exception_ptr TicketBoardErrors::streamEnded() {
  return std::make_exception_ptr(RivuFoundationException(
      "unavailable", "observe-ticket-board-events", "The ticket board event stream ended."));
}

std::exception_ptr TicketBoardErrors::sectionStalled() {
  return std::make_exception_ptr(Error("invalid_state", "The ticket section did not advance."));
}

}  // namespace trevix
