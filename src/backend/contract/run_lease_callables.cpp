/*
 * Converts the messages of a run lease's life, from claim through renewal, checkpoint, validation
 * and pull request to release or another end, between typed structs and Value maps. A claim
 * request has no leaseToken or fence; its granted answer carries both, and the later requests
 * present them in a RunLeaseHold. RunLeaseHold, HostLaunch and RunLeaseState work on the message's
 * own writer or reader, so their keys mix with the message's. Requests are read through
 * payloadReader and answers through answerReader. Two answers have two shapes, which fromMap tells
 * apart by marker fields before it reads the rest.
 */
#include "backend/contract/run_lease_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix::contract {

namespace {

// Copies the elements as they are, with no check on their type. A null value gives an empty list
// unless the list is required; with required set, null falls through to the array check and fails
// like any other non-array.
std::vector<Value> valuesOf(const FieldReader& r, const char* key, bool required) {
  const Value& list = r.value(key);
  if (list.is_null() && !required) return {};
  if (!list.is_array()) r.fail("list", key);
  return std::vector<Value>(list.begin(), list.end());
}

// Keeps null apart from a wrong type: null means no map was given, while a string, number or list
// fails. The toMap methods write an unset map as an explicit null, which comes back through here
// as unset.
std::optional<Value> optionalMapOf(const FieldReader& r, const char* key) {
  const Value& given = r.value(key);
  if (given.is_null()) return std::nullopt;
  if (!given.is_object()) r.fail("map", key);
  return given;
}

// Accepts zero, so a fence of 0 passes while -1 or no integer at all fails. The dereference after
// the check relies on fail not returning.
std::int64_t nonNegativeInteger(const FieldReader& r, const char* key) {
  const std::optional<std::int64_t> value = r.optionalInteger(key);
  if (!value || *value < 0) r.fail("a count", key);
  return *value;
}

Value listOf(const std::vector<Value>& values) {
  return Value(values);
}

// An unset instant gives an empty string, so a caller that wants the key left out must test the
// instant first.
std::string isoOf(const std::optional<Instant>& instant) {
  return instant ? instant->toIso8601() : std::string();
}

}  // namespace

// Leaves taking the map to the caller, so the hold's and the launch's keys share one level with
// the request's own. A request field must not reuse one of their names, because a map keeps one
// value per key.
void RunLeaseHold::writeTo(FieldWriter& writer) const {
  writer.text("organizationId", organizationId).text("runId", runId);
  launch.writeTo(writer);
  writer.text("leaseToken", leaseToken).integer("fence", fence);
}

// Braced initialisers are evaluated from left to right, so the fields are checked in the order
// listed and the first bad one is the one that fails. The same holds for the other fromMap methods
// that build their result this way.
RunLeaseHold RunLeaseHold::readFrom(const FieldReader& r) {
  return RunLeaseHold{.organizationId = identifierField(r, "organizationId"),
                      .runId = identifierField(r, "runId"),
                      .launch = HostLaunch::readFrom(r),
                      .leaseToken = nonEmptyText(r, "leaseToken"),
                      .fence = nonNegativeInteger(r, "fence")};
}

// Shared by the claim answer and the renewal answer, so a key added here appears in both. The
// optional parts are written independently of one another; it is readFrom that ties the steering
// fields together.
void RunLeaseState::writeTo(FieldWriter& writer) const {
  writer.text("leaseExpiresAtIso8601", leaseExpiresAt.toIso8601())
      .text("phase", phase)
      .flag("sessionBoundLease", sessionBoundLease)
      .flag("mergeWhenReady", mergeWhenReady)
      .textIfPresent("controlRequest", controlRequest);
  // Without this test, isoOf would put an empty string where a reader expects a time.
  if (controlRequestedAt) writer.text("controlRequestedAtIso8601", isoOf(controlRequestedAt));
  writer.textIfPresent("steeringInstructionId", steeringInstructionId)
      .textIfPresent("steeringInstruction", steeringInstruction)
      .textIfPresent("steeringProvider", steeringProvider);
}

