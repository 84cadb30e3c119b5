/*
 * Turns the requests and answers of local run integration into keyed maps and back. Each toMap
 * writes its fields through a FieldWriter and takes the finished map; the matching fromMap wraps a
 * map in a reader, payloadReader for requests and answerReader for answers, and fills the struct
 * from it. The key strings stand in both halves, so they have to change together. Step, record and
 * abandon requests share their map with a lease hold, while the recover request spells out its
 * identity and has fields that depend on its action.
 */
#include "backend/contract/local_integration_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix::contract {

// The hold writes into the same writer, so a key added here must not clash with one of the hold's.
// The 10 covers the three keys named below and leaves seven for the hold, just as 13 does for the
// six keys of a record request.
Value LocalIntegrationStepRequest::toMap() const {
  FieldWriter writer(10);
  hold.writeTo(writer);
  return writer.text("candidateValidationId", candidateValidationId)
      .text("currentDefaultBranchRevision", currentDefaultBranchRevision)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

// Initializers in braces run from top to bottom, so the hold is read first and the first field
// that fails decides the error. They must also follow the order of declaration: moving a member in
// the struct means moving its line here.
LocalIntegrationStepRequest LocalIntegrationStepRequest::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return LocalIntegrationStepRequest{
      .hold = RunLeaseHold::readFrom(r),
      .candidateValidationId = identifierField(r, "candidateValidationId"),
      .currentDefaultBranchRevision = requiredTrimmedText(r, "currentDefaultBranchRevision"),
      .idempotencyKey = requiredTrimmedText(r, "idempotencyKey")};
}

// Fifteen keys for fifteen members. The member commitTimestamp changes name on the way and travels
// as text under commitTimestampIso8601.
Value AuthorizeLocalRunIntegration::Answer::toMap() const {
  return FieldWriter(15)
      .text("authorizationId", authorizationId)
      .text("runId", runId)
      .text("ticketId", ticketId)
      .text("repositoryId", repositoryId)
      .text("candidateValidationId", candidateValidationId)
      .text("checkpointId", checkpointId)
      .text("candidateRevision", candidateRevision)
      .text("candidateBaseRevision", candidateBaseRevision)
      .text("currentDefaultBranchRevision", currentDefaultBranchRevision)
      .text("defaultBranch", defaultBranch)
      .text("commitMessage", commitMessage)
      .text("commitTimestampIso8601", commitTimestamp.toIso8601())
      .integer("authorizedLeaseFence", authorizedLeaseFence)
      .text("recoveryScope", recoveryScope)
      .flag("idempotent", idempotent)
      .take();
}

// Stricter than the struct's own defaults: the fence has to be positive, so the 0 that
// authorizedLeaseFence starts with is not accepted from a map.
AuthorizeLocalRunIntegration::Answer AuthorizeLocalRunIntegration::Answer::fromMap(
    const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.authorizationId = nonEmptyText(r, "authorizationId"),
                .runId = nonEmptyText(r, "runId"),
                .ticketId = nonEmptyText(r, "ticketId"),
                .repositoryId = nonEmptyText(r, "repositoryId"),
                .candidateValidationId = nonEmptyText(r, "candidateValidationId"),
                .checkpointId = nonEmptyText(r, "checkpointId"),
                .candidateRevision = nonEmptyText(r, "candidateRevision"),
                .candidateBaseRevision = nonEmptyText(r, "candidateBaseRevision"),
                .currentDefaultBranchRevision = nonEmptyText(r, "currentDefaultBranchRevision"),
                .defaultBranch = nonEmptyText(r, "defaultBranch"),
                .commitMessage = nonEmptyText(r, "commitMessage"),
                .commitTimestamp = instantField(r, "commitTimestampIso8601"),
                .authorizedLeaseFence = positiveCountField(r, "authorizedLeaseFence"),
                .recoveryScope = nonEmptyText(r, "recoveryScope"),
                .idempotent = r.flag("idempotent")};
}

