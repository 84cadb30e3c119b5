/*
 * Gives each lease call a type of its own: the name it is called by, and the Request and Answer
 * structs that cross the wire as Value maps through toMap and fromMap. A run starts with
 * ClaimRunLease, whose answer brings the lease token and fence. The requests of the later calls
 * carry these in a RunLeaseHold, so a claim has to be answered before they can be filled in.
 * RunLeaseState is shared by the claim and the renewal, and RunTerminalAnswer by failing and both
 * completions, so a field changed in one of them changes several calls at once.
 */
#pragma once

// The callables of a run's lease, as a host holds it: claiming, renewing, releasing and ending
// it, and what the host records under it (checkpoints, pull requests, validations, delivery).

#include "backend/contract/host_launch.h"
#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix::contract {

// The lease a call is made under: "organizationId", "runId", the launch, "leaseToken", "fence".
struct RunLeaseHold {
  std::string organizationId;
  std::string runId;
  HostLaunch launch;
  std::string leaseToken;
  std::int64_t fence = 0;

  // Adds to a writer that the caller owns instead of returning a map, so a hold can be written
  // alongside the other fields of a request.
  void writeTo(FieldWriter& writer) const;
  // The caller opens the reader on its map first, and can go on reading the request's own fields
  // from the same one.
  static RunLeaseHold readFrom(const FieldReader& r);
};

// The lease's changing state, as a claim and a renewal answer it.
struct RunLeaseState {
  // Comes with the claim and again with a renewal, so a copy kept from the claim is out of date
  // once a renewal has been answered.
  Instant leaseExpiresAt;
  std::string phase;
  bool sessionBoundLease = false;
  bool mergeWhenReady = false;
  // By exact name on the client; any other value reads absent.
  std::optional<std::string> controlRequest;
  // An Instant here, while the renewal's acknowledgedControlRequestedAtIso8601 is a text, so
  // acknowledging a request means formatting this time.
  std::optional<Instant> controlRequestedAt;
  // The instruction and its provider are read only when its id is a text.
  std::optional<std::string> steeringInstructionId;
  // Each of the three steering fields is optional by itself, so an id may come without an
  // instruction or a provider; test the one you use.
  std::optional<std::string> steeringInstruction;
  std::optional<std::string> steeringProvider;

  void writeTo(FieldWriter& writer) const;
  static RunLeaseState readFrom(const FieldReader& r);
};

struct ClaimRunLease {
  static constexpr std::string_view kName = "claimRun";

