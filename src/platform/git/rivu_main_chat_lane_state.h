/*
 * Declares the value that the state store writes and compares. It embeds a whole delivery
 * generation, so one record carries both the owner of the lane and the progress made in it.
 * Instances are not edited: a change yields a new state, and the store needs the old one as well
 * to prove that nothing else was written in between.
 */
#pragma once

#include "platform/git/rivu_main_chat_delivery_generation.h"

#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <string>

namespace trevix {

class RivuMainChatLaneDescriptor;

// The crash-recovery record of a project's Main Chat lane, kept in lane-state.json.
class RivuMainChatLaneState {
 public:
  // Raising this makes the constructor refuse existing records unless fromMap converts them first.
  static constexpr std::int64_t kSchemaVersion = 1;

  struct Fields {
    std::int64_t schemaVersion = kSchemaVersion;
    std::string workspaceId;
    std::string repositoryId;
    std::string projectId;
    std::string laneId;
    // Has no default constructor, so Fields cannot be created without supplying a generation.
    RivuMainChatDeliveryGeneration generation;
    Instant updatedAt;
  };

  explicit RivuMainChatLaneState(Fields fields);

  static RivuMainChatLaneState fromDescriptor(const RivuMainChatLaneDescriptor& descriptor);

  std::int64_t schemaVersion() const { return m.schemaVersion; }
  const std::string& workspaceId() const { return m.workspaceId; }
  const std::string& repositoryId() const { return m.repositoryId; }
  const std::string& projectId() const { return m.projectId; }
  const std::string& laneId() const { return m.laneId; }
  const RivuMainChatDeliveryGeneration& generation() const { return m.generation; }
  Instant updatedAt() const { return m.updatedAt; }

  RivuMainChatLaneState withGeneration(RivuMainChatDeliveryGeneration generation,
                                       Instant time) const;
  bool belongsTo(const RivuMainChatLaneDescriptor& descriptor) const;
  // Throws where belongsTo returns false, and also when the generation id or branch differs.
  void requireBelongsTo(const RivuMainChatLaneDescriptor& descriptor) const;
  // Equal in every field, times compared as instants: the compare-and-swap test of the store.
  bool hasSameRecoveryRecordAs(const RivuMainChatLaneState& other) const;

  Value toMap() const;
  static RivuMainChatLaneState fromMap(const Value& map);

 private:
  Fields m;
};

}  // namespace trevix