RunLeaseState RunLeaseState::readFrom(const FieldReader& r) {
  RunLeaseState state{.leaseExpiresAt = instantField(r, "leaseExpiresAtIso8601"),
                      .phase = nonEmptyText(r, "phase"),
                      .sessionBoundLease = r.flag("sessionBoundLease"),
                      .mergeWhenReady = r.flag("mergeWhenReady")};
  // A controlRequest of another type, such as null or a number, is passed over and leaves the
  // member unset instead of failing the whole state.
  if (r.value("controlRequest").is_string()) state.controlRequest = r.text("controlRequest");
  // Read outside the controlRequest test, so a time can be set with no request beside it. Code
  // that uses the time must check for the request separately.
  state.controlRequestedAt = lenientInstant(r, "controlRequestedAtIso8601");
  // The id decides whether there is any steering at all. With steeringInstruction "rebase" but a
  // null id, all three members stay unset; with a string id, the instruction and the provider are
  // each still optional.
  if (r.value("steeringInstructionId").is_string()) {
    state.steeringInstructionId = r.text("steeringInstructionId");
    state.steeringInstruction = r.optionalText("steeringInstruction");
    state.steeringProvider = r.optionalText("steeringProvider");
  }
  return state;
}

// ---- claimRun ----

Value ClaimRunLease::Request::toMap() const {
  // Writes the organization, run and launch one by one, because a RunLeaseHold would also need a
  // token and a fence.
  FieldWriter writer(8);
  writer.text("organizationId", organizationId)
      .text("runId", runId)
      .flag("sessionBoundLease", sessionBoundLease)
      .textIfPresent("agentBackend", agentBackend);
  launch.writeTo(writer);
  return writer.text("idempotencyKey", idempotencyKey).take();
}

// The idempotencyKey is read leniently here, unlike in PrepareRunPullRequest and
// IntegrateRunPullRequest, which read theirs with requiredTrimmedText.
ClaimRunLease::Request ClaimRunLease::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .runId = identifierField(r, "runId"),
                 .sessionBoundLease = r.flag("sessionBoundLease"),
                 .agentBackend = optionalTrimmedText(r, "agentBackend"),
                 .launch = HostLaunch::readFrom(r),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value ClaimRunLease::Answer::toMap() const {
  // A set refusal decides the shape: the lease is not looked at and three keys go out. The state
  // is always written as "planned", one of the two states that fromMap takes for a refusal.
  if (refusal) {
    return FieldWriter(3)
        .text("state", "planned")
        .text("reasonRivu", refusal->reasonCode)
        .text("reason", refusal->reason)
        .take();
  }
  FieldWriter writer(20);
  writer.text("organizationId", lease.organizationId)
      .text("projectId", lease.projectId)
      .text("runId", lease.runId)
      .text("ticketId", lease.ticketId)
      .text("hostId", lease.hostId)
      .text("sessionId", lease.sessionId)
      .text("leaseToken", lease.leaseToken)
      .integer("fence", lease.fence);
  // The state lies flat among the lease's own keys, which is why fromMap can hand the same reader
  // on to RunLeaseState::readFrom.
  lease.state.writeTo(writer);
  return writer.flag("idempotent", lease.idempotent)
      .textIfPresent("agentBackend", lease.agentBackend)
      .take();
}

ClaimRunLease::Answer ClaimRunLease::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  const std::string state = r.lenientText("state");
  const std::string reasonCode = r.lenientText("reasonRivu");
  // A refusal needs both a known state and a known reasonRivu. State "planned" with
  // "ticket_start_expired" is one; "planned" with some other reason goes on to the lease fields
  // below and must satisfy them. A new refusal reason has to be added here, or its answer will be
  // read as a lease.
  if ((state == "planned" || state == "errors") &&
      (reasonCode == "ticket_provider_unavailable" || reasonCode == "ticket_start_expired")) {
    const Value& reason = r.value("reason");
    // The reason must be a string but may be empty, and it is passed on unaltered.
    if (!reason.is_string()) r.fail("text", "reason");
    return Answer{.refusal = Refusal{.reasonCode = reasonCode, .reason = reason.get<std::string>()}};
  }
  Lease lease{.organizationId = nonEmptyText(r, "organizationId"),
              .projectId = nonEmptyText(r, "projectId"),
              .runId = nonEmptyText(r, "runId"),
              .ticketId = nonEmptyText(r, "ticketId"),
              .hostId = nonEmptyText(r, "hostId"),
              .sessionId = nonEmptyText(r, "sessionId"),
              .leaseToken = nonEmptyText(r, "leaseToken"),
              .fence = countField(r, "fence"),
              .state = RunLeaseState::readFrom(r),
              .idempotent = r.flag("idempotent")};
  lease.agentBackend = r.optionalText("agentBackend");
  // Only this path fills the lease. After a refusal it keeps its defaults, so refusal must be
  // tested before the lease is used.
  return Answer{.refusal = std::nullopt, .lease = std::move(lease)};
}