  struct Request {
    std::string organizationId;
    std::string runId;
    // A default-built request asks for a session-bound lease, while RunLeaseState starts from
    // false. Take the answer's value as the lease's, not the one that was asked for.
    bool sessionBoundLease = true;
    std::optional<std::string> agentBackend;
    HostLaunch launch;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  // Has the same-named ids, token and fence as RunLeaseHold but no launch, so a hold built from a
  // lease needs the launch from elsewhere, such as the one the claim was sent with.
  struct Lease {
    std::string organizationId;
    std::string projectId;
    std::string runId;
    std::string ticketId;
    std::string hostId;
    std::string sessionId;
    std::string leaseToken;
    std::int64_t fence = 0;
    RunLeaseState state;
    bool idempotent = false;
    std::optional<std::string> agentBackend;
  };
  // The run could not start here: the reason code ("ticket_provider_unavailable",
  // "ticket_start_expired") and its sentence.
  struct Refusal {
    std::string reasonCode;
    std::string reason;
  };
  struct Answer {
    // Test this before reading lease. The lease member exists either way, and a default-built one
    // has an empty leaseToken and a fence of 0, which nothing in its type marks as unusable.
    std::optional<Refusal> refusal;
    Lease lease;  // when there is no refusal

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct RenewRunLease {
  static constexpr std::string_view kName = "renewRunLease";

  struct Request {
    RunLeaseHold hold;
    bool sessionBoundLease = true;
    std::string phase;
    std::string currentStep;
    // A renewal with nothing to acknowledge leaves this and the time below it empty.
    std::optional<std::string> acknowledgedControlRequest;
    std::optional<std::string> acknowledgedControlRequestedAtIso8601;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    // Only the changing state comes back, with no token or fence, so the host goes on using the
    // hold it renewed with.
    RunLeaseState state;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct ReleaseRunLease {
  static constexpr std::string_view kName = "releaseRunLease";

  struct Request {
    RunLeaseHold hold;
    std::string reason;
    bool pauseRequested = false;
    bool retainsLocalWork = false;  // sent only when true
    std::optional<std::string> providerUnavailableReason;
    std::optional<std::string> nextAgentBackend;
    std::optional<std::string> deliveryBlockedReason;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string runId;
    std::string phase;
    std::string recoveryScope;
    Instant releasedAt;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

// What ending a lease answers; the time under the callable's own key.
struct RunTerminalAnswer {
  std::string runId;
  std::string ticketId;
  std::string phase;
  std::string state;
  Instant terminalAt;
  // Unlike the plain idempotent flags of the other answers here, this one keeps "not said" apart
  // from false.
  std::optional<bool> idempotent;
  // Failing and completing share this type, so a reader can't count on the revision or the cleanup
  // fields being set.
  std::optional<std::string> integratedRevision;
  std::optional<std::string> completionCleanupId;
  std::optional<std::string> completionCleanupState;

  // The key must be the same for writing and reading: an answer written under "failedAtIso8601"
  // and read with "completedAtIso8601" would be searched for its time under a key it was not
  // written with. The two derived answers fix the key so that their callers need not pass it.
  Value toMap(std::string_view timeKey) const;
  static RunTerminalAnswer fromMap(const Value& map, std::string_view timeKey);
};

struct FailRun {
  static constexpr std::string_view kName = "failRun";

  struct Request {
    RunLeaseHold hold;
    std::string failureCode;  // on the wire as "failureRivu"
    std::string failureMessage;
    bool cancelled = false;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer : RunTerminalAnswer {
    // The base name has to be spelled out: this toMap hides the inherited one that takes a key, so
    // an unqualified call with an argument would not compile.
    Value toMap() const { return RunTerminalAnswer::toMap("failedAtIso8601"); }
    static Answer fromMap(const Value& map) {
      // The braces fill the base part directly, which works because Answer is an aggregate.
      // Declaring a constructor in it would break this line.
      return Answer{RunTerminalAnswer::fromMap(map, "failedAtIso8601")};
    }
  };
};

// What both completions send.
struct RunCompletionRequest {
  RunLeaseHold hold;
  // Required in the request, though the answer's integratedRevision is optional.
  std::string integratedRevision;
  std::optional<std::string> mergeRecordId;
  std::optional<std::string> mainLaneRevision;
  // Receipts stay untyped Values, so this header sets no rule for what one contains.
  std::vector<Value> deliveryReceipts;
  std::optional<Value> completionCleanupContext;

  Value toMap() const;
  static RunCompletionRequest fromMap(const Value& map);
};

// Built like FailRun::Answer, with its own time key. Being a separate type, it can't be mistaken
// for a failure at compile time.
struct RunCompletionAnswer : RunTerminalAnswer {
  Value toMap() const { return RunTerminalAnswer::toMap("completedAtIso8601"); }
  static RunCompletionAnswer fromMap(const Value& map) {
    return RunCompletionAnswer{RunTerminalAnswer::fromMap(map, "completedAtIso8601")};
  }
};

// Differs from CompleteLocalRun only in kName; a change to the shared request or answer reaches
// both.
struct CompleteRun {
  static constexpr std::string_view kName = "completeRun";
  using Request = RunCompletionRequest;
  using Answer = RunCompletionAnswer;
};

struct CompleteLocalRun {
  static constexpr std::string_view kName = "completeLocalRun";
  using Request = RunCompletionRequest;
  using Answer = RunCompletionAnswer;
};

struct CheckpointRun {
  static constexpr std::string_view kName = "checkpointRun";

  struct Request {
    RunLeaseHold hold;
    // The requests of RecordDraftPullRequest and RecordCandidateValidation have a checkpointId
    // too, so keep the value for them.
    std::string checkpointId;
    std::string branch;
    std::string commitSha;
    std::optional<std::string> baseCommitSha;
    std::string message;
    std::vector<std::string> paths;
    std::optional<Value> handoff;
    bool pushedToRemote = false;
    // Has its counterpart in RunLeaseState::steeringInstructionId, which a claim or renewal
    // brings; empty when there is no instruction to acknowledge.
    std::optional<std::string> acknowledgedSteeringInstructionId;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string checkpointId;
    std::string runId;
    std::int64_t sequence = 0;
    std::string branch;
    std::string commitSha;
    bool pushedToRemote = false;
    Instant createdAt;
    bool idempotent = false;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct RecordDraftPullRequest {
  static constexpr std::string_view kName = "recordDraftPullRequest";

  // Used in both the request and the answer, and without map functions of its own. A field added
  // here therefore has to be handled in the toMap and fromMap of both.
  struct PullRequest {
    std::string providerRepositoryId;
    std::int64_t pullRequestNumber = 0;
    std::string pullRequestUrl;
    std::string headBranch;
    std::string headSha;
    std::string baseBranch;
    std::string state;
    Instant openedAt;
  };
  struct Request {
    RunLeaseHold hold;
    std::string checkpointId;
    PullRequest pullRequest;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string runId;
    std::string checkpointId;
    PullRequest pullRequest;
    std::int64_t leaseFence = 0;
    Instant recordedAt;
    bool idempotent = false;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

struct RecordCandidateValidation {
  static constexpr std::string_view kName = "recordCandidateValidation";

  struct Request {
    RunLeaseHold hold;
    std::string validationId;
    std::string checkpointId;
    std::string candidateRevision;
    std::optional<std::string> baseRevision;
    std::string validationLaneRevision;
    // A default-built request already has this lane kind and both flags below set to true, so a
    // caller sets them only to depart from that.
    std::string laneKind = "validation";
    bool previewAfterMerge = true;
    bool passed = true;  // only passed validations are reported
    std::vector<std::string> stepKeys;
    std::vector<Value> checkResults;
    std::string summary;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Answer {
    std::string validationId;
    std::string runId;
    std::string checkpointId;
    std::string candidateRevision;
    std::string validationLaneRevision;
    std::string status;
    std::string digest;
    Instant validatedAt;
    bool idempotent = false;

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

// A candidate ready for delivery, as preparing a pull request or a local integration answers.
struct CandidateReadinessAnswer {
  std::string runId;
  std::string ticketId;
  std::string candidateValidationId;
  std::string integrationVerificationId;
  std::string candidateReadyId;
  std::string candidateRevision;
  Value mergePolicy;                   // read by the client's persisted-enum rule
  std::optional<std::string> disposition;  // read leniently; the client trims it
  // Number and address are optional separately, so finding one does not prove the other is there.
  std::optional<std::int64_t> pullRequestNumber;
  std::optional<std::string> pullRequestUrl;
  std::optional<Instant> readyAt;

  Value toMap() const;
  // Serves two calls: it is the whole answer of PrepareRunPullRequest and the review part of
  // IntegrateRunPullRequest's answer.
  static CandidateReadinessAnswer fromMap(const Value& map);
};

struct PrepareRunPullRequest {
  static constexpr std::string_view kName = "prepareRunPullRequest";

  struct Request {
    RunLeaseHold hold;
    std::string candidateValidationId;
    std::string retiredBranch;  // "ticketLaneRetirement": state "retired", branch, revision
    std::string retiredRevision;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  using Answer = CandidateReadinessAnswer;
};

struct IntegrateRunPullRequest {
  static constexpr std::string_view kName = "integrateRunPullRequest";

  struct Request {
    RunLeaseHold hold;
    std::string candidateValidationId;
    std::string idempotencyKey;

    Value toMap() const;
    static Request fromMap(const Value& map);
  };
  struct Integration {
    std::string runId;
    std::string ticketId;
    std::string candidateValidationId;
    std::string integrationVerificationId;
    std::string mergeRecordId;
    std::string defaultBranchTipRecordId;
    // Read this together with pullRequestNumber: a missing number is expected only when it is
    // true.
    bool noSourceChange = false;
    // Absent only when an unchanged source merged nothing.
    std::optional<std::int64_t> pullRequestNumber;
    std::string mergeMethod;
    std::string mergeCommitSha;
    std::string defaultBranch;
    std::string defaultBranchRevision;
    Instant mergedAt;
    bool idempotent = false;
  };
  // Only the exact disposition "review" waits for review, whatever merge fields come with it.
  struct Answer {
    // Test this first. While it is set, nothing has been merged, and integration is not to be
    // read, though a default-built one looks like an ordinary record with empty texts.
    std::optional<CandidateReadinessAnswer> review;
    Integration integration;  // when there is no review

    Value toMap() const;
    static Answer fromMap(const Value& map);
  };
};

}  // namespace trevix::contract
