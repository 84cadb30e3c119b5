#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"

#include <optional>
#include <string_view>

namespace trevix {

class FieldReader;

// The delivery decision saved with a ticket, a draft or a run; `review` wherever one is missing.
enum class RivuMergePolicy { review, automatic };

template <>
struct EnumNames<RivuMergePolicy> {
  static constexpr std::string_view type = "RivuMergePolicy";
  static constexpr std::array<std::string_view, 2> names = {"review", "automatic"};
};

// Tolerant: any value's text form, trimmed and lower-cased; "automatic", "auto", "automerge" and
// "auto_merge" give `automatic`, everything else (null included) `review`.
template <>
RivuMergePolicy fromPersistedValue<RivuMergePolicy>(const Value& value);

// A merge-policy key: absent when the key is missing; when it is present, even with null, the
// tolerant decoder decides.
std::optional<RivuMergePolicy> readMergePolicy(const FieldReader& reader, std::string_view key);

}  // namespace trevix
