#include "models/rivu_assistant_message.h"

#include "models/record_fields.h"

namespace trevix {

RivuAssistantMessage RivuAssistantMessage::fromMap(const Value& map) {
  return fromMap(map, FieldPath("assistantMessage"));
}

RivuAssistantMessage RivuAssistantMessage::fromMap(const Value& map, const FieldPath& path) {
  const FieldReader r(map, path);
  return RivuAssistantMessage{
      .id = r.text("id"),
      .sequence = r.number("sequence"),
      .text = r.text("text"),
      .phase = r.text("phase", "commentary"),
      .completed = r.trueTest("completed"),
  };
}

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
