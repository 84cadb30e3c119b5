/*
 * Reduces loosely typed values to usable text and turns any seed text into a repeatable palette
 * name, keeping no state.
 */
#include "models/rivu_project_defaults.h"

#include "base/text.h"
#include "base/value.h"

#include <array>
#include <cstdint>

namespace trevix {

std::optional<std::string> RivuProjectDefaults::nullableString(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string trimmed = text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string_view RivuProjectDefaults::colorKey(std::string_view seed) {
  // Order and length both decide which name a seed gets, so changing either recolours existing
  // seeds.
  static constexpr std::array<std::string_view, 6> kPalette = {"amber", "pink",   "mint",
                                                               "blue",  "violet", "coral"};
  std::uint32_t hash = 0;
  for (const char16_t unit : text::toUtf16(seed)) {
    // Unsigned wraparound leaves the low 31 bits that the mask keeps intact. For "ab" the hash is
    // 97, then 97 * 31 + 98 = 3105, and 3105 % 6 = 3 picks "blue"; an empty seed stays at 0,
    // "amber".
    hash = (hash * 31u + unit) & 0x7fffffffu;
  }
  return kPalette[hash % kPalette.size()];
}

}  // namespace trevix
