#pragma once

// The callables of a project's tickets on the board: accepting or dismissing a ticket draft,
// queueing a ticket, editing its details, moving it between its neighbours, archiving it, and
// repairing the board's projections page by page.

#include "backend/contract/map_answer.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

struct AcceptTicketDraft {
  static constexpr std::string_view kName = "acceptTicketDraft";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string draftId;
    std::string initialState;  // "planned", "queued" or "active"; the server words its refusal
    std::string idempotencyKey;
    Value edits;  // the fields the member changed, as given; the server checks it is a map

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;  // the acceptance as stored
};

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

struct QueueTicket {
  static constexpr std::string_view kName = "queueTicket";
  // Which queue states the client understands; the server does not read it.
  static constexpr std::int64_t kQueueStateVersion = 2;

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string ticketId;
    std::optional<bool> startImmediately;  // absent reads as false
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;  // the run transition as stored
};

struct UpdateTicketDetails {
  static constexpr std::string_view kName = "updateTicketDetails";

  struct Request {
    std::string organizationId;
    std::string projectId;
    std::string ticketId;
    // Kept as given; the server holds them to the ticket fields' limits.
    std::string title;
    std::optional<std::string> description;
    std::optional<bool> needsPreview;  // absent keeps the ticket's
    // Trimmed; absent (or blank) clears the ticket's own.
    std::optional<std::string> workTier;
    std::optional<std::string> reasoningLevel;
    std::optional<std::string> agentBackend;  // sent as null when absent
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = MapAnswer;  // the ticket's edited fields as stored; the client takes each by kind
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
    // Any answer: one that is no map says nothing more to repair, and is complete.
    static Answer fromAnswer(const Value& answer);
  };
};

}  // namespace trevix::contract
