#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

class FieldReader;

// Tolerant readers of sketch geometry, which agents and older editors write as numbers or text.
struct RivuSketchDecoding {
  // A number, or text in the real grammar; anything else gives `fallback`. A non-finite result
  // also gives `fallback`: it cannot be stored as JSON nor painted. Never fails.
  static double doubleValue(const Value& value, double fallback = 0.0);

  // An integer, a real truncated toward zero (a non-finite real fails), or text in the integer
  // grammar ("0x" hexadecimal included); anything else is absent.
  static std::optional<std::int64_t> intValue(const Value& value,
                                              const ValuePath& path = ValuePath("value"));

  // An optional text field that counts as absent when it is empty.
  static std::optional<std::string> nonEmptyText(const FieldReader& reader, const char* key);
};

}  // namespace trevix
