/*
 * Reads the fields of a batch merge answer for the reader's check alone and returns an empty
 * value, so a caller learns from it only that decoding went through.
 */
#include "gateway/core/rivu_ticket_merge_batch_authorization.h"

#include "base/field_reader.h"
#include "base/value_path.h"

namespace trevix {

RivuTicketMergeBatchAuthorization RivuTicketMergeBatchAuthorization::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("mergeBatchAuthorization"));
  r.optionalText({"batchId", "id"});
  r.optionalText("organizationId");
  r.optionalText("projectId");
  r.textList("ticketIds");
  r.optionalText("currentTicketId");
  r.optionalNumber("count");
  r.optionalText({"createdAtIso8601", "authorizedAtIso8601"});
  r.optionalFlag("idempotent");
  return {};
}

}  // namespace trevix
