/*
 * Converts the requests of the main chat change calls, and the release answer, to keyed maps and
 * back, cleaning incoming texts on the way. Apart from the claim, which comes without a hold, each
 * request starts from heldWriter, which puts the lease hold into the map before the request's own
 * keys, and is read by MainChatLeaseHold::readFrom followed by those keys. The small readers at
 * the top set the rules for text: trim, cut to a limit, then refuse what is empty if the field is
 * required. Limits and checks apply on reading only; the toMap side writes members as they are.
 */
#include "backend/contract/main_chat_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

#include <cstddef>
#include <utility>

namespace trevix::contract {

namespace {

// Counted in UTF-16 code units like the limits below, so a character outside the basic plane takes
// two: 200 units hold 100 such emoji.
constexpr std::size_t kMainChatRevisionLength = 200;  // UTF-16 code units
constexpr std::size_t kMainChatMessageLength = 4000;
constexpr std::size_t kMainChatUrlLength = 2000;
constexpr std::size_t kMainChatReasonLength = 900;
constexpr std::size_t kMainChatFailureLength = 3500;

// A text trimmed and cut to `limit` code units; "" when absent or null.
std::string mainChatText(const FieldReader& r, const char* key, std::size_t limit) {
  // Trims before cutting, so leading blanks do not use up the limit. The cut is silent and not
  // trimmed again: "ab cd" with a limit of 3 gives "ab " with its blank.
  return text::utf16Prefix(text::trim(r.optionalText(key).value_or("")), limit);
}

// As mainChatText, and not empty.
std::string requiredMainChatText(const FieldReader& r, const char* key,
                                 std::size_t limit = kMainChatRevisionLength) {
  std::string value = mainChatText(r, key, limit);
  // Blank text counts as empty, since the trim has already run. Too long a text is no failure; it
  // arrives here shortened.
  if (value.empty()) r.fail("a non-empty text", key);
  return value;
}

// As mainChatText; "" reads absent.
std::optional<std::string> optionalMainChatText(const FieldReader& r, const char* key) {
  // Applies no length limit, so optional texts such as model or workerOutcome keep their full
  // trimmed length.
  std::string value = text::trim(r.optionalText(key).value_or(""));
  if (value.empty()) return std::nullopt;
  return value;
}

// A list of texts only, required.
std::vector<std::string> mainChatTextList(const FieldReader& r, const char* key) {
  std::optional<std::vector<std::string>> items = strictTextList(r, key);
  // Tests only whether there is a list, so an empty one is not refused here. The items are neither
  // trimmed nor cut.
  if (!items) r.fail("list", key);
  return std::move(*items);
}

std::int64_t positiveMainChatInteger(const FieldReader& r, const char* key) {
  const std::optional<std::int64_t> value = r.optionalInteger(key);
  // A missing value, 0 and negatives all end here; 1 is the smallest accepted. r.fail must not
  // return, because the next line dereferences the optional.
  if (!value || *value < 1) r.fail("a positive integer", key);
  return *value;
}

// The 10 stands for the hold: seven keys written by MainChatLeaseHold::writeTo itself and the rest
// for its launch. extraKeys is the number of keys the caller adds, optional ones included, so
// adjust it when a request gains a field.
FieldWriter heldWriter(const MainChatLeaseHold& hold, std::size_t extraKeys) {
  FieldWriter writer(10 + extraKeys);
  hold.writeTo(writer);
  return writer;
}

}  // namespace

// Writes into the caller's map beside the request's own keys, so names such as fence and projectId
// are taken in each request with a hold.
void MainChatLeaseHold::writeTo(FieldWriter& writer) const {
  writer.text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("laneId", laneId)
      .text("generationId", generationId)
      .integer("scopeRevision", scopeRevision);
  launch.writeTo(writer);
  writer.text("leaseToken", leaseToken).integer("fence", fence);
}

// Not equally strict for all fields. laneId is read leniently and a scopeRevision that is no
// integer becomes 0, so 0 may mean that none was given; the token must be non-empty and the fence
// at least 1.
MainChatLeaseHold MainChatLeaseHold::readFrom(const FieldReader& r) {
  return MainChatLeaseHold{
      .organizationId = identifierField(r, "organizationId"),
      .projectId = identifierField(r, "projectId"),
      .laneId = r.lenientText("laneId"),
      .generationId = identifierField(r, "generationId"),
      .scopeRevision = fields::integerOf(r.value("scopeRevision")).value_or(0),
      .launch = HostLaunch::readFrom(r),
      .leaseToken = nonEmptyText(r, "leaseToken"),
      .fence = positiveMainChatInteger(r, "fence")};
}

// A claim has no hold to send, so organization, project and launch are written directly. The 11
// allows for the four stop cleanup keys, which are written together or not at all.
Value ClaimMainChatChange::Request::toMap() const {
  FieldWriter writer(11);
  writer.flag("sessionBoundLease", sessionBoundLease)
      .text("organizationId", organizationId)
      .text("projectId", projectId);
  launch.writeTo(writer);
  if (stopCleanup) {
    writer.text("stopCleanupGenerationId", stopCleanup->generationId)
        .optionalInteger("stopCleanupSequence", stopCleanup->sequence)
        .optionalInteger("stopCleanupFence", stopCleanup->fence)
        .text("stopCleanupSessionId", stopCleanup->sessionId);
  }
  return writer.text("idempotencyKey", idempotencyKey).take();
}

// Whatever is optional is filled in after the struct is built: without a stop cleanup the member
// stays empty, and a missing sessionBoundLease reads as false.
ClaimMainChatChange::Request ClaimMainChatChange::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request{.sessionBoundLease = r.optionalFlag("sessionBoundLease").value_or(false),
                  .organizationId = identifierField(r, "organizationId"),
                  .projectId = identifierField(r, "projectId"),
                  .launch = HostLaunch::readFrom(r)};
  // The generation id alone decides whether there is a stop cleanup. A stopCleanupSequence of 4
  // without it is ignored; with it, a sequence or fence that is no integer is left empty instead
  // of failing the claim.
  if (optionalMainChatText(r, "stopCleanupGenerationId")) {
    request.stopCleanup = StopCleanup{
        .generationId = identifierField(r, "stopCleanupGenerationId"),
        .sequence = fields::integerOf(r.value("stopCleanupSequence")),
        .fence = fields::integerOf(r.value("stopCleanupFence")),
        .sessionId = text::trim(r.optionalText("stopCleanupSessionId").value_or(""))};
  }
  // Read leniently, whereas a rollback request must bring a non-empty key.
  request.idempotencyKey = r.lenientText("idempotencyKey");
  return request;
}

