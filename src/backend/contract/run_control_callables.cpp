/*
 * Turns the requests and answers for controlling and reconciling ticket runs into Value maps and
 * back. Each toMap fills a FieldWriter and takes the finished map; each fromMap wraps the map in a
 * payloadReader for a request or an answerReader for an answer and picks the fields out by key.
 * The keys are spelled separately for each direction, so both spellings must change together.
 * Where a request holds a TicketRunScope, the scope handles its own keys on the request's reader
 * or writer.
 */
#include "backend/contract/run_control_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix::contract {

// Adds its keys to the caller's writer without taking the map, so they lie flat beside the
// request's own keys. A request must not reuse one of these names for a field of its own.
void TicketRunScope::writeTo(FieldWriter& writer) const {
  writer.text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("ticketId", ticketId)
      .text("runId", runId);
}

TicketRunScope TicketRunScope::readFrom(const FieldReader& r) {
  return TicketRunScope{.organizationId = identifierField(r, "organizationId"),
                        .projectId = identifierField(r, "projectId"),
                        .ticketId = identifierField(r, "ticketId"),
                        .runId = identifierField(r, "runId")};
}

Value ControlTicketRun::Request::toMap() const {
  FieldWriter writer(6);
  scope.writeTo(writer);
  return writer.text("action", action).text("idempotencyKey", idempotencyKey).take();
}

// The action is not compared with the names it may have, so that choice belongs to whoever handles
// the request.
ControlTicketRun::Request ControlTicketRun::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.scope = TicketRunScope::readFrom(r),
                 .action = r.text("action"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value AuthorizeTicketMerge::Request::toMap() const {
  FieldWriter writer(6);
  scope.writeTo(writer);
  return writer.text("candidateReadyId", candidateReadyId)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

AuthorizeTicketMerge::Request AuthorizeTicketMerge::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.scope = TicketRunScope::readFrom(r),
                 .candidateReadyId = identifierField(r, "candidateReadyId"),
                 .idempotencyKey = r.lenientText("idempotencyKey")};
}

Value ReconcileExternallyMergedTicketReview::Request::toMap() const {
  FieldWriter writer(4);
  scope.writeTo(writer);
  return writer.take();
}

ReconcileExternallyMergedTicketReview::Request
ReconcileExternallyMergedTicketReview::Request::fromMap(const Value& map) {
  return Request{.scope = TicketRunScope::readFrom(payloadReader(map))};
}

Value ReconcileExternallyMergedTicketReview::Answer::toMap() const {
  return FieldWriter(3)
      .text("runId", runId)
      .text("ticketId", ticketId)
      .flag("merged", merged)
      .take();
}

ReconcileExternallyMergedTicketReview::Answer
ReconcileExternallyMergedTicketReview::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.runId = r.lenientText("runId"),
                .ticketId = r.lenientText("ticketId"),
                .merged = r.trueTest("merged")};
}

Value ReconcileStaleHostRuns::Request::toMap() const {
  return FieldWriter(3)
      .text("hostId", hostId)
      .text("sessionId", sessionId)
      .text("observedLastSeenAtIso8601", observedLastSeenAtIso8601)
      .take();
}

ReconcileStaleHostRuns::Request ReconcileStaleHostRuns::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // An absent time becomes an empty string, the same as a blank one after trimming. The text is
  // not parsed as a time here.
  std::optional<std::string> observed = r.optionalText("observedLastSeenAtIso8601");
  return Request{.hostId = identifierField(r, "hostId"),
                 .sessionId = identifierField(r, "sessionId"),
                 .observedLastSeenAtIso8601 = text::trim(observed.value_or(""))};
}

Value ReconcileStaleHostRuns::Answer::toMap() const {
  return FieldWriter(3)
      .text("hostId", hostId)
      .flag("stale", stale)
      .textList("releasedRunIds", releasedRunIds)
      .take();
}

ReconcileStaleHostRuns::Answer ReconcileStaleHostRuns::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  std::vector<std::string> released;
  // Anything but an array leaves the list empty, and entries that are not strings are dropped, so
  // a malformed list does not fail the answer. For example, ["run1", 5, "run2"] yields run1 and
  // run2.
  if (const Value& list = r.value("releasedRunIds"); list.is_array()) {
    for (const Value& id : list) {
      if (id.is_string()) released.push_back(id.get<std::string>());
    }
  }
  return Answer{
      .hostId = r.lenientText("hostId"), .stale = r.trueTest("stale"), .releasedRunIds = released};
}

}  // namespace trevix::contract
