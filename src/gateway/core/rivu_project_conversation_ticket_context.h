#pragma once

#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_ticket.h"

#include <optional>
#include <string>

namespace trevix {

// A ticket handed to a conversation turn as context: decoded from a claim answer, or built by the
// host's conversation scheduler when it completes a lease's context.
struct RivuProjectConversationTicketContext {
  std::string ticketId{};
  std::string code{};
  std::string title{};
  std::string description{};
  RivuTicketLifecycle lifecycle = RivuTicketLifecycle::planned;
  std::optional<std::string> currentRunId{};
  std::optional<std::string> createdAtIso8601{};
  std::optional<std::string> updatedAtIso8601{};
  std::optional<std::string> completedAtIso8601{};

  // Every text key must hold text or be absent ("mergePolicy" and "inspectionContext" included,
  // although they are not kept); throws RecordDecodeError otherwise.
  static RivuProjectConversationTicketContext fromMap(const Value& map);
  static RivuProjectConversationTicketContext fromMap(const Value& map, const ValuePath& path);

  friend bool operator==(const RivuProjectConversationTicketContext&,
                         const RivuProjectConversationTicketContext&) = default;
};

}  // namespace trevix
