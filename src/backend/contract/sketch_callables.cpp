/*
 * Turns the request and answer of a sketch deletion into Value maps and back, with each fromMap
 * reading the keys its toMap writes. Requests are read through payloadReader and answers through
 * answerReader.
 */
#include "backend/contract/sketch_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

Value DeleteProjectSketch::Request::toMap() const {
  // The number given to the writer matches the fields that follow, so change them together.
  return FieldWriter(3)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("sketchId", sketchId)
      .take();
}

DeleteProjectSketch::Request DeleteProjectSketch::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .sketchId = identifierField(r, "sketchId")};
}

Value DeleteProjectSketch::Answer::toMap() const {
  return FieldWriter(2)
      .text("sketchId", sketchId)
      .text("deletedAtIso8601", deletedAtIso8601)
      .take();
}

DeleteProjectSketch::Answer DeleteProjectSketch::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  // The time stays a text and is not parsed here.
  return Answer{.sketchId = r.lenientText("sketchId"),
                .deletedAtIso8601 = r.lenientText("deletedAtIso8601")};
}

}  // namespace trevix::contract
