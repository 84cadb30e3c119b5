#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"
#include "models/rivu_main_chat_change_status.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// The Main Chat lane document that the host-side catalog watches; decode only.
struct RivuMainChatLane {
  const RivuMainChatChangeStatus status = RivuMainChatChangeStatus::idle;
  const std::optional<std::string> currentGenerationId{};
  const std::optional<std::int64_t> scopeRevision{};
  const std::optional<std::string> mergeAuthorizationState{};  // "authorized"
  const std::optional<std::string> candidateReadyId{};
  const std::optional<std::string> mergeRecordId{};
  const std::optional<std::string> lastDiscardRecordId{};
  const std::optional<bool> executionPaused{};
  const std::optional<std::int64_t> stopControlSequence{};
  const std::string updatedAtIso8601{};

  // Also checks the kinds of the lane document's other keys, although it keeps none of them.
  static RivuMainChatLane fromMap(const Value& map,
                                  const ValuePath& path = ValuePath("mainChatLane"));

  // A generation is in progress and its change is neither idle nor finished.
  bool hasPendingChanges() const;
};

}  // namespace trevix