// ---- renewRunLease ----

Value RenewRunLease::Request::toMap() const {
  FieldWriter writer(12);
  hold.writeTo(writer);
  return writer.flag("sessionBoundLease", sessionBoundLease)
      .text("phase", phase)
      .text("currentStep", currentStep)
      .textIfPresent("acknowledgedControlRequest", acknowledgedControlRequest)
      .textIfPresent("acknowledgedControlRequestedAtIso8601",
                     acknowledgedControlRequestedAtIso8601)
      .take();
}

// The acknowledged request and its time are two separate optional texts, and no rule here demands
// one when the other is given. The time stays text, whereas RunLeaseState turns its control time
// into an instant.
RenewRunLease::Request RenewRunLease::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = RunLeaseHold::readFrom(r),
                 .sessionBoundLease = r.flag("sessionBoundLease"),
                 .phase = trimmedText(r, "phase"),
                 .currentStep = trimmedText(r, "currentStep"),
                 .acknowledgedControlRequest = optionalTrimmedText(r, "acknowledgedControlRequest"),
                 .acknowledgedControlRequestedAtIso8601 =
                     optionalTrimmedText(r, "acknowledgedControlRequestedAtIso8601")};
}

// The answer is nothing but the lease state laid flat at the top level, so fromMap can apply
// RunLeaseState::readFrom to the whole map.
Value RenewRunLease::Answer::toMap() const {
  FieldWriter writer(9);
  state.writeTo(writer);
  return writer.take();
}

RenewRunLease::Answer RenewRunLease::Answer::fromMap(const Value& map) {
  return Answer{.state = RunLeaseState::readFrom(answerReader(map))};
}

// ---- releaseRunLease ----

Value ReleaseRunLease::Request::toMap() const {
  FieldWriter writer(13);
  hold.writeTo(writer);
  writer.text("reason", reason).flag("pauseRequested", pauseRequested);
  // Written only when true, so false shows as an absent key. The pauseRequested flag above is
  // written either way.
  if (retainsLocalWork) writer.flag("retainsLocalWork", true);
  return writer.textIfPresent("providerUnavailableReason", providerUnavailableReason)
      .textIfPresent("nextAgentBackend", nextAgentBackend)
      .textIfPresent("deliveryBlockedReason", deliveryBlockedReason)
      .take();
}

// The three optional texts are read independently, and no rule ties them to reason or to each
// other, so a handler must be ready for several of them at once.
ReleaseRunLease::Request ReleaseRunLease::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = RunLeaseHold::readFrom(r),
                 .reason = trimmedText(r, "reason"),
                 .pauseRequested = r.flag("pauseRequested"),
                 .retainsLocalWork = r.flag("retainsLocalWork"),
                 .providerUnavailableReason = optionalTrimmedText(r, "providerUnavailableReason"),
                 .nextAgentBackend = optionalTrimmedText(r, "nextAgentBackend"),
                 .deliveryBlockedReason = optionalTrimmedText(r, "deliveryBlockedReason")};
}

Value ReleaseRunLease::Answer::toMap() const {
  return FieldWriter(4)
      .text("runId", runId)
      .text("phase", phase)
      .text("recoveryScope", recoveryScope)
      .text("releasedAtIso8601", releasedAt.toIso8601())
      .take();
}

ReleaseRunLease::Answer ReleaseRunLease::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.runId = nonEmptyText(r, "runId"),
                .phase = nonEmptyText(r, "phase"),
                .recoveryScope = nonEmptyText(r, "recoveryScope"),
                .releasedAt = instantField(r, "releasedAtIso8601")};
}

// ---- ending a lease ----

