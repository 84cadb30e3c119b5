#pragma once

// Field readers shared by the map decoders of the git lane records. A value of the wrong kind is
// a type error that names where it was found ("expected text at lane.id").

#include "base/error.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix::internal {

[[noreturn]] inline void throwTypeError(std::string_view expected, std::string_view where) {
  throw Error("type_error", "expected " + std::string(expected) + " at " + std::string(where));
}

inline const Value* findField(const Value& map, std::string_view key) {
  if (!map.is_object()) throwTypeError("map", key);
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}

// Absent and null read as absent; anything other than a string is a type error.
inline std::optional<std::string> optionalText(const Value& map, std::string_view key,
                                               std::string_view where) {
  const Value* v = findField(map, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throwTypeError("text", where);
  return v->get<std::string>();
}

inline std::string textOrEmpty(const Value& map, std::string_view key, std::string_view where) {
  return optionalText(map, key, where).value_or(std::string());
}

inline std::string requiredText(const Value& map, std::string_view key, std::string_view where) {
  auto v = optionalText(map, key, where);
  if (!v) throwTypeError("text", where);
  return *v;
}

inline std::optional<bool> optionalFlag(const Value& map, std::string_view key,
                                        std::string_view where) {
  const Value* v = findField(map, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) throwTypeError("flag", where);
  return v->get<bool>();
}

inline std::optional<std::int64_t> optionalInteger(const Value& map, std::string_view key,
                                                   std::string_view where) {
  const Value* v = findField(map, key);
  if (!v || v->is_null()) return std::nullopt;
  auto i = integerValue(*v);
  if (!i) throwTypeError("integer", where);
  return i;
}

inline std::int64_t requiredInteger(const Value& map, std::string_view key,
                                    std::string_view where) {
  auto v = optionalInteger(map, key, where);
  if (!v) throwTypeError("integer", where);
  return *v;
}

}  // namespace trevix::internal