// integratedRevision and mainLaneRevision are both plain texts, so a swap between them would
// compile and be read back without complaint; check each key against its member when editing.
Value RecordLocalRunIntegration::Request::toMap() const {
  FieldWriter writer(13);
  hold.writeTo(writer);
  return writer.text("candidateValidationId", candidateValidationId)
      .text("authorizationId", authorizationId)
      .text("integratedRevision", integratedRevision)
      .text("mainLaneRevision", mainLaneRevision)
      .textList("stepKeys", stepKeys)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

// Revisions and the idempotency key are trimmed, so blanks around them do not survive a round
// trip: " abc " written by toMap comes back as "abc".
RecordLocalRunIntegration::Request RecordLocalRunIntegration::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = RunLeaseHold::readFrom(r),
                 .candidateValidationId = identifierField(r, "candidateValidationId"),
                 .authorizationId = identifierField(r, "authorizationId"),
                 .integratedRevision = requiredTrimmedText(r, "integratedRevision"),
                 .mainLaneRevision = requiredTrimmedText(r, "mainLaneRevision"),
                 .stepKeys = requiredTextList(r, "stepKeys"),
                 .idempotencyKey = requiredTrimmedText(r, "idempotencyKey")};
}

// Writes idempotent even when it is false, because the reader asks for the flag without a
// fallback.
Value RecordLocalRunIntegration::Answer::toMap() const {
  return FieldWriter(13)
      .text("runId", runId)
      .text("ticketId", ticketId)
      .text("candidateValidationId", candidateValidationId)
      .text("integrationVerificationId", integrationVerificationId)
      .text("mergeRecordId", mergeRecordId)
      .text("defaultBranchTipRecordId", defaultBranchTipRecordId)
      .text("mergeMethod", mergeMethod)
      .text("mergeCommitSha", mergeCommitSha)
      .text("defaultBranch", defaultBranch)
      .text("defaultBranchRevision", defaultBranchRevision)
      .text("mergedAtIso8601", mergedAt.toIso8601())
      .text("recoveryScope", recoveryScope)
      .flag("idempotent", idempotent)
      .take();
}

// No field is optional here, so a caller that gets an Answer from this method need not test its
// ids for being empty.
RecordLocalRunIntegration::Answer RecordLocalRunIntegration::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.runId = nonEmptyText(r, "runId"),
                .ticketId = nonEmptyText(r, "ticketId"),
                .candidateValidationId = nonEmptyText(r, "candidateValidationId"),
                .integrationVerificationId = nonEmptyText(r, "integrationVerificationId"),
                .mergeRecordId = nonEmptyText(r, "mergeRecordId"),
                .defaultBranchTipRecordId = nonEmptyText(r, "defaultBranchTipRecordId"),
                .mergeMethod = nonEmptyText(r, "mergeMethod"),
                .mergeCommitSha = nonEmptyText(r, "mergeCommitSha"),
                .defaultBranch = nonEmptyText(r, "defaultBranch"),
                .defaultBranchRevision = nonEmptyText(r, "defaultBranchRevision"),
                .mergedAt = instantField(r, "mergedAtIso8601"),
                .recoveryScope = nonEmptyText(r, "recoveryScope"),
                .idempotent = r.flag("idempotent")};
}

// A step request plus the authorizationId, which says what authorization is given up; four keys
// here and seven of the hold make 11.
Value AbandonLocalRunIntegration::Request::toMap() const {
  FieldWriter writer(11);
  hold.writeTo(writer);
  return writer.text("candidateValidationId", candidateValidationId)
      .text("authorizationId", authorizationId)
      .text("currentDefaultBranchRevision", currentDefaultBranchRevision)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

AbandonLocalRunIntegration::Request AbandonLocalRunIntegration::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.hold = RunLeaseHold::readFrom(r),
                 .candidateValidationId = identifierField(r, "candidateValidationId"),
                 .authorizationId = identifierField(r, "authorizationId"),
                 .currentDefaultBranchRevision =
                     requiredTrimmedText(r, "currentDefaultBranchRevision"),
                 .idempotencyKey = requiredTrimmedText(r, "idempotencyKey")};
}

