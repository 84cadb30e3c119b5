#pragma once

#include "base/value_fwd.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Rules shared by the project and settings records.
struct RivuProjectDefaults {
  static constexpr std::string_view kIconKey = "catalog:material:rivu_rounded";

  // Text trimmed; any other value, or a blank result, is absent. Never fails.
  static std::optional<std::string> nullableString(const Value& value);

  // One of "amber", "pink", "mint", "blue", "violet", "coral", chosen by a 31-bit
  // multiply-by-31 hash over the seed's UTF-16 code units.
  static std::string_view colorKey(std::string_view seed);
};

}  // namespace trevix
