#pragma once

#include "base/value_fwd.h"

#include <string>

namespace trevix {

// The answer of "authorizeTicketMerge", and the route result of a ticket merge.
struct RivuTicketMergeAuthorization {
  std::string authorizationId;  // "authorizationId", else "id"
  std::string ticketId;
  std::string runId;

  static RivuTicketMergeAuthorization fromMap(const Value& map);
  // Complete when all three ids are present; else throws data-loss under
  // "authorize-ticket-merge".
  void requireComplete() const;

  friend bool operator==(const RivuTicketMergeAuthorization&,
                         const RivuTicketMergeAuthorization&) = default;
};

}  // namespace trevix
