#pragma once

// Reading the fields of a document the backend stored itself, as a plain map. The backend wrote
// them, so a field that is missing or of another kind reads as its empty value, never as a
// failure: a handler decides what an empty value means for it. Times are written as the backend
// keeps them: a timestamp and its ISO-8601 text twin.

#include "backend/api/backend_value.h"
#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace trevix {

// The text at `key`, or "" when it is missing or not a text.
inline std::string storedText(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only when the value at `key` is true.
inline bool storedFlag(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

// The integer at `key`, or 0 when it is missing or not an integer.
inline std::int64_t storedInteger(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The text of a stored document's field, or "" when it is missing or not a text.
inline std::string storedText(const DocumentData& data, const std::string& key) {
  const auto it = data.find(key);
  return it != data.end() && it->second.kind() == BackendValue::Kind::String
             ? it->second.asString()
             : std::string();
}

// The integer of a stored document's field, or 0 when it is missing or not an integer.
inline std::int64_t storedInteger(const DocumentData& data, std::string_view key) {
  const auto it = data.find(key);
  return it != data.end() && it->second.kind() == BackendValue::Kind::Integer
             ? it->second.asInteger()
             : 0;
}

// Sets the timestamp at `key` and its text at `key` + "Iso8601".
inline void storeTime(DocumentData& data, std::string_view key, Instant time) {
  data[std::string(key)] = BackendValue(time);
  data[std::string(key) + "Iso8601"] = BackendValue(time.toIso8601());
}

}  // namespace trevix
