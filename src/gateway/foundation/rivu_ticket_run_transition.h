#pragma once

#include "models/rivu_ticket.h"
#include "base/value_fwd.h"

#include <cstdint>
#include <string>

namespace trevix {

// The answer of "queueTicket".
struct RivuTicketRunTransition {
  std::string ticketId;
  std::string runId;
  std::int64_t attempt = 0;
  RivuTicketLifecycle state = RivuTicketLifecycle::queued;

  static RivuTicketRunTransition fromMap(const Value& map);
  // Complete with both ids, an attempt above 0, and the state queued (or, when the request asked
  // to start at once, queued, active, planned or errors); else throws data-loss under
  // "queue-ticket".
  void requireCompleteFor(bool startImmediately) const;

  friend bool operator==(const RivuTicketRunTransition&, const RivuTicketRunTransition&) = default;
};

}  // namespace trevix
