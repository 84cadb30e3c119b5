/*
 * Turns stored values and optional record fields into a merge policy. Four spellings of automatic
 * are recognised and whatever else is found becomes review, so an unreadable value cannot switch a
 * record to automatic delivery.
 */
#include "models/rivu_merge_policy.h"

#include "base/field_reader.h"
#include "base/text.h"

namespace trevix {

template <>
RivuMergePolicy fromPersistedValue<RivuMergePolicy>(const Value& value) {
  const std::string normalized = text::toLower(text::trim(fields::textFormOf(value)));
  if (normalized == "automatic" || normalized == "auto" || normalized == "automerge" ||
      normalized == "auto_merge") {
    return RivuMergePolicy::automatic;
  }
  return RivuMergePolicy::review;
}

std::optional<RivuMergePolicy> readMergePolicy(const FieldReader& reader, std::string_view key) {
  if (!reader.has(key)) return std::nullopt;
  return reader.tolerantEnum<RivuMergePolicy>(key);
}

}  // namespace trevix
