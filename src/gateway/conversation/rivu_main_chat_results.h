#pragma once

// The backend's answers to a Main Chat generation's integration, merge, rollback and discard.

#include "base/value.h"
#include "base/value_path.h"
#include "models/rivu_main_chat_change_status.h"
#include "models/rivu_main_chat_generation.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

struct RivuMainChatMergeIntegrationResult {
  std::string generationId{};
  std::int64_t scopeRevision = 0;
  std::string mergeRecordId{};
  std::string integratedRevision{};
  std::string mainLaneRevision{};

  static RivuMainChatMergeIntegrationResult fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatMergeIntegration"));
};

// A completed merge and the generation that follows on the lane.
struct RivuMainChatMergeCompletion {
  std::string mainLaneRevision{};
  std::string nextGenerationId{};
  RivuMainChatGeneration nextGeneration{};

  // "Main Chat completion is missing its next generation." without a "nextGeneration" map.
  static RivuMainChatMergeCompletion fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatMergeCompletion"));
};

// The confirmation that a local integration was rolled back; it keeps nothing.
struct RivuMainChatLocalIntegrationRollback {
  static RivuMainChatLocalIntegrationRollback fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatLocalIntegrationRollback"));
};

struct RivuMainChatDiscardCompletion {
  std::string generationId{};
  std::int64_t scopeRevision = 0;
  std::string discardAuthorizationId{};
  std::string discardRecordId{};
  std::string mainLaneRevision{};
  std::string nextGenerationId{};
  RivuMainChatChangeStatus status = RivuMainChatChangeStatus::idle;

  // "Main Chat discard completion is missing its next generation." without a "nextGeneration"
  // map.
  static RivuMainChatDiscardCompletion fromMap(
      const Value& map, const ValuePath& path = ValuePath("mainChatDiscardCompletion"));
};

}  // namespace trevix
