/*
 * Converts the claim and completion payloads of two lane cleanups, one for completed tickets and
 * one for discarded reviews, between structs and wire maps. A claim sends the launch with an
 * idempotency key and optional ids that narrow it; the completion sends the ids back with a
 * CleanupRetirement, which both completions embed. Launches and the ids read with identifierField
 * are checked strictly, while the lease fields and the other ids are read leniently. Answers keep
 * the received map whole instead of picking fields from it.
 */
#include "backend/contract/lane_cleanup_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix::contract {

// Adds eight keys, three of them from the launch, to a map the caller has begun; the callers count
// these eight in their writer's size.
void CleanupRetirement::writeTo(FieldWriter& writer) const {
  launch.writeTo(writer);
  writer.text("leaseToken", leaseToken)
      .integer("fence", fence.value_or(0))
      .flag("candidateLaneRetired", candidateLaneRetired)
      .text("retiredCandidateBranch", retiredBranch)
      .text("retiredCandidateRevision", retiredRevision);
}

CleanupRetirement CleanupRetirement::readFrom(const FieldReader& r) {
  const Value& fence = r.value("fence");
  return CleanupRetirement{
      .launch = HostLaunch::readFrom(r),
      .leaseToken = r.lenientText("leaseToken"),
      .fence = fence.is_number_integer() ? fields::integerOf(fence) : std::nullopt,
      .candidateLaneRetired = r.trueTest("candidateLaneRetired"),
      .retiredBranch = trimmedText(r, "retiredCandidateBranch"),
      .retiredRevision = trimmedText(r, "retiredCandidateRevision")};
}

Value CleanupClaimAnswer::toMap() const {
  if (!available) return Value{{"available", false}};
  // Nothing is added here, so the lease must already hold its own "available" key for the claim to
  // read back as available.
  return lease;
}

CleanupClaimAnswer CleanupClaimAnswer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // The map is kept even when nothing is available; toMap then ignores it and writes the single
  // false flag.
  return CleanupClaimAnswer{.available = r.trueTest("available"), .lease = map};
}

Value ClaimCompletedTicketLaneCleanup::Request::toMap() const {
  FieldWriter writer(7);
  launch.writeTo(writer);
  return writer.text("idempotencyKey", idempotencyKey)
      .textIfPresent("organizationId", organizationId)
      .textIfPresent("runId", runId)
      .textIfPresent("cleanupId", cleanupId)
      .take();
}

ClaimCompletedTicketLaneCleanup::Request ClaimCompletedTicketLaneCleanup::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.launch = HostLaunch::readFrom(r),
                 .idempotencyKey = r.lenientText("idempotencyKey"),
                 .organizationId = optionalTrimmedText(r, "organizationId"),
                 .runId = optionalTrimmedText(r, "runId"),
                 .cleanupId = optionalTrimmedText(r, "cleanupId")};
}

Value CompleteCompletedTicketLaneCleanup::Request::toMap() const {
  // Three ids and the retirement's eight keys make eleven.
  FieldWriter writer(11);
  writer.text("organizationId", organizationId).text("runId", runId).text("cleanupId", cleanupId);
  retirement.writeTo(writer);
  return writer.take();
}

CompleteCompletedTicketLaneCleanup::Request CompleteCompletedTicketLaneCleanup::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // The two strict ids are checked before the launch inside the retirement, so a payload with a
  // bad "cleanupId" and a bad proof fails on the id.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .runId = r.lenientText("runId"),
                 .cleanupId = identifierField(r, "cleanupId"),
                 .retirement = CleanupRetirement::readFrom(r)};
}

CompleteCompletedTicketLaneCleanup::Answer CompleteCompletedTicketLaneCleanup::Answer::fromMap(
    const Value& map) {
  // No field is read here: whatever answerReader does with the map is the only check it gets
  // before being kept whole.
  answerReader(map);
  return Answer{.cleanup = map};
}

Value ClaimTicketReviewDiscardCleanup::Request::toMap() const {
  FieldWriter writer(9);
  launch.writeTo(writer);
  return writer.text("idempotencyKey", idempotencyKey)
      .textIfPresent("organizationId", organizationId)
      .textIfPresent("projectId", projectId)
      .textIfPresent("ticketId", ticketId)
      .textIfPresent("runId", runId)
      .textIfPresent("discardId", discardId)
      .take();
}

ClaimTicketReviewDiscardCleanup::Request ClaimTicketReviewDiscardCleanup::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.launch = HostLaunch::readFrom(r),
                 .idempotencyKey = r.lenientText("idempotencyKey"),
                 .organizationId = optionalTrimmedText(r, "organizationId"),
                 .projectId = optionalTrimmedText(r, "projectId"),
                 .ticketId = optionalTrimmedText(r, "ticketId"),
                 .runId = optionalTrimmedText(r, "runId"),
                 .discardId = optionalTrimmedText(r, "discardId")};
}

Value CompleteTicketReviewDiscard::Request::toMap() const {
  // Five ids, the retirement's eight keys and the preview revision make fourteen.
  FieldWriter writer(14);
  writer.text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("ticketId", ticketId)
      .text("runId", runId)
      .text("discardId", discardId);
  retirement.writeTo(writer);
  return writer.text("previewRevision", previewRevision).take();
}

CompleteTicketReviewDiscard::Request CompleteTicketReviewDiscard::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // Of the five ids only the organization and the discard must be identifiers; the other three are
  // taken leniently.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = r.lenientText("projectId"),
                 .ticketId = r.lenientText("ticketId"),
                 .runId = r.lenientText("runId"),
                 .discardId = identifierField(r, "discardId"),
                 .retirement = CleanupRetirement::readFrom(r),
                 .previewRevision = trimmedText(r, "previewRevision")};
}

CompleteTicketReviewDiscard::Answer CompleteTicketReviewDiscard::Answer::fromMap(
    const Value& map) {
  answerReader(map);
  return Answer{.discard = map};
}

}  // namespace trevix::contract