Value RenewMainChatChange::Request::toMap() const {
  return heldWriter(hold, 1).flag("sessionBoundLease", sessionBoundLease).take();
}

// A missing flag reads as false, as in a claim, so a sender that means true has to say so on each
// renewal.
RenewMainChatChange::Request RenewMainChatChange::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = MainChatLeaseHold::readFrom(r),
                 .sessionBoundLease = r.optionalFlag("sessionBoundLease").value_or(false)};
}

Value ReleaseMainChatChange::Request::toMap() const {
  return heldWriter(hold, 1).text("reason", reason).take();
}

// The reason is required but may be shortened: one of 1000 code units is kept up to its first 900.
ReleaseMainChatChange::Request ReleaseMainChatChange::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = MainChatLeaseHold::readFrom(r),
                 .reason = requiredMainChatText(r, "reason", kMainChatReasonLength)};
}

Value ReleaseMainChatChange::Answer::toMap() const {
  return FieldWriter(3)
      .flag("released", released)
      .text("generationId", generationId)
      .text("status", status)
      .take();
}

// Unlike the request, the answer is read leniently, so callers should look at released before
// relying on generationId or status.
ReleaseMainChatChange::Answer ReleaseMainChatChange::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.released = r.trueTest("released"),
                .generationId = r.lenientText("generationId"),
                .status = r.lenientText("status")};
}

// The member failureCode travels under the key failureRivu, here and in fromMap; both places have
// to keep the same spelling.
Value FailMainChatChange::Request::toMap() const {
  return heldWriter(hold, 2)
      .text("failureRivu", failureCode)
      .text("failureMessage", failureMessage)
      .take();
}

