/*
 * Converts the ticket calls' requests and answers between their structs and Value maps. A request
 * is written by toMap on one side and read by fromMap on the other through payloadReader, with its
 * required ids going through identifierField; answers go through answerReader and mostly lenient
 * reads. The two directions are separate lists of keys, so a key renamed in one has to be renamed
 * in the other. Calls whose answer is a MapAnswer have only their request here.
 */
#include "backend/contract/ticket_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

Value AcceptTicketDraft::Request::toMap() const {
  return FieldWriter(6)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("draftId", draftId)
      .text("initialState", initialState)
      .text("idempotencyKey", idempotencyKey)
      .value("edits", edits)
      .take();
}

AcceptTicketDraft::Request AcceptTicketDraft::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // Designated initializers must follow the order in which the header declares the members, so
  // reordering them there means reordering them here. The state is not compared with the known
  // ones: its refusal is left to the server, and edits is likewise passed on without checking that
  // it is a map.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .draftId = identifierField(r, "draftId"),
                 .initialState = r.lenientText("initialState"),
                 .idempotencyKey = r.lenientText("idempotencyKey"),
                 .edits = r.value("edits")};
}

Value QueueTicket::Request::toMap() const {
  // The version comes from the constant and not from a member, so a caller can't choose it.
  return FieldWriter(6)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("ticketId", ticketId)
      .flagIfPresent("startImmediately", startImmediately)
      .integer("queueStateVersion", kQueueStateVersion)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

QueueTicket::Request QueueTicket::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // queueStateVersion is not read back: a map that came with version 1 and is written again by
  // toMap leaves with 2.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .ticketId = identifierField(r, "ticketId"),
                 .startImmediately = r.optionalFlag("startImmediately"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value UpdateTicketDetails::Request::toMap() const {
  // Ten is the most that can be written. With description, needsPreview, workTier and
  // reasoningLevel all absent, six remain, because agentBackend is still written, as null.
  return FieldWriter(10)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("ticketId", ticketId)
      .text("title", title)
      .textIfPresent("description", description)
      .flagIfPresent("needsPreview", needsPreview)
      .textIfPresent("workTier", workTier)
      .textIfPresent("reasoningLevel", reasoningLevel)
      .optionalText("agentBackend", agentBackend)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

UpdateTicketDetails::Request UpdateTicketDetails::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // Title and description keep their spaces, while the last three choices are trimmed. A workTier
  // of two spaces therefore reads as absent, which clears the ticket's own, whereas a description
  // of two spaces stays a description.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .ticketId = identifierField(r, "ticketId"),
                 .title = r.text("title"),
                 .description = r.optionalText("description"),
                 .needsPreview = r.optionalFlag("needsPreview"),
                 .workTier = optionalTrimmedText(r, "workTier"),
                 .reasoningLevel = optionalTrimmedText(r, "reasoningLevel"),
                 .agentBackend = optionalTrimmedText(r, "agentBackend"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value DiscardTicketDraft::Request::toMap() const {
  return FieldWriter(3)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("draftId", draftId)
      .take();
}

DiscardTicketDraft::Request DiscardTicketDraft::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .draftId = identifierField(r, "draftId")};
}

Value DiscardTicketDraft::Answer::toMap() const {
  return FieldWriter(2).text("draftId", draftId).text("status", status).take();
}

DiscardTicketDraft::Answer DiscardTicketDraft::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // The status is not compared with "accepted" or "dismissed" here, so a reader of this struct has
  // to handle other texts as well.
  return Answer{.draftId = r.lenientText("draftId"), .status = r.lenientText("status")};
}

Value ReorderTickets::Request::toMap() const {
  // The neighbours are left out when absent: with only beforeTicketId given, five of the six
  // fields are written.
  return FieldWriter(6)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("ticketId", ticketId)
      .textIfPresent("beforeTicketId", beforeTicketId)
      .textIfPresent("afterTicketId", afterTicketId)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

ReorderTickets::Request ReorderTickets::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // Either neighbour may be absent, and nothing in this function asks for at least one of them.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .ticketId = identifierField(r, "ticketId"),
                 .beforeTicketId = optionalIdentifierField(r, "beforeTicketId"),
                 .afterTicketId = optionalIdentifierField(r, "afterTicketId"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value ReorderTickets::Answer::toMap() const {
  return FieldWriter(2).text("ticketId", ticketId).value("rank", rank).take();
}

ReorderTickets::Answer ReorderTickets::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // The rank is carried as a Value, without assuming that it is a number or a text, so it can be
  // returned to the board's form unchanged.
  return Answer{.ticketId = r.lenientText("ticketId"), .rank = r.value("rank")};
}

Value ArchiveTicket::Request::toMap() const {
  return FieldWriter(4)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("ticketId", ticketId)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

ArchiveTicket::Request ArchiveTicket::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .ticketId = identifierField(r, "ticketId"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value ArchiveTicket::Answer::toMap() const {
  return FieldWriter(2)
      .text("ticketId", ticketId)
      .text("archivedAtIso8601", archivedAtIso8601)
      .take();
}

ArchiveTicket::Answer ArchiveTicket::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // Like the other times in these answers, this stays a text and is not parsed.
  return Answer{.ticketId = r.lenientText("ticketId"),
                .archivedAtIso8601 = r.lenientText("archivedAtIso8601")};
}

Value RefreshSurfaceProjections::Request::toMap() const {
  FieldWriter writer(2);
  // Only a text with no characters is left out; a projectId of a single space would still be
  // written.
  if (!projectId.empty()) writer.text("projectId", projectId);
  if (cursor) writer.value("cursor", *cursor);
  return writer.take();
}

RefreshSurfaceProjections::Request RefreshSurfaceProjections::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  std::optional<Value> cursor;
  // Only null means "no cursor". Other values, even false or an empty text, are copied as they
  // came, since the cursor's form belongs to whoever issued it. Leaving the optional empty makes
  // toMap omit the key instead of writing null.
  if (const Value& given = r.value("cursor"); !given.is_null()) cursor = given;
  return Request{.projectId = identifierField(r, "projectId"), .cursor = std::move(cursor)};
}

Value RefreshSurfaceProjections::Answer::toMap() const {
  FieldWriter writer(2);
  writer.flag("complete", complete);
  // A finished answer drops its cursor even if one was set, so the receiver has no further page to
  // ask for.
  if (!complete) writer.value("cursor", cursor);
  return writer.take();
}

RefreshSurfaceProjections::Answer RefreshSurfaceProjections::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // Comparing with false, instead of asking for true, makes a missing "complete" or the text
  // "false" count as finished, so a caller that pages until complete stops on an unclear answer.
  // The cursor is read in either case and matters only when complete is false.
  return Answer{.complete = r.value("complete") != Value(false), .cursor = r.value("cursor")};
}

RefreshSurfaceProjections::Answer RefreshSurfaceProjections::Answer::fromAnswer(
    const Value& answer) {
  // A default-built Answer has complete set to true, so a null or a text ends the paging; fromMap
  // is reached only with a map.
  return answer.is_object() ? fromMap(answer) : Answer{};
}

}  // namespace trevix::contract
