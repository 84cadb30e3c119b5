/*
 * Decodes the answer to a run control request and checks that it speaks of the same ticket, run
 * and action. Call fromMap first: it only checks kinds, and it passes pause as the fallback for
 * the action, so a decoded value proves nothing until requireCompleteFor has compared it with the
 * request.
 */
#include "gateway/foundation/rivu_ticket_run_control_transition.h"

#include "base/field_reader.h"
#include "base/value_path.h"
#include "gateway/core/rivu_foundation_callables.h"

namespace trevix {

RivuTicketRunControlTransition RivuTicketRunControlTransition::fromMap(const Value& map) {
  const FieldReader r(map, ValuePath("runControlTransition"));
  r.optionalText("organizationId");
  r.optionalText("projectId");
  RivuTicketRunControlTransition transition{
      .ticketId = r.text("ticketId"),
      .runId = r.text("runId"),
      .action = r.enumByName("action", RivuRunControlAction::pause),
  };
  r.optionalText("updatedAtIso8601");
  r.optionalFlag("idempotent");
  return transition;
}

void RivuTicketRunControlTransition::requireCompleteFor(
    std::string_view requestedTicketId, std::string_view requestedRunId,
    RivuRunControlAction requestedAction) const {
  // Comparison is exact, so callers must pass the ids in the form they sent.
  if (ticketId == requestedTicketId && runId == requestedRunId && action == requestedAction) {
    return;
  }
  std::rethrow_exception(RivuFoundationCallables::incompleteResult(
      "control-ticket-run", "The work control returned an incomplete result."));
}

}  // namespace trevix
