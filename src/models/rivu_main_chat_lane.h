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
  RivuMainChatChangeStatus status = RivuMainChatChangeStatus::idle;
  std::optional<std::string> currentGenerationId{};
  std::optional<std::int64_t> scopeRevision{};
  std::optional<std::string> mergeAuthorizationState{};  // "authorized"
  std::optional<std::string> candidateReadyId{};
  std::optional<std::string> mergeRecordId{};
  std::optional<std::string> lastDiscardRecordId{};
  std::optional<bool> executionPaused{};
  std::optional<std::int64_t> stopControlSequence{};
  std::string updatedAtIso8601{};

  // Also checks the kinds of the lane document's other keys, although it keeps none of them.
  static RivuMainChatLane fromMap(const Value& map,
                                  const ValuePath& path = ValuePath("mainChatLane"));

  // A generation is in progress and its change is neither idle nor finished.
  bool hasPendingChanges() const;
};

}  // namespace trevix
