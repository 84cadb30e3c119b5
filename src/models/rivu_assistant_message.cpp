/*
 * Converts an assistant message between its map form and an immutable record, with the same five
 * keys in both directions.
 */
#include "models/rivu_assistant_message.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

RivuAssistantMessage RivuAssistantMessage::fromMap(const Value& map) {
  return fromMap(map, ValuePath("assistantMessage"));
}

RivuAssistantMessage RivuAssistantMessage::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuAssistantMessage{
      .id = r.text("id"),
      .sequence = r.number("sequence"),
      .text = r.text("text"),
      .phase = r.text("phase", "commentary"),
      .completed = r.trueTest("completed"),
  };
}

// Writes all the members, whatever their values, so a phase filled in as "commentary" on reading
// is stated outright in the written map.
Value RivuAssistantMessage::toMap() const {
  return FieldWriter(5)
      .text("id", id)
      .integer("sequence", sequence)
      .text("text", text)
      .text("phase", phase)
      .flag("completed", completed)
      .take();
}

}  // namespace trevix
