/*
 * Reads a backend ticket map into two layers: the backend's own fields and the app's ticket nested
 * inside. The lifecycle is resolved first, because derivedTicketMap() needs it to supply a missing
 * status. That helper then rewrites a copy of the same map into the keys RivuTicket::fromMap is
 * given.
 */
#include "gateway/foundation/rivu_foundation_ticket.h"

#include "base/enum_names.h"
#include "base/field_reader.h"

#include <cmath>

namespace trevix {

namespace {

// The ticket's map as the app's record reads it.
Value derivedTicketMap(const FieldReader& r, const std::string& ticketId,
                       const std::string& projectId, RivuTicketLifecycle lifecycle) {
  // Starts from a full copy, so keys not touched below reach the app's decoder as stored. The ids
  // come from the caller and replace those in the map.
  Value map = r.map();
  map["id"] = ticketId;
  map["projectId"] = projectId;
  map["epicId"] = r.text("epicId");
  map["number"] = r.number("number");
  const std::optional<std::string> status = r.optionalText("status");
  // A stored status wins and is passed on unchecked; the lifecycle only fills a gap. The ticket's
  // status can therefore differ from the outer lifecycle.
  map["status"] = status ? *status : std::string(enumName(ticketStatusForLifecycle(lifecycle)));
  for (const char* key : {"priority", "subjectiveDecisionCount", "position"}) {
    map[key] = r.number(key);
  }
  // Either key is accepted, but the value is written under the first name. When both are absent
  // the key is left out, not set to an empty text.
  if (const std::optional<std::string> model = r.optionalText({"workerModel", "workTier"})) {
    map["workerModel"] = *model;
  }
  if (const std::optional<std::string> effort =
          r.optionalText({"workerReasoningEffort", "reasoningLevel"})) {
    map["workerReasoningEffort"] = *effort;
  }
  return map;
}

}  // namespace

RivuTicketStatus ticketStatusForLifecycle(RivuTicketLifecycle lifecycle) {
  // There is no default label, so compilers that check enum switches can point out a lifecycle
  // added without a case.
  switch (lifecycle) {
    case RivuTicketLifecycle::planned:
      return RivuTicketStatus::planned;
    case RivuTicketLifecycle::queued:
      return RivuTicketStatus::queued;
    case RivuTicketLifecycle::active:
      return RivuTicketStatus::working;
    case RivuTicketLifecycle::review:
      return RivuTicketStatus::selfReview;
    case RivuTicketLifecycle::completed:
      return RivuTicketStatus::merged;
    case RivuTicketLifecycle::errors:
      return RivuTicketStatus::failed;
  }
  // Reached only by a value outside the cases above; planned is also the fallback for an unknown
  // state in fromMap.
  return RivuTicketStatus::planned;
}

RivuFoundationTicket RivuFoundationTicket::fromMap(const std::string& ticketId, const Value& map,
                                                   const std::string& organizationId,
                                                   const std::string& projectId) {
  const FieldReader r(map, ValuePath("ticket"));
  const std::optional<std::string> state = r.optionalText({"state", "lifecycle"});
  // A missing or unrecognized state counts as planned instead of failing the decode. A state
  // "review" without a stored status gives the lifecycle review and the ticket status selfReview.
  const RivuTicketLifecycle lifecycle =
      state ? enumFromName<RivuTicketLifecycle>(*state).value_or(RivuTicketLifecycle::planned)
            : RivuTicketLifecycle::planned;
  const std::optional<std::string> control = r.optionalText("executionControlState");
  // Read as a raw value because a rank may be fractional. A null rank falls back to the ticket
  // number, while a text is an error: rank 2.5 stays 2.5, and no rank with number 7 gives 7.0.
  const Value& rank = r.value("rank");
  if (!rank.is_null() && !rank.is_number()) throw RecordDecodeError("number", r.pathOf("rank"));
  // An unrecognized control state becomes empty, unlike the lifecycle, which has a default. The
  // code is read from the key "rivu", and the review time may stand under either of two keys.
  return RivuFoundationTicket{
      .organizationId = organizationId,
      .lifecycle = lifecycle,
      .code = r.text("rivu"),
      .rank = rank.is_number() ? rank.get<double>() : static_cast<double>(r.number("number")),
      .currentRunId = r.optionalText("currentRunId"),
      .acceptedAtIso8601 = r.optionalText("acceptedAtIso8601"),
      .queuedAtIso8601 = r.optionalText("queuedAtIso8601"),
      .activeAtIso8601 = r.optionalText("activeAtIso8601"),
      .reviewedAtIso8601 = r.optionalText({"reviewedAtIso8601", "reviewAtIso8601"}),
      .completedAtIso8601 = r.optionalText("completedAtIso8601"),
      .erroredAtIso8601 = r.optionalText("erroredAtIso8601"),
      .archivedAtIso8601 = r.optionalText("archivedAtIso8601"),
      .controlState = control ? enumFromName<RivuRunControlState>(*control) : std::nullopt,
      .createdByAccountId = r.optionalText("createdByAccountId"),
      .acceptedByAccountId = r.optionalText("acceptedByAccountId"),
      .controlRequestedAtIso8601 = r.optionalText("controlRequestedAtIso8601"),
      .pausedAtIso8601 = r.optionalText("pausedAtIso8601"),
      .cancelledAtIso8601 = r.optionalText("cancelledAtIso8601"),
      .mergeAuthorizationId = r.optionalText("mergeAuthorizationId"),
      .mergeBatchId = r.optionalText("mergeBatchId"),
      .mergeQueuedAtIso8601 = r.optionalText("mergeQueuedAtIso8601"),
      .reviewDiscardState = r.optionalText("reviewDiscardState"),
      .reviewDiscardId = r.optionalText("reviewDiscardId"),
      .ticket = RivuTicket::fromMap(derivedTicketMap(r, ticketId, projectId, lifecycle)),
  };
}

}  // namespace trevix
