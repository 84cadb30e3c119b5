/*
 * Turns the requests and answers of the conversation calls into Value maps and back. Each toMap
 * has the address write its three keys first, adds its own fields to the same FieldWriter and
 * hands the finished map over with take. Each request's fromMap wraps the map in a payloadReader,
 * takes the address from it and then its own fields, while the answers read here go through
 * answerReader. A value that breaks a rule ends in the reader's fail, which is given the expected
 * kind and the key. A feed's backfill cursor passes from answer to next request as a raw Value,
 * and ConversationFeedCursor opens it.
 */
#include "backend/contract/conversation_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix::contract {

namespace {

// A text trimmed; absent, null or blank reads absent.
std::optional<std::string> trimmedConversationText(const FieldReader& r, const char* key) {
  std::optional<std::string> given = r.optionalText(key);
  if (!given) return std::nullopt;
  // The emptiness test runs on the trimmed text, so "  a " gives "a" and "   " gives nullopt.
  // Callers therefore never get an empty string.
  std::string trimmed = text::trim(*given);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A whole number of zero or more, with null read as absent. The null test comes first, so absence
// never reaches the sign test: 0 is returned as it is, and -1 fails as "a count".
std::optional<std::int64_t> optionalConversationCount(const FieldReader& r, const char* key) {
  if (r.value(key).is_null()) return std::nullopt;
  const std::optional<std::int64_t> count = r.optionalInteger(key);
  if (*count < 0) r.fail("a count", key);
  return count;
}

// Checks only that the value is a map and leaves its members unread, so a cursor with wrong
// members passes here and fails later in ConversationFeedCursor::fromPayload.
std::optional<Value> optionalConversationMap(const FieldReader& r, const char* key) {
  const Value& given = r.value(key);
  if (given.is_null()) return std::nullopt;
  if (!given.is_object()) r.fail("map", key);
  return given;
}

}  // namespace

void ConversationAddress::writeTo(FieldWriter& writer) const {
  writer.text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("conversationId", conversationId);
}

// Braced initializers run from left to right, so with several bad identifiers the organization's
// is reported first. The requests in this file read the address before their own fields, which
// puts address failures ahead of theirs.
ConversationAddress ConversationAddress::readFrom(const FieldReader& r) {
  return ConversationAddress{.organizationId = identifierField(r, "organizationId"),
                             .projectId = identifierField(r, "projectId"),
                             .conversationId = identifierField(r, "conversationId")};
}

Value OpenProjectConversation::Request::toMap() const {
  // The number given to the writer matches the most keys the request can write, here three for the
  // address and one for the sketch. Keep it in step when a field is added.
  FieldWriter writer(4);
  address.writeTo(writer);
  return writer.textIfPresent("sketchId", sketchId).take();
}

OpenProjectConversation::Request OpenProjectConversation::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.address = ConversationAddress::readFrom(r),
                 .sketchId = optionalIdentifierField(r, "sketchId")};
}

// "messageId" goes out as null whatever the request holds, and fromMap does not read it. It still
// counts towards the 8 keys: three of the address and five written here.
Value ControlProjectConversation::Request::toMap() const {
  FieldWriter writer(8);
  address.writeTo(writer);
  return writer.text("action", action)
      .text("idempotencyKey", idempotencyKey)
      .optionalText("targetTicketId", targetTicketId)
      .null("messageId")
      .integerIfPresent("expectedSequence", expectedSequence)
      .take();
}

ControlProjectConversation::Request ControlProjectConversation::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.address = ConversationAddress::readFrom(r),
                 .action = r.lenientText("action"),
                 .idempotencyKey = r.requiredText("idempotencyKey"),
                 .targetTicketId = optionalIdentifierField(r, "targetTicketId"),
                 .expectedSequence = r.optionalInteger("expectedSequence")};
}

Value ClearProjectConversation::Request::toMap() const {
  FieldWriter writer(4);
  address.writeTo(writer);
  return writer.text("clearRequestId", clearRequestId).take();
}

ClearProjectConversation::Request ClearProjectConversation::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.address = ConversationAddress::readFrom(r),
                 .clearRequestId = identifierField(r, "clearRequestId")};
}

Value RetryProjectConversationMessage::Request::toMap() const {
  FieldWriter writer(8);
  // The address shares this flat map with the request's own keys, so a new field must not reuse
  // one of the address's three names.
  address.writeTo(writer);
  return writer.text("messageId", messageId)
      .value("expectedFailureRevision", expectedFailureRevision)
      .optionalText("targetTicketId", targetTicketId)
      .optionalInteger("expectedConversationGeneration", expectedConversationGeneration)
      .optionalText("requestedProvider", requestedProvider)
      .take();
}

