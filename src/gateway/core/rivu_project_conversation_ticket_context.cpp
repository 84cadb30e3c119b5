/*
 * Decodes one ticket of a conversation turn from a map. The overload without a path starts at
 * "ticketContext", and the other lets an enclosing decoder supply its own position for error
 * messages.
 */
#include "gateway/core/rivu_project_conversation_ticket_context.h"

#include "base/field_reader.h"

namespace trevix {

RivuProjectConversationTicketContext RivuProjectConversationTicketContext::fromMap(
    const Value& map) {
  return fromMap(map, ValuePath("ticketContext"));
}

RivuProjectConversationTicketContext RivuProjectConversationTicketContext::fromMap(
    const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Read for their kinds only.
  r.optionalText("mergePolicy");
  r.optionalText("inspectionContext");
  // An absent state and a name the enum does not know both become planned, so an unfamiliar
  // lifecycle does not fail the decoding; a state that is not text still does.
  const std::optional<std::string> state = r.optionalText("state");
  return RivuProjectConversationTicketContext{
      .ticketId = r.text({"ticketId", "id"}),
      .code = r.text("rivu"),
      .title = r.text("title"),
      .description = r.text("description"),
      .lifecycle =
          state ? enumFromName<RivuTicketLifecycle>(*state).value_or(RivuTicketLifecycle::planned)
                : RivuTicketLifecycle::planned,
      .currentRunId = r.optionalText("currentRunId"),
      .createdAtIso8601 = r.optionalText("createdAtIso8601"),
      .updatedAtIso8601 = r.optionalText("updatedAtIso8601"),
      .completedAtIso8601 = r.optionalText("completedAtIso8601"),
  };
}

}  // namespace trevix
