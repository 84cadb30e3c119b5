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
  const std::string operationId{};
  const std::int64_t sequence = 0;      // the previous operation's sequence plus one
  const std::string action = "resume";  // "resume", "stop", "steer"
  const std::string state = "running";  // "running", "stopping", "paused"
  const std::optional<std::string> targetMessageId{};
  const std::optional<std::int64_t> targetFence{};
  const std::optional<std::string> priorityMessageId{};
  const std::optional<std::string> outcome{};  // "pending" for a steer not yet applied
  const std::optional<std::string> outcomeDetail{};
  const std::optional<std::string> steeringMessageId{};
  const std::optional<std::string> acknowledgedAtIso8601{};

  static RivuConversationControl fromMap(const Value& map,
                                         const ValuePath& path = ValuePath("conversationControl"));
  Value toMap() const;
};

}  // namespace trevix