Value RunTerminalAnswer::toMap(std::string_view timeKey) const {
  // The caller chooses timeKey, so different endings can share this shape while naming their time
  // differently. fromMap must be given the same key, since it looks for terminalAt under that name
  // alone.
  return FieldWriter(9)
      .text("runId", runId)
      .text("ticketId", ticketId)
      .text("phase", phase)
      .text("state", state)
      .text(timeKey, terminalAt.toIso8601())
      .flagIfPresent("idempotent", idempotent)
      .textIfPresent("integratedRevision", integratedRevision)
      .textIfPresent("completionCleanupId", completionCleanupId)
      .textIfPresent("completionCleanupState", completionCleanupState)
      .take();
}

// Here idempotent is an optional flag, so an answer that does not carry it can be told from one
// that says false. The other answers with this key read it as a plain flag.
RunTerminalAnswer RunTerminalAnswer::fromMap(const Value& map, std::string_view timeKey) {
  const FieldReader r = answerReader(map);
  return RunTerminalAnswer{.runId = nonEmptyText(r, "runId"),
                           .ticketId = nonEmptyText(r, "ticketId"),
                           .phase = nonEmptyText(r, "phase"),
                           .state = nonEmptyText(r, "state"),
                           .terminalAt = instantField(r, timeKey),
                           .idempotent = r.optionalFlag("idempotent"),
                           .integratedRevision = r.optionalText("integratedRevision"),
                           .completionCleanupId = r.optionalText("completionCleanupId"),
                           .completionCleanupState = r.optionalText("completionCleanupState")};
}

Value FailRun::Request::toMap() const {
  FieldWriter writer(10);
  hold.writeTo(writer);
  // The member failureCode travels under the key failureRivu, so a search for the member's name
  // alone does not find the key that fromMap must match.
  return writer.text("failureRivu", failureCode)
      .text("failureMessage", failureMessage)
      .flag("cancelled", cancelled)
      .take();
}

FailRun::Request FailRun::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = RunLeaseHold::readFrom(r),
                 .failureCode = trimmedText(r, "failureRivu"),
                 .failureMessage = trimmedText(r, "failureMessage"),
                 .cancelled = r.flag("cancelled")};
}

Value RunCompletionRequest::toMap() const {
  FieldWriter writer(12);
  hold.writeTo(writer);
  return writer.text("integratedRevision", integratedRevision)
      .optionalText("mergeRecordId", mergeRecordId)
      .optionalText("mainLaneRevision", mainLaneRevision)
      .value("deliveryReceipts", listOf(deliveryReceipts))
      .value("completionCleanupContext",
             completionCleanupContext ? *completionCleanupContext : Value(nullptr))
      .take();
}

// A null receipts list and an empty one both come out as an empty vector, whereas a lone receipt
// that is not wrapped in a list fails. The receipts and the cleanup context are kept as raw
// values, so checking their inner fields is left to the code that uses them.
RunCompletionRequest RunCompletionRequest::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return RunCompletionRequest{.hold = RunLeaseHold::readFrom(r),
                              .integratedRevision = trimmedText(r, "integratedRevision"),
                              .mergeRecordId = optionalTrimmedText(r, "mergeRecordId"),
                              .mainLaneRevision = optionalTrimmedText(r, "mainLaneRevision"),
                              .deliveryReceipts = valuesOf(r, "deliveryReceipts", false),
                              .completionCleanupContext =
                                  optionalMapOf(r, "completionCleanupContext")};
}

// ---- checkpointRun ----

Value CheckpointRun::Request::toMap() const {
  FieldWriter writer(16);
  hold.writeTo(writer);
  return writer.text("checkpointId", checkpointId)
      .text("branch", branch)
      .text("commitSha", commitSha)
      .optionalText("baseCommitSha", baseCommitSha)
      .text("message", message)
      .textList("paths", paths)
      .value("handoff", handoff ? *handoff : Value(nullptr))
      .flag("pushedToRemote", pushedToRemote)
      .optionalText("acknowledgedSteeringInstructionId", acknowledgedSteeringInstructionId)
      .take();
}