// Has no idempotent flag, unlike the authorize, record and recover answers, so this map does not
// tell a repeated abandon from a first one.
Value AbandonLocalRunIntegration::Answer::toMap() const {
  return FieldWriter(3)
      .text("runId", runId)
      .text("authorizationId", authorizationId)
      .text("currentDefaultBranchRevision", currentDefaultBranchRevision)
      .take();
}

// An empty echo is turned away here, before the client compares the three texts with its own.
AbandonLocalRunIntegration::Answer AbandonLocalRunIntegration::Answer::fromMap(
    const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.runId = nonEmptyText(r, "runId"),
                .authorizationId = nonEmptyText(r, "authorizationId"),
                .currentDefaultBranchRevision = nonEmptyText(r, "currentDefaultBranchRevision")};
}

// With no RunLeaseHold to write, the run's identity is written key by key. The writer has a name
// because some fields depend on a condition; each call adds to it in place, which is why the
// results of the chains can be dropped.
Value RecoverLocalRunIntegration::Request::toMap() const {
  FieldWriter writer(30);
  writer.text("action", action)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("repositoryId", repositoryId)
      .text("runId", runId)
      .text("ticketId", ticketId);
  launch.writeTo(writer);
  writer.text("authorizationId", authorizationId)
      .integer("authorizationFence", authorizationFence)
      .text("candidateValidationId", candidateValidationId)
      .text("validationDigest", validationDigest)
      .text("validatedAtIso8601", validatedAt.toIso8601())
      .text("checkpointId", checkpointId)
      .text("candidateRevision", candidateRevision)
      .text("candidateBaseRevision", candidateBaseRevision)
      .text("currentDefaultBranchRevision", currentDefaultBranchRevision)
      .text("defaultBranch", defaultBranch)
      .text("commitMessage", commitMessage)
      .text("commitTimestampIso8601", commitTimestamp.toIso8601())
      .text("integratedRevision", integratedRevision)
      .textList("validationStepKeys", validationStepKeys)
      .optionalText("managedDefaultBranchRevision", managedDefaultBranchRevision);
  // Tests the action, not the list: "complete" without receipts still sends an empty list, which
  // the reader insists on, while receipts held with "inspect" are left out.
  if (action == "complete") writer.value("deliveryReceipts", Value(deliveryReceipts));
  if (completionCleanupContext) writer.value("completionCleanupContext", *completionCleanupContext);
  return writer.text("idempotencyKey", idempotencyKey).take();
}

