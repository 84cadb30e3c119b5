#pragma once

#include "base/value_fwd.h"

#include <cstdint>
#include <string>

namespace trevix {

class FieldPath;

// One assistant message of a live agent turn, also kept in run handoffs.
struct RivuAssistantMessage {
  const std::string id{};
  const std::int64_t sequence = 0;
  const std::string text{};
  const std::string phase = "commentary";
  const bool completed = false;

  static RivuAssistantMessage fromMap(const Value& map);
  static RivuAssistantMessage fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;
};

}  // namespace trevix
