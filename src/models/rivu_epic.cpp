/*
 * Converts an epic between its map form and its typed record, using the same seven keys both ways.
 */
#include "models/rivu_epic.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

RivuEpic RivuEpic::fromMap(const Value& map) {
  return fromMap(map, ValuePath("epic"));
}

// Callers that decode an epic inside a larger record pass its path here; the other overload starts
// a fresh one at "epic".
RivuEpic RivuEpic::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuEpic{
      .id = r.text("id"),
      .projectId = r.text("projectId"),
      .title = r.text("title"),
      .summary = r.text("summary"),
      .position = r.integer("position"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
  };
}

// The 7 equals the number of fields chained here.
Value RivuEpic::toMap() const {
  return FieldWriter(7)
      .text("id", id)
      .text("projectId", projectId)
      .text("title", title)
      .text("summary", summary)
      .integer("position", position)
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601)
      .take();
}

}  // namespace trevix
