#pragma once

// Lists read back from the realtime tree, which keeps a list as a map of its indexes ("0",
// "1", ...). Private to the conversation gateways.

#include "base/value.h"

#include <string>

namespace trevix::internal {

// The list as given, or rebuilt from a map of consecutive indexes; anything else unchanged.
inline Value realtimeList(const Value& value) {
  if (!value.is_object() || value.empty()) return value;
  Value list = Value::array();
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto it = value.find(std::to_string(i));
    if (it == value.end()) return value;
    list.push_back(*it);
  }
  return list;
}

}  // namespace trevix::internal
