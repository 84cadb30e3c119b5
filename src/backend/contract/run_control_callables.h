#pragma once

// The callables of a member's control over a ticket's run: pausing, resuming, cancelling or
// taking it out of the queue, authorizing its merge, settling a merge made elsewhere, and
// returning the runs of a host that stopped answering to the queue.

#include "base/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace trevix {
class FieldReader;
class FieldWriter;
}  // namespace trevix

namespace trevix::contract {

// The ticket and its run that a control names.
struct TicketRunScope {
  std::string organizationId;
  std::string projectId;
  std::string ticketId;
  std::string runId;

  void writeTo(FieldWriter& writer) const;
  static TicketRunScope readFrom(const FieldReader& r);
};

struct ControlTicketRun {
  static constexpr std::string_view kName = "controlTicketRun";

  struct Request {
    TicketRunScope scope;
    std::string action;  // "pause", "resume", "cancel" or "removeFromQueue"
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The transition as the backend stored it; the client reads it by its record's rule.
  struct Answer {
    Value transition;

    Value toMap() const { return transition; }
    static Answer fromMap(const Value& map) { return Answer{map}; }
  };
};

struct AuthorizeTicketMerge {
  static constexpr std::string_view kName = "authorizeTicketMerge";

  struct Request {
    TicketRunScope scope;
    std::string candidateReadyId;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The authorization as the backend stored it; the client reads it by its record's rule.
  struct Answer {
    Value authorization;

    Value toMap() const { return authorization; }
    static Answer fromMap(const Value& map) { return Answer{map}; }
  };
};

struct ReconcileExternallyMergedTicketReview {
  static constexpr std::string_view kName = "reconcileExternallyMergedTicketReview";

  struct Request {
    TicketRunScope scope;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // Read leniently: the client compares the echoes with what it asked about.
  struct Answer {
    std::string runId;
    std::string ticketId;
    bool merged = false;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct ReconcileStaleHostRuns {
  static constexpr std::string_view kName = "reconcileStaleHostRuns";

  struct Request {
    std::string hostId;
    std::string sessionId;
    std::string observedLastSeenAtIso8601;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // Read leniently: the client only needs the call to have succeeded.
  struct Answer {
    std::string hostId;
    bool stale = false;
    std::vector<std::string> releasedRunIds;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
