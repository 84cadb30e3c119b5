/*
 * Decodes the answer to a merge authorization and offers a separate test that its three ids are
 * filled in. fromMap does not run that test itself, so a caller that depends on the ids calls
 * requireComplete after decoding.
 */
#include "gateway/core/rivu_ticket_merge_authorization.h"

#include "base/field_reader.h"
#include "base/value_path.h"
#include "gateway/core/rivu_foundation_callables.h"

namespace trevix {

RivuTicketMergeAuthorization RivuTicketMergeAuthorization::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("mergeAuthorization"));
  RivuTicketMergeAuthorization authorization{
      .authorizationId = r.text({"authorizationId", "id"}),
      .ticketId = r.text("ticketId"),
      .runId = r.text("runId"),
  };
  // The results of these reads are dropped: they serve the reader's check of the fields, and none
  // of them reaches the struct.
  r.optionalText("organizationId");
  r.optionalText("projectId");
  r.optionalText("candidateReadyId");
  r.optionalNumber("scopeRevision");
  r.optionalText({"authorizedAtIso8601", "updatedAtIso8601"});
  r.optionalFlag("idempotent");
  return authorization;
}

void RivuTicketMergeAuthorization::requireComplete() const {
  if (!ticketId.empty() && !runId.empty() && !authorizationId.empty()) return;
  std::rethrow_exception(RivuFoundationCallables::incompleteResult(
      "authorize-ticket-merge", "The merge authorization result is incomplete."));
}

}  // namespace trevix
