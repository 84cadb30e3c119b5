#pragma once

// The callables of a conversation turn as a host works on it: the claim of the next turn and its
// lease, the calls that end a turn under that lease, and the assistant messages an execution
// publishes under a turn lease or a run lease.

#include "backend/contract/conversation_callables.h"
#include "backend/contract/host_launch.h"
#include "backend/contract/run_lease_callables.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::contract {

// The message a turn answers: "organizationId", "projectId", "conversationId", "messageId".
struct TurnMessageAddress {
  std::string organizationId;
  std::string projectId;
  std::string conversationId;
  std::string messageId;

  void writeTo(FieldWriter& writer) const;
  // Each an identifier (trimmed).
  static TurnMessageAddress readFrom(const FieldReader& r);
};

// The lease a call is made under: the message, the launch, "leaseToken", "fence", and the
// lease's scope as the claim gave it ("conversationScopedLease", "targetTicketId").
struct ConversationTurnHold {
  // Routing and ticket control carry the lease under keys of their own.
  static constexpr const char* kTokenKey = "leaseToken";
  static constexpr const char* kFenceKey = "fence";
  static constexpr const char* kRoutingTokenKey = "conversationLeaseToken";
  static constexpr const char* kRoutingFenceKey = "conversationFence";

  TurnMessageAddress address;
  HostLaunch launch;
  std::string leaseToken;
  std::int64_t fence = 0;  // 1 or more
  bool conversationScopedLease = false;
  std::optional<std::string> targetTicketId;

  void writeTo(FieldWriter& writer, const char* tokenKey = kTokenKey,
               const char* fenceKey = kFenceKey) const;
  // The scope is the client's echo, read leniently.
  static ConversationTurnHold readFrom(const FieldReader& r, const char* tokenKey = kTokenKey,
                                       const char* fenceKey = kFenceKey);
};

// One assistant message of an execution: "id", "sequence", "text", "phase", "completed".
struct TurnAssistantMessage {
  std::string id;  // trimmed, at most 200 bytes
  std::int64_t sequence = 0;
  std::string text;  // at most 100,000 code units
  std::string phase;
  bool completed = false;

  Value toMap() const;
  // Strict: any breach fails the whole list at "assistantMessages".
  static TurnAssistantMessage readFrom(const Value& item, const FieldReader& r);
};

// What a work signal named: the message the claim is for, and what the host may use of it before
// the answer comes.
struct ClaimedTurnSignal {
  TurnMessageAddress address;
  Value targetTicketId;  // as the signal carried it
  std::string messageBody;
  std::optional<Value> messageAttachments;  // a list
  std::string messageCreatedAtIso8601;
  std::optional<std::int64_t> expectedConversationGeneration;  // zero or more
  std::optional<std::string> requestedProvider;

  Value toMap() const;
  void writeTo(FieldWriter& writer) const;
  static ClaimedTurnSignal readFrom(const FieldReader& r);
};

struct ClaimProjectConversationTurn {
  static constexpr std::string_view kName = "claimProjectConversationTurn";

  struct Request {
    bool sessionBoundLease = true;
    bool conversationScopedLease = true;
    std::vector<std::string> excludedConversationScopes;
    HostLaunch launch;
    std::string idempotencyKey;
    // A claim of the signalled message; without one, a recovery claim of the oldest waiting.
    std::optional<ClaimedTurnSignal> signal;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The lease when "available" is true; the client's lease record reads it.
  using Answer = ConversationRecordAnswer;
};

struct CompleteProjectConversationTurn {
  static constexpr std::string_view kName = "completeProjectConversationTurn";

  // What the turn ended in: a reply with its body, a ticket the conversation queued, or a
  // proposal draft. Each sends its own keys.
  enum class Outcome { reply, acceptedTicket, proposal };

  struct Request {
    ConversationTurnHold hold;
    Outcome outcome = Outcome::reply;
    std::optional<std::string> body;
    std::optional<std::string> acceptedTicketId;
    std::optional<std::string> proposalDraftId;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> reasoningLevel;
    std::optional<std::string> handoffSummary;
    std::optional<std::vector<TurnAssistantMessage>> assistantMessages;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The reply message's record, or the answered message's for a ticket or a proposal.
  using Answer = ConversationRecordAnswer;
};

struct FailProjectConversationTurn {
  static constexpr std::string_view kName = "failProjectConversationTurn";

  struct Request {
    ConversationTurnHold hold;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> handoffSummary;
    std::optional<std::string> failureCode;  // on the wire as "failureRivu"
    std::optional<std::string> failureMessage;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct ReleaseProjectConversationTurn {
  static constexpr std::string_view kName = "releaseProjectConversationTurn";

  struct Request {
    ConversationTurnHold hold;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> handoffSummary;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

// What both publications send after their lease.
struct AssistantPublication {
  std::string executionId;  // at most 200 bytes, not blank
  std::optional<std::string> provider;
  std::vector<TurnAssistantMessage> assistantMessages;  // at most 500

  void writeTo(FieldWriter& writer) const;
  static AssistantPublication readFrom(const FieldReader& r);
};

struct PublishProjectConversationMessages {
  static constexpr std::string_view kName = "publishProjectConversationMessages";

  struct Request {
    ConversationTurnHold hold;
    AssistantPublication publication;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct PublishRunMessages {
  static constexpr std::string_view kName = "publishRunMessages";

  struct Request {
    RunLeaseHold hold;
    AssistantPublication publication;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

}  // namespace trevix::contract
