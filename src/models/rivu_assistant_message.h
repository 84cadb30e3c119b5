#pragma once

#include "base/value_fwd.h"

#include <cstdint>
#include <string>

namespace trevix {

class ValuePath;

// One assistant message of a live agent turn, also kept in run handoffs.
struct RivuAssistantMessage {
  std::string id{};
  std::int64_t sequence = 0;
  std::string text{};
  std::string phase = "commentary";
  bool completed = false;

  static RivuAssistantMessage fromMap(const Value& map);
  static RivuAssistantMessage fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;
};

}  // namespace trevix
