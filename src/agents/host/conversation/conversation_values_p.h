#pragma once

#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

// Reading the loosely typed JSON that agents and providers send.
namespace trevix::internal {

// The value under `key` of a map; null when absent or when `map` is no map.
inline const Value* conversationField(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}

// A value as the sender meant it: texts as they are, everything else in its JSON spelling; none
// for an absent or null value.
inline std::optional<std::string> conversationTextForm(const Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

}  // namespace trevix::internal
