/*
 * Converts lane descriptors to and from their map form and derives two properties from kind and
 * cache folder. Those properties are written out for readers of the map but never read back, so a
 * decoded lane computes them afresh from its own fields.
 */
#include "platform/git/rivu_repository_lane_descriptor.h"

#include "base/field_reader.h"

namespace trevix {

std::string_view laneKindName(RivuRepositoryLaneKind kind) {
  return enumName(kind);
}

std::string toString(RivuRepositoryLaneKind kind) {
  return enumDebugText(kind);
}

bool RivuRepositoryLaneDescriptor::sourceOnly() const {
  return m.kind == RivuRepositoryLaneKind::ticket || m.kind == RivuRepositoryLaneKind::mainChat;
}

// The kind outweighs the folder: a decoded ticket lane that carries a cacheDirectory still answers
// false, as does a warm lane without one.
bool RivuRepositoryLaneDescriptor::retainsBuildArtifacts() const {
  return !sourceOnly() && m.cacheDirectory.has_value();
}

Value RivuRepositoryLaneDescriptor::toMap() const {
  Value map = Value::object();
  map["id"] = m.id;
  map["kind"] = std::string(laneKindName(m.kind));
  map["sourceDirectory"] = m.sourceDirectory;
  map["revisionRef"] = m.revisionRef;
  // Unset optionals leave their key out instead of writing null, so a ticket lane built without a
  // cache has no cacheDirectory key.
  if (m.cacheDirectory) map["cacheDirectory"] = *m.cacheDirectory;
  if (m.ticketId) map["ticketId"] = *m.ticketId;
  if (m.projectId) map["projectId"] = *m.projectId;
  if (m.deliveryGenerationId) map["deliveryGenerationId"] = *m.deliveryGenerationId;
  map["sourceOnly"] = sourceOnly();
  map["retainsBuildArtifacts"] = retainsBuildArtifacts();
  return map;
}

RivuRepositoryLaneDescriptor RivuRepositoryLaneDescriptor::fromMap(const Value& map) {
  return fromMap(map, ValuePath("lane"));
}

// The path locates the lane within a larger document; the overload above uses "lane" for a map
// that stands alone.
RivuRepositoryLaneDescriptor RivuRepositoryLaneDescriptor::fromMap(const Value& map,
                                                                   const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuRepositoryLaneDescriptor(Fields{
      .id = r.text("id"),
      .kind = enumFromName<RivuRepositoryLaneKind>(r.text("kind"))
                  .value_or(RivuRepositoryLaneKind::ticket),
      .sourceDirectory = r.text("sourceDirectory"),
      .revisionRef = r.text("revisionRef"),
      .cacheDirectory = r.optionalText("cacheDirectory"),
      .ticketId = r.optionalText("ticketId"),
      .projectId = r.optionalText("projectId"),
      .deliveryGenerationId = r.optionalText("deliveryGenerationId"),
  });
}

}  // namespace trevix
