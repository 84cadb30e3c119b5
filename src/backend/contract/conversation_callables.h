#pragma once

// The callables of a project conversation as its members and hosts reach it: opening, controlling
// and clearing it, sending a failed message again, a host's notice of a preview that could not
// launch, and preparing the conversation's feed.

#include "backend/contract/host_launch.h"
#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix::contract {

// Which conversation a call is about: "organizationId", "projectId", "conversationId".
struct ConversationAddress {
  std::string organizationId;
  std::string projectId;
  std::string conversationId;

  void writeTo(FieldWriter& writer) const;
  // Each an identifier (trimmed).
  static ConversationAddress readFrom(const FieldReader& r);
};

// An answer that is one stored record's map (a conversation, a message, a control), as the
// client's records decode it.
struct ConversationRecordAnswer {
  Value record;

  Value toMap() const { return record; }
  static ConversationRecordAnswer fromMap(const Value& map) { return {map}; }
};

struct OpenProjectConversation {
  static constexpr std::string_view kName = "openProjectConversation";

  struct Request {
    ConversationAddress address;
    // A sketch's own conversation, "sketch-<sketchId>"; left out otherwise.
    std::optional<std::string> sketchId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct ControlProjectConversation {
  static constexpr std::string_view kName = "controlProjectConversation";

  struct Request {
    ConversationAddress address;
    // "stop" or "resume"; the server refuses anything else with its own sentence.
    std::string action;
    std::string idempotencyKey;
    std::optional<std::string> targetTicketId;
    // Sent only when the caller knows the control's sequence.
    std::optional<std::int64_t> expectedSequence;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct ClearProjectConversation {
  static constexpr std::string_view kName = "clearProjectConversation";

  struct Request {
    ConversationAddress address;
    std::string clearRequestId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct RetryProjectConversationMessage {
  static constexpr std::string_view kName = "retryProjectConversationMessage";

  struct Request {
    ConversationAddress address;
    std::string messageId;
    // The failed dispatch's revision as the client saw it, compared as it is.
    Value expectedFailureRevision;
    std::optional<std::string> targetTicketId;
    std::optional<std::int64_t> expectedConversationGeneration;  // zero or more
    std::optional<std::string> requestedProvider;                // trimmed; blank reads absent

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    Value message;  // the message's record map

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct RecordProjectPreviewLaunchIssue {
  static constexpr std::string_view kName = "recordProjectPreviewLaunchIssue";

  struct Request {
    ConversationAddress address;
    std::string attemptId;
    HostLaunch launch;
    std::string issueCode;  // on the wire as "issueRivu"; trimmed, not blank
    // Trimmed; blank reads absent. The failure code is "failureRivu" on the wire.
    std::optional<std::string> failureCode;
    std::optional<std::string> failureMessage;
    std::optional<std::string> sourceRevision;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

// Where a feed's backfill goes on: after the message created at that time with that id.
struct ConversationFeedCursor {
  Instant createdAt;
  std::string messageId;

  // A payload's cursor map, read under the payload's policy at "payload.backfillCursor".
  static ConversationFeedCursor fromPayload(const Value& cursor);
};

struct OpenConversationFeed {
  static constexpr std::string_view kName = "openConversationFeed";

  struct Request {
    ConversationAddress address;
    std::int64_t limit = 20;
    // The cursor of the previous answer, sent back as it came; the server reads it.
    std::optional<Value> backfillCursor;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // Read leniently: the client decides what an answer without progress means.
  struct Answer {
    bool backfillComplete = false;
    std::optional<Value> backfillCursor;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