// The code falls under the default limit of 200 and the message under its own of 3500, each cut
// silently.
FailMainChatChange::Request FailMainChatChange::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{
      .hold = MainChatLeaseHold::readFrom(r),
      .failureCode = requiredMainChatText(r, "failureRivu"),
      .failureMessage = requiredMainChatText(r, "failureMessage", kMainChatFailureLength)};
}

// The 9 counts workerOutcome although it may be absent.
Value RecordMainChatCheckpoint::Request::toMap() const {
  return heldWriter(hold, 9)
      .text("checkpointId", checkpointId)
      .text("branch", branch)
      .text("commitSha", commitSha)
      .text("baseCommitSha", baseCommitSha)
      .text("message", message)
      .optionalText("workerOutcome", workerOutcome)
      .textList("paths", paths)
      .flag("pushedToRemote", pushedToRemote)
      .textList("sourceMessageIds", sourceMessageIds)
      .take();
}

// Both lists have to be there, even if empty, while a missing pushedToRemote reads as false: a
// push is not assumed unless stated.
RecordMainChatCheckpoint::Request RecordMainChatCheckpoint::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = MainChatLeaseHold::readFrom(r),
                 .checkpointId = identifierField(r, "checkpointId"),
                 .branch = requiredMainChatText(r, "branch"),
                 .commitSha = requiredMainChatText(r, "commitSha"),
                 .baseCommitSha = requiredMainChatText(r, "baseCommitSha"),
                 .message = requiredMainChatText(r, "message", kMainChatMessageLength),
                 .workerOutcome = optionalMainChatText(r, "workerOutcome"),
                 .paths = mainChatTextList(r, "paths"),
                 .pushedToRemote = r.optionalFlag("pushedToRemote").value_or(false),
                 .sourceMessageIds = mainChatTextList(r, "sourceMessageIds")};
}

Value RecordMainChatPullRequest::Request::toMap() const {
  return heldWriter(hold, 9)
      .text("checkpointId", checkpointId)
      .text("providerRepositoryId", providerRepositoryId)
      .integer("pullRequestNumber", pullRequestNumber)
      .text("pullRequestUrl", pullRequestUrl)
      .text("headBranch", headBranch)
      .text("headSha", headSha)
      .text("baseBranch", baseBranch)
      .text("state", state)
      .text("openedAtIso8601", openedAtIso8601)
      .take();
}

// openedAtIso8601 stays a text and is not parsed, and state is not matched against known names, so
// whoever uses them has to check them.
RecordMainChatPullRequest::Request RecordMainChatPullRequest::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = MainChatLeaseHold::readFrom(r),
                 .checkpointId = identifierField(r, "checkpointId"),
                 .providerRepositoryId = requiredMainChatText(r, "providerRepositoryId"),
                 .pullRequestNumber = positiveMainChatInteger(r, "pullRequestNumber"),
                 .pullRequestUrl = requiredMainChatText(r, "pullRequestUrl", kMainChatUrlLength),
                 .headBranch = requiredMainChatText(r, "headBranch"),
                 .headSha = requiredMainChatText(r, "headSha"),
                 .baseBranch = requiredMainChatText(r, "baseBranch"),
                 .state = requiredMainChatText(r, "state"),
                 .openedAtIso8601 = requiredMainChatText(r, "openedAtIso8601")};
}

// Writes whichever of the three optional texts are set and does not check that they belong
// together; a partial set is refused only when it is read.
Value IntegrateMainChatMerge::Request::toMap() const {
  return heldWriter(hold, 4)
      .text("checkpointId", checkpointId)
      .optionalText("integratedRevision", integratedRevision)
      .optionalText("mainLaneRevision", mainLaneRevision)
      .optionalText("localIntegrationAuthorizationId", localIntegrationAuthorizationId)
      .take();
}

