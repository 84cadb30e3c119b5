#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// One control operation on a conversation's execution (stop, resume, steer).
struct RivuConversationControl {
  // The chat makes a stop's id from "stop:", the conversation id, ":" and the time in
  // microseconds.
  std::string operationId{};
  std::int64_t sequence = 0;      // the previous operation's sequence plus one
  std::string action = "resume";  // "resume", "stop", "steer"
  std::string state = "running";  // "running", "stopping", "paused"
  std::optional<std::string> targetMessageId{};
  std::optional<std::int64_t> targetFence{};
  std::optional<std::string> priorityMessageId{};
  std::optional<std::string> outcome{};  // "pending" for a steer not yet applied
  std::optional<std::string> outcomeDetail{};
  std::optional<std::string> steeringMessageId{};
  std::optional<std::string> acknowledgedAtIso8601{};

  static RivuConversationControl fromMap(const Value& map,
                                         const ValuePath& path = ValuePath("conversationControl"));
  Value toMap() const;
};

}  // namespace trevix
