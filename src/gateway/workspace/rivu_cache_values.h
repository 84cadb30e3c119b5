#pragma once

// Decoding helpers for the providers that read their part of the workspace cache back.

#include "base/field_reader.h"
#include "base/value.h"
#include "base/value_path.h"

#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace trevix {

struct RivuCacheValues {
  // Absent (null): empty. A list: its maps decoded in order, other elements skipped. Anything
  // else throws RecordDecodeError ("expected list at <path>").
  template <typename Decoder>
  static auto mapList(const Value& value, Decoder decode,
                      const ValuePath& path = ValuePath("cache"))
      -> std::vector<std::invoke_result_t<Decoder&, const Value&>> {
    std::vector<std::invoke_result_t<Decoder&, const Value&>> decoded;
    if (value.is_null()) return decoded;
    if (!value.is_array()) throw RecordDecodeError("list", path);
    for (const Value& element : value) {
      if (element.is_object()) decoded.push_back(std::invoke(decode, element));
    }
    return decoded;
  }

  // A map: its decoded value; anything else: nothing.
  template <typename Decoder>
  static auto mapValue(const Value& value, Decoder decode)
      -> std::optional<std::invoke_result_t<Decoder&, const Value&>> {
    if (!value.is_object()) return std::nullopt;
    return std::invoke(decode, value);
  }
};

}  // namespace trevix
