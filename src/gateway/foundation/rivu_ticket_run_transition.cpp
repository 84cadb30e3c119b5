/*
 * Decodes the answer to a queueing request and checks that it describes a usable run. The kept
 * state passes through fromMap unjudged, because whether it is acceptable depends on the request,
 * which only requireCompleteFor is told about.
 */
#include "gateway/foundation/rivu_ticket_run_transition.h"

#include "base/field_reader.h"
#include "base/value_path.h"
#include "gateway/core/rivu_foundation_callables.h"

namespace trevix {

RivuTicketRunTransition RivuTicketRunTransition::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("runTransition"));
  r.optionalText("organizationId");
  r.optionalText("projectId");
  RivuTicketRunTransition transition{
      .ticketId = r.text("ticketId"),
      .runId = r.text("runId"),
      .attempt = r.number("attempt"),
      .state = r.enumByName("state", RivuTicketLifecycle::queued),
  };
  r.optionalText("queuedAtIso8601");
  r.optionalFlag("idempotent");
  return transition;
}

void RivuTicketRunTransition::requireCompleteFor(bool startImmediately) const {
  // Queued is accepted either way. With state active, attempt 1 and both ids set, the answer
  // passes if an immediate start was asked for and raises data-loss if not.
  const bool stateAccepted = state == RivuTicketLifecycle::queued ||
                             (startImmediately && (state == RivuTicketLifecycle::active ||
                                                   state == RivuTicketLifecycle::planned ||
                                                   state == RivuTicketLifecycle::errors));
  if (!ticketId.empty() && !runId.empty() && attempt > 0 && stateAccepted) return;
  std::rethrow_exception(RivuFoundationCallables::incompleteResult(
      "queue-ticket", "Ticket queueing returned an incomplete result."));
}

}  // namespace trevix
