#include "platform/git/rivu_repository_lane_descriptor.h"

#include "platform/git/map_fields_p.h"

#include <array>

namespace trevix {

namespace {
constexpr std::array<std::pair<RivuRepositoryLaneKind, std::string_view>, 4> kKindNames{{
    {RivuRepositoryLaneKind::main, "main"},
    {RivuRepositoryLaneKind::validation, "validation"},
    {RivuRepositoryLaneKind::ticket, "ticket"},
    {RivuRepositoryLaneKind::mainChat, "mainChat"},
}};
}  // namespace

std::string_view laneKindName(RivuRepositoryLaneKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "ticket";
}

std::string toString(RivuRepositoryLaneKind kind) {
  return "RivuRepositoryLaneKind." + std::string(laneKindName(kind));
}

bool RivuRepositoryLaneDescriptor::sourceOnly() const {
  return m.kind == RivuRepositoryLaneKind::ticket || m.kind == RivuRepositoryLaneKind::mainChat;
}

bool RivuRepositoryLaneDescriptor::retainsBuildArtifacts() const {
  return !sourceOnly() && m.cacheDirectory.has_value();
}

Value RivuRepositoryLaneDescriptor::toMap() const {
  Value map = Value::object();
  map["id"] = m.id;
  map["kind"] = std::string(laneKindName(m.kind));
  map["sourceDirectory"] = m.sourceDirectory;
  map["revisionRef"] = m.revisionRef;
  if (m.cacheDirectory) map["cacheDirectory"] = *m.cacheDirectory;
  if (m.ticketId) map["ticketId"] = *m.ticketId;
  if (m.projectId) map["projectId"] = *m.projectId;
  if (m.deliveryGenerationId) map["deliveryGenerationId"] = *m.deliveryGenerationId;
  map["sourceOnly"] = sourceOnly();
  map["retainsBuildArtifacts"] = retainsBuildArtifacts();
  return map;
}

RivuRepositoryLaneDescriptor RivuRepositoryLaneDescriptor::fromMap(const Value& map) {
  using namespace internal;
  if (!map.is_object()) throwTypeError("map", "lane");
  auto kind = RivuRepositoryLaneKind::ticket;
  if (auto name = optionalText(map, "kind", "lane.kind")) {
    for (const auto& [k, n] : kKindNames) {
      if (n == *name) kind = k;
    }
  }
  return RivuRepositoryLaneDescriptor(Fields{
      .id = textOrEmpty(map, "id", "lane.id"),
      .kind = kind,
      .sourceDirectory = textOrEmpty(map, "sourceDirectory", "lane.sourceDirectory"),
      .revisionRef = textOrEmpty(map, "revisionRef", "lane.revisionRef"),
      .cacheDirectory = optionalText(map, "cacheDirectory", "lane.cacheDirectory"),
      .ticketId = optionalText(map, "ticketId", "lane.ticketId"),
      .projectId = optionalText(map, "projectId", "lane.projectId"),
      .deliveryGenerationId =
          optionalText(map, "deliveryGenerationId", "lane.deliveryGenerationId"),
  });
}

}  // namespace trevix
