/*
 * Reads the answer to an accepted ticket draft in two steps. fromMap rejects fields of the wrong
 * kind, and requireComplete then rejects an answer whose kept values are unusable, such as number
 * 0.
 */
#include "gateway/foundation/rivu_ticket_acceptance.h"

#include "base/field_reader.h"
#include "base/value_path.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "models/rivu_ticket.h"

namespace trevix {

RivuTicketAcceptance RivuTicketAcceptance::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("ticketAcceptance"));
  // Fields whose result is dropped are read only to check their kind.
  r.optionalText("organizationId");
  r.optionalText("projectId");
  std::string ticketId = r.text("ticketId");
  r.optionalText("runId");
  const std::int64_t number = r.number("number");
  r.enumByName("state", RivuTicketLifecycle::planned);
  r.optionalText("acceptedAtIso8601");
  r.optionalFlag("idempotent");
  return RivuTicketAcceptance{.ticketId = std::move(ticketId), .number = number};
}

void RivuTicketAcceptance::requireComplete() const {
  if (!ticketId.empty() && number > 0) return;
  // incompleteResult hands back an exception pointer, so it has to be rethrown here to take
  // effect.
  std::rethrow_exception(RivuFoundationCallables::incompleteResult(
      "accept-ticket-draft", "Ticket acceptance returned an incomplete result."));
}

}  // namespace trevix