// Receipts and cleanup context are checked before the struct is built, so a fault in them is
// reported ahead of a bad id. Only their outer type is tested; the contents stay raw values for
// the caller to judge.
RecoverLocalRunIntegration::Request RecoverLocalRunIntegration::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  std::vector<Value> receipts;
  // A list is accepted with any action. With "inspect" and two receipts the struct holds both, yet
  // its own toMap would leave them out again.
  if (const Value& given = r.value("deliveryReceipts"); !given.is_null()) {
    // Counts on r.fail not returning: the next line walks the value as a list.
    if (!given.is_array()) r.fail("list", "deliveryReceipts");
    receipts.assign(given.begin(), given.end());
  } else if (r.lenientText("action") == "complete") {
    // Completing records the run's delivery: the list is part of it, even when empty.
    r.fail("list", "deliveryReceipts");
  }
  // Stays empty for a null context, and toMap then omits the key; an empty map counts as present
  // and is kept.
  std::optional<Value> cleanup;
  if (const Value& given = r.value("completionCleanupContext"); !given.is_null()) {
    if (!given.is_object()) r.fail("map", "completionCleanupContext");
    cleanup = given;
  }
  // Both locals are moved in, as they are not used again. commitMessage is read with r.text, not
  // with the trimming reader that the revisions go through.
  return Request{.action = requiredTrimmedText(r, "action"),
                 .organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .repositoryId = identifierField(r, "repositoryId"),
                 .runId = identifierField(r, "runId"),
                 .ticketId = identifierField(r, "ticketId"),
                 .launch = HostLaunch::readFrom(r),
                 .authorizationId = identifierField(r, "authorizationId"),
                 .authorizationFence = positiveCountField(r, "authorizationFence"),
                 .candidateValidationId = identifierField(r, "candidateValidationId"),
                 .validationDigest = requiredTrimmedText(r, "validationDigest"),
                 .validatedAt = instantField(r, "validatedAtIso8601"),
                 .checkpointId = identifierField(r, "checkpointId"),
                 .candidateRevision = requiredTrimmedText(r, "candidateRevision"),
                 .candidateBaseRevision = requiredTrimmedText(r, "candidateBaseRevision"),
                 .currentDefaultBranchRevision =
                     requiredTrimmedText(r, "currentDefaultBranchRevision"),
                 .defaultBranch = requiredTrimmedText(r, "defaultBranch"),
                 .commitMessage = r.text("commitMessage"),
                 .commitTimestamp = instantField(r, "commitTimestampIso8601"),
                 .integratedRevision = requiredTrimmedText(r, "integratedRevision"),
                 .validationStepKeys = requiredTextList(r, "validationStepKeys"),
                 .managedDefaultBranchRevision = r.optionalText("managedDefaultBranchRevision"),
                 .deliveryReceipts = std::move(receipts),
                 .completionCleanupContext = std::move(cleanup),
                 .idempotencyKey = requiredTrimmedText(r, "idempotencyKey")};
}

// authorityIncomplete is not written, being a finding of fromMap about the map it read. An Answer
// with the flag set loses it in a round trip, and the damaged text comes back as merely absent.
Value RecoverLocalRunIntegration::Answer::toMap() const {
  return FieldWriter(9)
      .text("runId", runId)
      .text("authorizationId", authorizationId)
      .text("action", action)
      .textIfPresent("resolution", resolution)
      .textIfPresent("mergeRecordId", mergeRecordId)
      .textIfPresent("completionCleanupId", completionCleanupId)
      .textIfPresent("completionCleanupState", completionCleanupState)
      .text("expectedManagedRevision", expectedManagedRevision)
      .flag("idempotent", idempotent)
      .take();
}

// Built in two stages, because the authority reader below has to set a flag in the answer while it
// reads.
RecoverLocalRunIntegration::Answer RecoverLocalRunIntegration::Answer::fromMap(
    const Value& map) {
  const FieldReader r = answerReader(map);
  Answer answer{.runId = nonEmptyText(r, "runId"),
                .authorizationId = nonEmptyText(r, "authorizationId"),
                .action = nonEmptyText(r, "action")};
  // Holds answer by reference, so the flag lands in the object being built. Null gives an empty
  // optional and leaves the flag alone; a text is kept as it is, even an empty one.
  const auto authority = [&r, &answer](const char* key) -> std::optional<std::string> {
    const Value& value = r.value(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) {
      // Raised but not lowered again, so one wrong type among the four is enough. With
      // mergeRecordId 17 and the others as texts, mergeRecordId ends up empty, the others keep
      // their values and the read goes on.
      answer.authorityIncomplete = true;
      return std::nullopt;
    }
    return value.get<std::string>();
  };
  answer.resolution = authority("resolution");
  answer.mergeRecordId = authority("mergeRecordId");
  answer.completionCleanupId = authority("completionCleanupId");
  answer.completionCleanupState = authority("completionCleanupState");
  answer.expectedManagedRevision = nonEmptyText(r, "expectedManagedRevision");
  answer.idempotent = r.flag("idempotent");
  return answer;
}

}  // namespace trevix::contract
