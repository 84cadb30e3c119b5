/*
 * Converts one execution control operation between its map form and its typed record. Decoding
 * reads each field through a reader bound to the caller's path, and encoding writes the same
 * eleven keys back. Action and state travel as plain text, so neither direction checks them
 * against the words listed in the header.
 */
#include "models/rivu_conversation_control.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

// The fallbacks "resume" and "running" repeat the member defaults in the header, so change both
// places together.
RivuConversationControl RivuConversationControl::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuConversationControl{
      .operationId = r.text("operationId"),
      .sequence = r.number("sequence"),
      .action = r.text("action", "resume"),
      .state = r.text("state", "running"),
      .targetMessageId = r.optionalText("targetMessageId"),
      .targetFence = r.optionalNumber("targetFence"),
      .priorityMessageId = r.optionalText("priorityMessageId"),
      .outcome = r.optionalText("outcome"),
      .outcomeDetail = r.optionalText("outcomeDetail"),
      .steeringMessageId = r.optionalText("steeringMessageId"),
      .acknowledgedAtIso8601 = r.optionalTime("acknowledgedAtIso8601"),
  };
}

// The 11 equals the number of fields chained here and has to follow when one is added.
Value RivuConversationControl::toMap() const {
  return FieldWriter(11)
      .text("operationId", operationId)
      .integer("sequence", sequence)
      .text("action", action)
      .text("state", state)
      .optionalText("targetMessageId", targetMessageId)
      .optionalInteger("targetFence", targetFence)
      .optionalText("priorityMessageId", priorityMessageId)
      .optionalText("outcome", outcome)
      .optionalText("outcomeDetail", outcomeDetail)
      .optionalText("steeringMessageId", steeringMessageId)
      .optionalText("acknowledgedAtIso8601", acknowledgedAtIso8601)
      .take();
}

}  // namespace trevix
