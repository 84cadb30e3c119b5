#pragma once

#include <exception>

namespace trevix {

// Errors of the board's reads, classified as RivuFailures::classify reads them.
struct TicketBoardErrors {
  // Reads overtaken by board events too often in a row: a conflict, retried by itself.
  static std::exception_ptr overtaken();
  // The event stream ended: unavailable, retried by itself.
  static std::exception_ptr streamEnded();
  // A section page that neither completes the section nor moves its cursor; not retried.
  static std::exception_ptr sectionStalled();
};

}  // namespace trevix