// The handoff must be a map or null, and what the map holds is not looked at here.
CheckpointRun::Request CheckpointRun::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = RunLeaseHold::readFrom(r),
                 .checkpointId = identifierField(r, "checkpointId"),
                 .branch = requiredTrimmedText(r, "branch"),
                 .commitSha = requiredTrimmedText(r, "commitSha"),
                 .baseCommitSha = optionalTrimmedText(r, "baseCommitSha"),
                 .message = trimmedText(r, "message"),
                 .paths = requiredTextList(r, "paths"),
                 .handoff = optionalMapOf(r, "handoff"),
                 .pushedToRemote = r.flag("pushedToRemote"),
                 .acknowledgedSteeringInstructionId =
                     optionalTrimmedText(r, "acknowledgedSteeringInstructionId")};
}

// Uses the request's keys for the checkpoint, run, branch, commit and push flag, and adds
// sequence, createdAt and idempotent, for which the request has no field.
Value CheckpointRun::Answer::toMap() const {
  return FieldWriter(8)
      .text("checkpointId", checkpointId)
      .text("runId", runId)
      .integer("sequence", sequence)
      .text("branch", branch)
      .text("commitSha", commitSha)
      .flag("pushedToRemote", pushedToRemote)
      .text("createdAtIso8601", createdAt.toIso8601())
      .flag("idempotent", idempotent)
      .take();
}

CheckpointRun::Answer CheckpointRun::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.checkpointId = nonEmptyText(r, "checkpointId"),
                .runId = nonEmptyText(r, "runId"),
                .sequence = countField(r, "sequence"),
                .branch = nonEmptyText(r, "branch"),
                .commitSha = nonEmptyText(r, "commitSha"),
                .pushedToRemote = r.flag("pushedToRemote"),
                .createdAt = instantField(r, "createdAtIso8601"),
                .idempotent = r.flag("idempotent")};
}

// ---- recordDraftPullRequest ----

namespace {

// Used by both the request and the answer of RecordDraftPullRequest, which keeps their pull
// request keys alike. Reading is spelled out in each fromMap, because the two use different field
// readers, so a new key has to be added in three places.
void writePullRequest(FieldWriter& writer, const RecordDraftPullRequest::PullRequest& pr) {
  writer.text("providerRepositoryId", pr.providerRepositoryId)
      .integer("pullRequestNumber", pr.pullRequestNumber)
      .text("pullRequestUrl", pr.pullRequestUrl)
      .text("headBranch", pr.headBranch)
      .text("headSha", pr.headSha)
      .text("baseBranch", pr.baseBranch)
      .text("state", pr.state)
      .text("openedAtIso8601", pr.openedAt.toIso8601());
}

}  // namespace

Value RecordDraftPullRequest::Request::toMap() const {
  FieldWriter writer(16);
  hold.writeTo(writer);
  writer.text("checkpointId", checkpointId);
  // The pull request is laid flat next to the hold and the checkpoint, so its state and headSha
  // become top-level keys of the request.
  writePullRequest(writer, pullRequest);
  return writer.take();
}

RecordDraftPullRequest::Request RecordDraftPullRequest::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  const std::optional<std::int64_t> number = r.optionalInteger("pullRequestNumber");
  // Runs before the hold is read, so a bad number is reported ahead of the other fields. The
  // lowest value that passes is 1; 0, a negative number or no integer fails. The dereference below
  // depends on fail not returning.
  if (!number || *number <= 0) r.fail("a positive count", "pullRequestNumber");
  return Request{.hold = RunLeaseHold::readFrom(r),
                 .checkpointId = identifierField(r, "checkpointId"),
                 .pullRequest = {.providerRepositoryId = requiredTrimmedText(r, "providerRepositoryId"),
                                 .pullRequestNumber = *number,
                                 .pullRequestUrl = requiredTrimmedText(r, "pullRequestUrl"),
                                 .headBranch = requiredTrimmedText(r, "headBranch"),
                                 .headSha = requiredTrimmedText(r, "headSha"),
                                 .baseBranch = requiredTrimmedText(r, "baseBranch"),
                                 .state = requiredTrimmedText(r, "state"),
                                 .openedAt = instantField(r, "openedAtIso8601")}};
}

Value RecordDraftPullRequest::Answer::toMap() const {
  FieldWriter writer(13);
  writer.text("runId", runId).text("checkpointId", checkpointId);
  writePullRequest(writer, pullRequest);
  return writer.integer("leaseFence", leaseFence)
      .text("recordedAtIso8601", recordedAt.toIso8601())
      .flag("idempotent", idempotent)
      .take();
}

