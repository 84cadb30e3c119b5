#pragma once

// The callables of a project's tickets on the board: dismissing a ticket draft, moving a ticket
// between its neighbours, archiving it, and repairing the board's projections page by page.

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

struct RefreshSurfaceProjections {
  static constexpr std::string_view kName = "refreshSurfaceProjections";

  struct Request {
    std::string projectId;        // not sent when blank; the server requires it
    std::optional<Value> cursor;  // the previous answer's, as it came

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // Complete unless "complete" is exactly false; then "cursor" names the next page.
  struct Answer {
    bool complete = true;
    Value cursor;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
