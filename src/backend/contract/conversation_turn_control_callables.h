#pragma once

// The callables a host makes while a conversation turn runs: what it did with a steering message,
// the outcome of an action of the agent's tools, and the receipts of a message's attachments it
// gathered before the agent ran.

#include "backend/contract/conversation_callables.h"
#include "backend/contract/conversation_turn_callables.h"
#include "backend/contract/host_launch.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::contract {

struct RouteProjectConversationTurn {
  static constexpr std::string_view kName = "routeProjectConversationTurn";

  struct Request {
    ConversationTurnHold hold;  // under the routing keys
    std::string disposition;    // one of the dispositions the server knows
    std::string idempotencyKey;
    std::optional<std::string> ticketId;  // required for ticket steering and merges
    std::optional<std::string> instruction;
    // Sent only when given.
    std::optional<std::string> ticketTitle;
    std::optional<std::string> ticketDescription;
    std::optional<std::string> workTier;
    std::optional<std::vector<std::string>> requestedHostCapabilities;
    std::optional<bool> mergeWhenReady;
    std::optional<bool> previewRequired;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct ControlProjectConversationTicket {
  static constexpr std::string_view kName = "controlProjectConversationTicket";

  // The run a ticket action comes from, under that run's lease.
  struct RunSource {
    std::string organizationId;
    std::string projectId;
    std::string sourceRunId;
    HostLaunch launch;
    std::string leaseToken;
    std::int64_t fence = 0;
    std::int64_t sourceScopeRevision = 0;  // zero or more
  };
  // From a conversation turn (its lease under the routing keys) or from a run, never both.
  struct Request {
    std::optional<ConversationTurnHold> turn;
    std::optional<RunSource> run;
    std::string ticket;
    std::string action;  // the server refuses an unknown one with its own sentence
    std::string directiveQuote;
    std::string idempotencyKey;
    std::string directiveMessageId;          // from a turn
    std::optional<std::string> instruction;  // from a run, sent only when given

    // The organization and project the action is in, from whichever source.
    const std::string& organizationId() const;
    const std::string& projectId() const;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct SteerProjectConversationTurn {
  static constexpr std::string_view kName = "steerProjectConversationTurn";

  struct Request {
    ConversationTurnHold hold;
    std::optional<std::int64_t> controlSequence;
    std::optional<std::int64_t> afterAssistantSequence;
    std::string outcome;  // "accepted", "queued" or "failed"
    std::optional<std::string> outcomeDetail;  // at most 12,000 code units
    std::string steeringMessageId;             // never the turn's own message
    // Sent with an accepted message only.
    std::optional<std::string> steeringMessageBody;
    std::optional<std::string> steeringMessageCreatedAtIso8601;
    std::optional<std::string> requestedProvider;
    std::optional<std::int64_t> expectedConversationGeneration;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct RecordProjectConversationActionOutcome {
  static constexpr std::string_view kName = "recordProjectConversationActionOutcome";

  struct Request {
    ConversationTurnHold hold;
    std::optional<std::string> actionId;  // required by the server: trimmed, not blank
    std::string outcome;                  // "rejected"
    std::optional<std::string> detail;    // at most 12,000 code units

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct AcknowledgeProjectConversationAttachments {
  static constexpr std::string_view kName = "acknowledgeProjectConversationAttachments";

  // One attachment as the host received it.
  struct Receipt {
    std::string id;
    std::string checksumSha256;  // trimmed, at most 64 code units
    std::optional<std::int64_t> byteCount;

    Value toMap() const;
  };
  struct Request {
    HostLaunch launch;
    TurnMessageAddress address;
    std::vector<Receipt> receipts;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The message's attachments after the receipts, as stored; read leniently.
  struct Answer {
    std::string messageId;
    std::vector<Value> attachments;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
