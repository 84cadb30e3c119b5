#pragma once

// The callables of a project's tickets on the board: dismissing a ticket draft, moving a ticket
// between its neighbours and archiving it.

#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

struct DiscardTicketDraft {
  static constexpr std::string_view kName = "discardTicketDraft";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string draftId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // "accepted" when the draft became a ticket first, "dismissed" otherwise; the client refuses
  // anything else.
  struct Answer {
    std::string draftId;
    std::string status;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct ReorderTickets {
  static constexpr std::string_view kName = "reorderTickets";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string ticketId;
    std::optional<std::string> beforeTicketId;  // sent only when there is one
    std::optional<std::string> afterTicketId;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string ticketId;
    Value rank;  // as the board stores it

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct ArchiveTicket {
  static constexpr std::string_view kName = "archiveTicket";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string ticketId;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string ticketId;
    std::string archivedAtIso8601;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
