/*
 * Reads the fields of a steering answer for the reader's check alone and returns an empty value;
 * the ids and flags in the answer do not reach the caller.
 */
#include "gateway/core/rivu_ticket_steering_transition.h"

#include "base/field_reader.h"
#include "base/value_path.h"

namespace trevix {

RivuTicketSteeringTransition RivuTicketSteeringTransition::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("steeringTransition"));
  for (const char* key : {"organizationId", "projectId", "ticketId", "runId", "instructionId"}) {
    r.optionalText(key);
  }
  r.optionalFlag("mergeWhenReady");
  r.optionalText("mergeAuthorizationId");
  r.optionalText("updatedAtIso8601");
  r.optionalFlag("idempotent");
  return {};
}

}  // namespace trevix