// Gathers the flat pull request keys back into the nested member. The texts go through
// nonEmptyText and the number through positiveCountField, in place of the request's
// requiredTrimmedText and its explicit number check.
RecordDraftPullRequest::Answer RecordDraftPullRequest::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.runId = nonEmptyText(r, "runId"),
                .checkpointId = nonEmptyText(r, "checkpointId"),
                .pullRequest = {.providerRepositoryId = nonEmptyText(r, "providerRepositoryId"),
                                .pullRequestNumber = positiveCountField(r, "pullRequestNumber"),
                                .pullRequestUrl = nonEmptyText(r, "pullRequestUrl"),
                                .headBranch = nonEmptyText(r, "headBranch"),
                                .headSha = nonEmptyText(r, "headSha"),
                                .baseBranch = nonEmptyText(r, "baseBranch"),
                                .state = nonEmptyText(r, "state"),
                                .openedAt = instantField(r, "openedAtIso8601")},
                .leaseFence = positiveCountField(r, "leaseFence"),
                .recordedAt = instantField(r, "recordedAtIso8601"),
                .idempotent = r.flag("idempotent")};
}

// ---- recordCandidateValidation ----

Value RecordCandidateValidation::Request::toMap() const {
  FieldWriter writer(19);
  hold.writeTo(writer);
  // Writes laneKind and passed as they stand, without the checks that fromMap makes. A request
  // with passed set to false can therefore be built and sent, but it is refused when read.
  return writer.text("validationId", validationId)
      .text("checkpointId", checkpointId)
      .text("candidateRevision", candidateRevision)
      .optionalText("baseRevision", baseRevision)
      .text("validationLaneRevision", validationLaneRevision)
      .text("laneKind", laneKind)
      .flag("previewAfterMerge", previewAfterMerge)
      .flag("passed", passed)
      .textList("stepKeys", stepKeys)
      .value("checkResults", listOf(checkResults))
      .text("summary", summary)
      .take();
}

RecordCandidateValidation::Request RecordCandidateValidation::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // The whole request is read before the two rules below are applied, so a malformed field is
  // reported ahead of a wrong lane or a failed validation. checkResults must be an array, though
  // an empty one passes, and its elements are kept raw.
  Request request{.hold = RunLeaseHold::readFrom(r),
                  .validationId = identifierField(r, "validationId"),
                  .checkpointId = identifierField(r, "checkpointId"),
                  .candidateRevision = requiredTrimmedText(r, "candidateRevision"),
                  .baseRevision = optionalTrimmedText(r, "baseRevision"),
                  .validationLaneRevision = requiredTrimmedText(r, "validationLaneRevision"),
                  .laneKind = trimmedText(r, "laneKind"),
                  .previewAfterMerge = r.flag("previewAfterMerge"),
                  .passed = r.flag("passed"),
                  .stepKeys = requiredTextList(r, "stepKeys"),
                  .checkResults = valuesOf(r, "checkResults", true),
                  .summary = trimmedText(r, "summary")};
  // The comparison is exact, so "Validation" with a capital fails as surely as another lane kind
  // does.
  if (request.laneKind != "validation") r.fail("the validation lane", "laneKind");
  // A validation that did not pass fails the request; it is not accepted as a negative result.
  if (!request.passed) r.fail("a passed validation", "passed");
  return request;
}

Value RecordCandidateValidation::Answer::toMap() const {
  return FieldWriter(9)
      .text("validationId", validationId)
      .text("runId", runId)
      .text("checkpointId", checkpointId)
      .text("candidateRevision", candidateRevision)
      .text("validationLaneRevision", validationLaneRevision)
      .text("status", status)
      .text("digest", digest)
      .text("validatedAtIso8601", validatedAt.toIso8601())
      .flag("idempotent", idempotent)
      .take();
}

