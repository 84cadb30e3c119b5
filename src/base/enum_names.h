#pragma once

#include "base/value_fwd.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Every persisted enum lists its value names, in declared order, by specialising EnumNames; the
// enumerators must be numbered 0..N-1 in that order:
//
//   enum class RivuMergePolicy { review, automatic };
//   template <>
//   struct EnumNames<RivuMergePolicy> {
//     static constexpr std::string_view type = "RivuMergePolicy";
//     static constexpr std::array<std::string_view, 2> names = {"review", "automatic"};
//   };
template <typename E>
struct EnumNames;

template <typename E>
constexpr std::size_t enumCount() {
  return EnumNames<E>::names.size();
}

template <typename E>
constexpr std::string_view enumName(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The first value whose name equals `name` exactly (case-sensitive, untrimmed).
template <typename E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
    if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <typename E>
constexpr std::array<E, EnumNames<E>::names.size()> enumValues() {
  std::array<E, EnumNames<E>::names.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
  return values;
}

// "RivuRunPhase.paused": for logs and test output, never persisted.
template <typename E>
std::string enumDebugText(E value) {
  std::string text(EnumNames<E>::type);
  text += '.';
  text += enumName(value);
  return text;
}

// The tolerant decoder of an enum whose persisted spellings need normalising or aliases. Each such
// enum declares its explicit specialisation next to the enum and defines it in its source file.
template <typename E>
E fromPersistedValue(const Value& value);

}  // namespace trevix