RetryProjectConversationMessage::Request RetryProjectConversationMessage::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{
      .address = ConversationAddress::readFrom(r),
      .messageId = identifierField(r, "messageId"),
      .expectedFailureRevision = r.value("expectedFailureRevision"),
      .targetTicketId = optionalIdentifierField(r, "targetTicketId"),
      .expectedConversationGeneration =
          optionalConversationCount(r, "expectedConversationGeneration"),
      .requestedProvider = trimmedConversationText(r, "requestedProvider")};
}

Value RetryProjectConversationMessage::Answer::toMap() const {
  return FieldWriter(1).value("message", message).take();
}

RetryProjectConversationMessage::Answer RetryProjectConversationMessage::Answer::fromMap(
    const Value& map) {
  const FieldReader r = answerReader(map);
  const Value& message = r.value("message");
  // An answer needs its message as a map; null, a list or a text fails here, before an Answer
  // exists. What the map holds is left to whoever decodes the record.
  if (!message.is_object()) r.fail("map", "message");
  return Answer{.message = message};
}

Value RecordProjectPreviewLaunchIssue::Request::toMap() const {
  FieldWriter writer(12);
  address.writeTo(writer);
  writer.text("attemptId", attemptId);
  // The launch writes its keys straight into the same map, between the attempt and the issue.
  // "surfaceId" is sent as null and is not read back by fromMap.
  launch.writeTo(writer);
  return writer.text("issueRivu", issueCode)
      .optionalText("failureRivu", failureCode)
      .optionalText("failureMessage", failureMessage)
      .null("surfaceId")
      .optionalText("sourceRevision", sourceRevision)
      .take();
}

RecordProjectPreviewLaunchIssue::Request RecordProjectPreviewLaunchIssue::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  ConversationAddress address = ConversationAddress::readFrom(r);
  std::string attemptId = identifierField(r, "attemptId");
  HostLaunch launch = HostLaunch::readFrom(r);
  std::optional<std::string> issue = trimmedConversationText(r, "issueRivu");
  // The issue is the one trimmed text that must be there: "   " has become nullopt above and
  // fails, while a blank failure code just reads absent. Moving out of the optional below relies
  // on fail not returning.
  if (!issue) r.fail("a non-empty text", "issueRivu");
  return Request{.address = std::move(address),
                 .attemptId = std::move(attemptId),
                 .launch = std::move(launch),
                 .issueCode = std::move(*issue),
                 .failureCode = trimmedConversationText(r, "failureRivu"),
                 .failureMessage = trimmedConversationText(r, "failureMessage"),
                 .sourceRevision = trimmedConversationText(r, "sourceRevision")};
}

// Opens the cursor that a feed request carried unread. The nested path makes a failure name
// "payload.backfillCursor" instead of the payload's top level, although the reader is given the
// cursor map alone.
ConversationFeedCursor ConversationFeedCursor::fromPayload(const Value& cursor) {
  const ValuePath payload("payload");
  const FieldReader r(cursor, payload.child("backfillCursor"), kPayloadReading);
  return ConversationFeedCursor{.createdAt = instantField(r, "createdAtIso8601"),
                                .messageId = r.requiredText("messageId")};
}

Value OpenConversationFeed::Request::toMap() const {
  FieldWriter writer(5);
  address.writeTo(writer);
  writer.integer("limit", limit);
  if (backfillCursor) writer.value("backfillCursor", *backfillCursor);
  return writer.take();
}

OpenConversationFeed::Request OpenConversationFeed::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.address = ConversationAddress::readFrom(r),
                 .limit = r.integer("limit", 20),
                 .backfillCursor = optionalConversationMap(r, "backfillCursor")};
}

Value OpenConversationFeed::Answer::toMap() const {
  FieldWriter writer(2);
  writer.flag("backfillComplete", backfillComplete);
  if (backfillCursor) writer.value("backfillCursor", *backfillCursor);
  return writer.take();
}

// A cursor of any shape other than null is kept as it came. The request's reader is stricter and
// takes only a map when the same cursor is sent back.
OpenConversationFeed::Answer OpenConversationFeed::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  const Value& cursor = r.value("backfillCursor");
  return Answer{.backfillComplete = r.trueTest("backfillComplete"),
                .backfillCursor = cursor.is_null() ? std::nullopt : std::optional<Value>(cursor)};
}

}  // namespace trevix::contract
