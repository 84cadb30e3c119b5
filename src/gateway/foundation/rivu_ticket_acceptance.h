#pragma once

#include "base/value_fwd.h"

#include <cstdint>
#include <string>

namespace trevix {

// The answer of "acceptTicketDraft".
struct RivuTicketAcceptance {
  std::string ticketId;
  std::int64_t number = 0;

  static RivuTicketAcceptance fromMap(const Value& map);
  // Complete with a ticket id and a number above 0; else throws data-loss under
  // "accept-ticket-draft".
  void requireComplete() const;

  friend bool operator==(const RivuTicketAcceptance&, const RivuTicketAcceptance&) = default;
};

}  // namespace trevix
