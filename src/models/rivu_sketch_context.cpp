/*
 * Reads and writes a sketch reference as five text fields under the same keys in both directions,
 * so a key renamed on one side only would no longer be read back.
 */
#include "models/rivu_sketch_context.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

RivuSketchContext RivuSketchContext::fromMap(const Value& map) {
  // Starts the path at "sketchContext"; a caller reading a nested reference passes its own path
  // instead.
  return fromMap(map, ValuePath("sketchContext"));
}

RivuSketchContext RivuSketchContext::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuSketchContext{
      .projectId = r.text("projectId"),
      .sketchId = r.text("sketchId"),
      .sketchName = r.text("sketchName"),
      .revision = r.text("revision"),
      .jsonPath = r.text("jsonPath"),
  };
}

Value RivuSketchContext::toMap() const {
  return FieldWriter(5)
      .text("projectId", projectId)
      .text("sketchId", sketchId)
      .text("sketchName", sketchName)
      .text("revision", revision)
      .text("jsonPath", jsonPath)
      .take();
}

}  // namespace trevix
