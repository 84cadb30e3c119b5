/*
 * Implements the record that is stored for a lane: four owner ids, the delivery generation and a
 * time. A first state is derived from a descriptor, later ones come from replacing the generation
 * in a copy, and stored ones come from a map; each route ends in the validating constructor.
 * Ownership is tested at two strengths, by ids alone or by ids plus generation, and a full
 * comparison detects whether a stored record has changed.
 */
#include "platform/git/rivu_main_chat_lane_state.h"

#include "platform/git/rivu_main_chat_lane_descriptor.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include "base/field_reader.h"

namespace trevix {

RivuMainChatLaneState::RivuMainChatLaneState(Fields fields) : m(std::move(fields)) {
  m.workspaceId = RivuPathSafety::requireSafePathSegment("mainChatStateWorkspaceId", m.workspaceId);
  m.repositoryId =
      RivuPathSafety::requireSafePathSegment("mainChatStateRepositoryId", m.repositoryId);
  m.projectId = RivuPathSafety::requireSafePathSegment("mainChatStateProjectId", m.projectId);
  m.laneId = RivuPathSafety::requireSafePathSegment("mainChatStateLaneId", m.laneId);
  // Only the exact version is accepted, so both older and newer records are refused and nothing is
  // converted.
  if (m.schemaVersion != kSchemaVersion) {
    throw RivuPlatformFoundationException("main_chat_lane_state_schema_unsupported",
                                          "The Main Chat lane state schema is not supported.");
  }
  // The state contains the generation, so it cannot be older than it. Equal times are valid, and
  // fromDescriptor produces exactly that.
  if (m.updatedAt < m.generation.updatedAt()) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_state_timestamp_invalid",
        "The Main Chat lane state cannot predate its delivery generation.");
  }
}

// Takes the time from the generation and not from a clock, so two calls with the same descriptor
// give states that compare as equal.
RivuMainChatLaneState RivuMainChatLaneState::fromDescriptor(const RivuMainChatLaneDescriptor& d) {
  return RivuMainChatLaneState(Fields{
      .schemaVersion = kSchemaVersion,
      .workspaceId = d.workspaceId(),
      .repositoryId = d.repositoryId(),
      .projectId = d.projectId(),
      .laneId = d.laneId(),
      .generation = d.generation(),
      .updatedAt = d.generation().updatedAt(),
  });
}

// The owner ids are carried over, so the result belongs to the same lane. The time must not lie
// before the new generation's updatedAt, or the constructor throws.
RivuMainChatLaneState RivuMainChatLaneState::withGeneration(
    RivuMainChatDeliveryGeneration generation, Instant time) const {
  Fields f = m;
  f.schemaVersion = kSchemaVersion;
  f.generation = std::move(generation);
  f.updatedAt = time;
  return RivuMainChatLaneState(std::move(f));
}

// Ignores the generation on purpose of the looser test: a state that still holds an earlier
// generation of this lane belongs to it.
bool RivuMainChatLaneState::belongsTo(const RivuMainChatLaneDescriptor& d) const {
  return m.workspaceId == d.workspaceId() && m.repositoryId == d.repositoryId() &&
         m.projectId == d.projectId() && m.laneId == d.laneId();
}

// The stricter test: the generation id and branch must match too. Differences in revisions,
// checkpoint or pull request are still accepted.
void RivuMainChatLaneState::requireBelongsTo(const RivuMainChatLaneDescriptor& d) const {
  if (!belongsTo(d) || !m.generation.hasSameGitIdentityAs(d.generation())) {
    throw RivuPlatformFoundationException(
        "main_chat_lane_state_identity_mismatch",
        "The local Main Chat lane state does not match the requested cloud generation.");
  }
}

// updatedAt takes part, so a state rewritten with the same content at a later time counts as
// changed.
bool RivuMainChatLaneState::hasSameRecoveryRecordAs(const RivuMainChatLaneState& other) const {
  return m.schemaVersion == other.m.schemaVersion && m.workspaceId == other.m.workspaceId &&
         m.repositoryId == other.m.repositoryId && m.projectId == other.m.projectId &&
         m.laneId == other.m.laneId && m.updatedAt == other.m.updatedAt &&
         m.generation == other.m.generation;
}

Value RivuMainChatLaneState::toMap() const {
  Value map = Value::object();
  map["schemaVersion"] = m.schemaVersion;
  map["workspaceId"] = m.workspaceId;
  map["repositoryId"] = m.repositoryId;
  map["projectId"] = m.projectId;
  map["laneId"] = m.laneId;
  map["generation"] = m.generation.toMap();
  map["updatedAt"] = m.updatedAt.toIso8601();
  return map;
}

RivuMainChatLaneState RivuMainChatLaneState::fromMap(const Value& map) {
  const ValuePath path("laneState");
  const FieldReader r(map, path);
  const Value& generation = r.value("generation");
  // Tested here so that a generation that is not an object gets its own error code before the
  // nested fromMap starts reading fields.
  if (!generation.is_object()) {
    throw RivuPlatformFoundationException("main_chat_lane_state_generation_missing",
                                          "The Main Chat lane state has no delivery generation.");
  }
  // All fields are read before the constructor looks at schemaVersion, so a record of another
  // version must still have this shape to reach the version error.
  return RivuMainChatLaneState(Fields{
      .schemaVersion = r.requiredInteger("schemaVersion"),
      .workspaceId = r.requiredText("workspaceId"),
      .repositoryId = r.requiredText("repositoryId"),
      .projectId = r.requiredText("projectId"),
      .laneId = r.requiredText("laneId"),
      .generation = RivuMainChatDeliveryGeneration::fromMap(generation, path.child("generation")),
      .updatedAt = parseIso8601Strict(r.requiredText("updatedAt")),
  });
}

}  // namespace trevix