// Neither status nor digest is compared with a known value, so giving them a meaning is left to
// the caller.
RecordCandidateValidation::Answer RecordCandidateValidation::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.validationId = nonEmptyText(r, "validationId"),
                .runId = nonEmptyText(r, "runId"),
                .checkpointId = nonEmptyText(r, "checkpointId"),
                .candidateRevision = nonEmptyText(r, "candidateRevision"),
                .validationLaneRevision = nonEmptyText(r, "validationLaneRevision"),
                .status = nonEmptyText(r, "status"),
                .digest = nonEmptyText(r, "digest"),
                .validatedAt = instantField(r, "validatedAtIso8601"),
                .idempotent = r.flag("idempotent")};
}

// ---- delivery ----

Value CandidateReadinessAnswer::toMap() const {
  // This shape is also the review form of the IntegrateRunPullRequest answer, so a change to these
  // keys alters both messages.
  FieldWriter writer(11);
  writer.text("runId", runId)
      .text("ticketId", ticketId)
      .text("candidateValidationId", candidateValidationId)
      .text("integrationVerificationId", integrationVerificationId)
      .text("candidateReadyId", candidateReadyId)
      .text("candidateRevision", candidateRevision)
      .value("mergePolicy", mergePolicy)
      .textIfPresent("disposition", disposition)
      .integerIfPresent("pullRequestNumber", pullRequestNumber)
      .textIfPresent("pullRequestUrl", pullRequestUrl);
  // The key is left out when there is no time, which also keeps the conversion from running on an
  // empty optional.
  if (readyAt) writer.text("readyAtIso8601", readyAt->toIso8601());
  return writer.take();
}

CandidateReadinessAnswer CandidateReadinessAnswer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  std::optional<std::string> disposition;
  // A disposition that is not a string is dropped instead of failing the answer. The mergePolicy
  // below is taken as it comes, so code that uses it must cope with a value of another type, null
  // included.
  if (r.value("disposition").is_string()) disposition = r.text("disposition");
  return CandidateReadinessAnswer{
      .runId = nonEmptyText(r, "runId"),
      .ticketId = nonEmptyText(r, "ticketId"),
      .candidateValidationId = nonEmptyText(r, "candidateValidationId"),
      .integrationVerificationId = nonEmptyText(r, "integrationVerificationId"),
      .candidateReadyId = nonEmptyText(r, "candidateReadyId"),
      .candidateRevision = nonEmptyText(r, "candidateRevision"),
      .mergePolicy = r.value("mergePolicy"),
      .disposition = std::move(disposition),
      .pullRequestNumber = r.optionalNumber("pullRequestNumber"),
      .pullRequestUrl = r.optionalText("pullRequestUrl"),
      .readyAt = optionalInstantField(r, "readyAtIso8601")};
}

Value PrepareRunPullRequest::Request::toMap() const {
  FieldWriter writer(10);
  hold.writeTo(writer);
  // The retirement is a nested map, unlike the hold. Its state is the fixed word "retired" and not
  // a member, because fromMap refuses a lane in any other state.
  return writer.text("candidateValidationId", candidateValidationId)
      .value("ticketLaneRetirement",
             FieldWriter(3)
                 .text("state", "retired")
                 .text("branch", retiredBranch)
                 .text("revision", retiredRevision)
                 .take())
      .text("idempotencyKey", idempotencyKey)
      .take();
}

PrepareRunPullRequest::Request PrepareRunPullRequest::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // The hold and the key are read ahead of the retirement, so a bad field in either is reported
  // before a retirement that is malformed.
  RunLeaseHold hold = RunLeaseHold::readFrom(r);
  std::string key = requiredTrimmedText(r, "idempotencyKey");
  const Value& retirement = r.value("ticketLaneRetirement");
  if (!retirement.is_object()) r.fail("map", "ticketLaneRetirement");
  // The nested reader takes over the outer reader's policy and the path of this key, so the
  // retirement's fields are read under the same policy as the rest of the request.
  const FieldReader retired(retirement, r.pathOf("ticketLaneRetirement"), *r.policy());
  // The state is tested before branch and revision are read, so a lane that is not retired fails
  // for that reason even when those two are absent.
  if (retired.lenientText("state") != "retired") r.fail("a retired lane", "ticketLaneRetirement");
  return Request{.hold = std::move(hold),
                 .candidateValidationId = identifierField(r, "candidateValidationId"),
                 .retiredBranch = requiredTrimmedText(retired, "branch"),
                 .retiredRevision = requiredTrimmedText(retired, "revision"),
                 .idempotencyKey = std::move(key)};
}

