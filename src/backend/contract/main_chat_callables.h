#pragma once

// The callables of the project's Main Chat lane, as a host works on it: the lease of the lane's
// current generation (claim, renewal, release, failure) and what the host reports under it
// (checkpoints, pull requests, integration and merge, the rollback of a local integration, the
// discard of a generation). Answers that are records (a generation, an integration, a discard)
// are read by the client's record types.

#include "backend/contract/conversation_callables.h"
#include "backend/contract/host_launch.h"
#include "backend/contract/map_answer.h"
#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::contract {

// The lease a call is made under: "organizationId", "projectId", "laneId", "generationId",
// "scopeRevision", the launch, "leaseToken", "fence".
struct MainChatLeaseHold {
  std::string organizationId;
  std::string projectId;
  std::string laneId;
  std::string generationId;
  std::int64_t scopeRevision = 0;
  HostLaunch launch;
  std::string leaseToken;
  std::int64_t fence = 0;

  void writeTo(FieldWriter& writer) const;
  // The lane and scope are the client's echo, read leniently; the fence is an integer of 1 or
  // more.
  static MainChatLeaseHold readFrom(const FieldReader& r);
};

struct ClaimMainChatChange {
  static constexpr std::string_view kName = "claimMainChatChange";

  // The lease of a stopped generation, which only the launch that held it may take again to
  // finish its stop: as the generation stored it when it stopped.
  struct StopCleanup {
    std::string generationId;
    // Read leniently: a sequence or fence that is no integer matches no stop.
    std::optional<std::int64_t> sequence;
    std::optional<std::int64_t> fence;
    std::string sessionId;  // trimmed
  };
  struct Request {
    bool sessionBoundLease = true;
    std::string organizationId;
    std::string projectId;
    HostLaunch launch;
    std::optional<StopCleanup> stopCleanup;  // when "stopCleanupGenerationId" is not blank
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The lease when "available" is true, else nothing; the client's lease record reads it.
  using Answer = MapAnswer;
};

struct RenewMainChatChange {
  static constexpr std::string_view kName = "renewMainChatChange";

  struct Request {
    MainChatLeaseHold hold;
    bool sessionBoundLease = true;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // The renewed lease, as the client's lease record reads it.
  using Answer = MapAnswer;
};

struct ReleaseMainChatChange {
  static constexpr std::string_view kName = "releaseMainChatChange";

  struct Request {
    MainChatLeaseHold hold;
    std::string reason;  // trimmed, at most 900 code units, not empty

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // Read leniently: the client only needs the call to have answered.
  struct Answer {
    bool released = false;
    std::string generationId;
    std::string status;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct FailMainChatChange {
  static constexpr std::string_view kName = "failMainChatChange";

  struct Request {
    MainChatLeaseHold hold;
    std::string failureCode;     // on the wire as "failureRivu"; at most 200 code units
    std::string failureMessage;  // at most 3500 code units

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct RecordMainChatCheckpoint {
  static constexpr std::string_view kName = "recordMainChatCheckpoint";

  struct Request {
    MainChatLeaseHold hold;
    std::string checkpointId;
    std::string branch;
    std::string commitSha;
    std::string baseCommitSha;
    std::string message;
    std::optional<std::string> workerOutcome;
    std::vector<std::string> paths;
    bool pushedToRemote = false;
    std::vector<std::string> sourceMessageIds;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct RecordMainChatPullRequest {
  static constexpr std::string_view kName = "recordMainChatPullRequest";

  struct Request {
    MainChatLeaseHold hold;
    std::string checkpointId;
    std::string providerRepositoryId;
    std::int64_t pullRequestNumber = 0;  // 1 or more
    std::string pullRequestUrl;
    std::string headBranch;
    std::string headSha;
    std::string baseBranch;
    std::string state;
    std::string openedAtIso8601;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct IntegrateMainChatMerge {
  static constexpr std::string_view kName = "integrateMainChatMerge";

  // A local integration names all three; a remote one none.
  struct Request {
    MainChatLeaseHold hold;
    std::string checkpointId;
    std::optional<std::string> integratedRevision;
    std::optional<std::string> mainLaneRevision;
    std::optional<std::string> localIntegrationAuthorizationId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct CompleteMainChatMerge {
  static constexpr std::string_view kName = "completeMainChatMerge";

  struct Request {
    MainChatLeaseHold hold;
    std::string checkpointId;
    std::string integratedRevision;
    std::string mainLaneRevision;
    std::string mergeRecordId;
    std::string completionMessage;
    std::string provider;
    std::optional<std::string> model;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct RollbackMainChatLocalIntegration {
  static constexpr std::string_view kName = "rollbackMainChatLocalIntegration";

  struct Request {
    MainChatLeaseHold hold;
    std::string localIntegrationAuthorizationId;
    std::string restoredDefaultBranchRevision;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct PrepareMainChatDiscard {
  static constexpr std::string_view kName = "prepareMainChatDiscard";

  struct Request {
    MainChatLeaseHold hold;
    std::string discardAuthorizationId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

struct CompleteMainChatDiscard {
  static constexpr std::string_view kName = "completeMainChatDiscard";

  struct Request {
    MainChatLeaseHold hold;
    std::string discardAuthorizationId;
    std::string discardRecordId;
    std::string mainLaneRevision;
    std::string previewRevision;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = ConversationRecordAnswer;
};

}  // namespace trevix::contract