IntegrateMainChatMerge::Request IntegrateMainChatMerge::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request{.hold = MainChatLeaseHold::readFrom(r),
                  .checkpointId = identifierField(r, "checkpointId"),
                  .integratedRevision = optionalMainChatText(r, "integratedRevision"),
                  .mainLaneRevision = optionalMainChatText(r, "mainLaneRevision"),
                  .localIntegrationAuthorizationId =
                      optionalMainChatText(r, "localIntegrationAuthorizationId")};
  // A blank text already counts as absent at this point, so a revision of spaces makes a local
  // request incomplete.
  const bool local = request.integratedRevision && request.mainLaneRevision &&
                     request.localIntegrationAuthorizationId;
  const bool remote = !request.integratedRevision && !request.mainLaneRevision &&
                      !request.localIntegrationAuthorizationId;
  // Two of the three texts make both tests false and fail, one alone does too; all three or none
  // pass. The error names localIntegrationAuthorizationId whichever text is missing.
  if (!local && !remote) r.fail("all three revisions or none", "localIntegrationAuthorizationId");
  return request;
}

Value CompleteMainChatMerge::Request::toMap() const {
  return heldWriter(hold, 7)
      .text("checkpointId", checkpointId)
      .text("integratedRevision", integratedRevision)
      .text("mainLaneRevision", mainLaneRevision)
      .text("mergeRecordId", mergeRecordId)
      .text("completionMessage", completionMessage)
      .text("provider", provider)
      .optionalText("model", model)
      .take();
}

// Both revisions are required here, though an integrate request may omit them, so completion needs
// them for a remote merge as well. Only model is optional.
CompleteMainChatMerge::Request CompleteMainChatMerge::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{
      .hold = MainChatLeaseHold::readFrom(r),
      .checkpointId = identifierField(r, "checkpointId"),
      .integratedRevision = requiredMainChatText(r, "integratedRevision"),
      .mainLaneRevision = requiredMainChatText(r, "mainLaneRevision"),
      .mergeRecordId = identifierField(r, "mergeRecordId"),
      .completionMessage = requiredMainChatText(r, "completionMessage", kMainChatMessageLength),
      .provider = requiredMainChatText(r, "provider"),
      .model = optionalMainChatText(r, "model")};
}

Value RollbackMainChatLocalIntegration::Request::toMap() const {
  return heldWriter(hold, 3)
      .text("localIntegrationAuthorizationId", localIntegrationAuthorizationId)
      .text("restoredDefaultBranchRevision", restoredDefaultBranchRevision)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

// The authorization id is read as a required identifier here, not as the optional text of an
// integrate request, since a rollback without it would have nothing to undo.
RollbackMainChatLocalIntegration::Request RollbackMainChatLocalIntegration::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{
      .hold = MainChatLeaseHold::readFrom(r),
      .localIntegrationAuthorizationId = identifierField(r, "localIntegrationAuthorizationId"),
      .restoredDefaultBranchRevision = requiredMainChatText(r, "restoredDefaultBranchRevision"),
      .idempotencyKey = requiredMainChatText(r, "idempotencyKey")};
}

Value PrepareMainChatDiscard::Request::toMap() const {
  return heldWriter(hold, 1).text("discardAuthorizationId", discardAuthorizationId).take();
}

// Only an authorization id is asked for at this stage; the record id and the two revisions come
// with the complete request.
PrepareMainChatDiscard::Request PrepareMainChatDiscard::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = MainChatLeaseHold::readFrom(r),
                 .discardAuthorizationId = identifierField(r, "discardAuthorizationId")};
}

Value CompleteMainChatDiscard::Request::toMap() const {
  return heldWriter(hold, 4)
      .text("discardAuthorizationId", discardAuthorizationId)
      .text("discardRecordId", discardRecordId)
      .text("mainLaneRevision", mainLaneRevision)
      .text("previewRevision", previewRevision)
      .take();
}

// Carries the discardAuthorizationId again, next to the record id, and needs both revisions
// non-empty, so a discard cannot be completed without naming the main lane and the preview
// revision.
CompleteMainChatDiscard::Request CompleteMainChatDiscard::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = MainChatLeaseHold::readFrom(r),
                 .discardAuthorizationId = identifierField(r, "discardAuthorizationId"),
                 .discardRecordId = identifierField(r, "discardRecordId"),
                 .mainLaneRevision = requiredMainChatText(r, "mainLaneRevision"),
                 .previewRevision = requiredMainChatText(r, "previewRevision")};
}

}  // namespace trevix::contract