Value IntegrateRunPullRequest::Request::toMap() const {
  FieldWriter writer(9);
  hold.writeTo(writer);
  return writer.text("candidateValidationId", candidateValidationId)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

IntegrateRunPullRequest::Request IntegrateRunPullRequest::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // Reads the hold, then the key, then the validation id, as PrepareRunPullRequest does, so for
  // these shared fields both calls stop at the same one first.
  RunLeaseHold hold = RunLeaseHold::readFrom(r);
  std::string key = requiredTrimmedText(r, "idempotencyKey");
  return Request{.hold = std::move(hold),
                 .candidateValidationId = identifierField(r, "candidateValidationId"),
                 .idempotencyKey = std::move(key)};
}

Value IntegrateRunPullRequest::Answer::toMap() const {
  // A set review replaces the whole answer and the integration is ignored. For fromMap to choose
  // the review again, the review's own disposition must be "review", since it tests nothing else.
  if (review) return review->toMap();
  const Integration& i = integration;
  return FieldWriter(14)
      .text("runId", i.runId)
      .text("ticketId", i.ticketId)
      .text("candidateValidationId", i.candidateValidationId)
      .text("integrationVerificationId", i.integrationVerificationId)
      .text("mergeRecordId", i.mergeRecordId)
      .text("defaultBranchTipRecordId", i.defaultBranchTipRecordId)
      .flag("noSourceChange", i.noSourceChange)
      .integerIfPresent("pullRequestNumber", i.pullRequestNumber)
      .text("mergeMethod", i.mergeMethod)
      .text("mergeCommitSha", i.mergeCommitSha)
      .text("defaultBranch", i.defaultBranch)
      .text("defaultBranchRevision", i.defaultBranchRevision)
      .text("mergedAtIso8601", i.mergedAt.toIso8601())
      .flag("idempotent", i.idempotent)
      .take();
}

IntegrateRunPullRequest::Answer IntegrateRunPullRequest::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // The match is exact, so another disposition, or none, means an integration and its field checks
  // apply. For a review, CandidateReadinessAnswer reads the same map again with a reader of its
  // own.
  if (r.value("disposition") == "review") {
    return Answer{.review = CandidateReadinessAnswer::fromMap(map)};
  }
  // Reading pauses after noSourceChange, because that flag helps to decide whether a pull request
  // number is needed. The remaining fields are filled in after that decision.
  Integration i{.runId = nonEmptyText(r, "runId"),
                .ticketId = nonEmptyText(r, "ticketId"),
                .candidateValidationId = nonEmptyText(r, "candidateValidationId"),
                .integrationVerificationId = nonEmptyText(r, "integrationVerificationId"),
                .mergeRecordId = nonEmptyText(r, "mergeRecordId"),
                .defaultBranchTipRecordId = nonEmptyText(r, "defaultBranchTipRecordId"),
                .noSourceChange = r.trueTest("noSourceChange")};
  // A change without a source difference merges nothing and has no pull request.
  const bool mergedNothing = i.noSourceChange && r.value("mergeMethod") == "unchanged" &&
                             r.value("pullRequestNumber").is_null();
  // All three conditions must hold for the number to be skipped. With noSourceChange true,
  // mergeMethod "unchanged" and a null number, it stays unset. With the same flag and method but
  // number 7, the 7 is read and kept; with another method, a null number no longer excuses the
  // field.
  if (!mergedNothing) i.pullRequestNumber = positiveCountField(r, "pullRequestNumber");
  // These fields are read even when nothing was merged, so an "unchanged" answer must also name a
  // commit, a default branch and its revision.
  i.mergeMethod = nonEmptyText(r, "mergeMethod");
  i.mergeCommitSha = nonEmptyText(r, "mergeCommitSha");
  i.defaultBranch = nonEmptyText(r, "defaultBranch");
  i.defaultBranchRevision = nonEmptyText(r, "defaultBranchRevision");
  i.mergedAt = instantField(r, "mergedAtIso8601");
  i.idempotent = r.flag("idempotent");
  // Only this path fills the integration, so review must be tested before the integration is used.
  return Answer{.review = std::nullopt, .integration = std::move(i)};
}

}  // namespace trevix::contract
