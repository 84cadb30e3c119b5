#pragma once

#include "base/value_fwd.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Value's own members are compiled once, in value.cpp, instead of in every source that uses them
// (up to a second of code generation per source without optimisation).
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace trevix {

// The map form of every record, the JSON of local files, callable payloads and channel messages.
// Maps keep insertion order; integers and reals stay distinct kinds (5 and 5.0 differ).
// Note: the parser reads non-negative integers as number_unsigned; is_number_integer() covers both.
// (Value itself is declared in base/value_fwd.h.)

enum class JsonStyle { Compact, Indented };
enum class TrailingNewline { No, Yes };

// Never throws on content: invalid UTF-8 inside strings is written as U+FFFD.
// Indented output uses two spaces, the form of the files the host writes.
std::string toJson(const Value& value, JsonStyle style = JsonStyle::Compact,
                   TrailingNewline newline = TrailingNewline::No);

// The deepest nesting of lists and maps the parsers accept. Copying, comparing and writing a
// value recurse once per level, so a bound here keeps every later use of a parsed value within
// the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Throws trevix::Error with code "invalid_json" and the position of the fault, also for a text
// nested deeper than kMaxJsonDepth.
Value parseJson(std::string_view text);

// Absent when the text is not one complete JSON value or is nested deeper than kMaxJsonDepth.
std::optional<Value> tryParseJson(std::string_view text);

// The value as a signed 64-bit integer when it is an integer kind that fits; reals never convert.
std::optional<std::int64_t> integerValue(const Value& value);

// The text, or null when absent: how an optional text is written into a map.
inline Value nullableText(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

}  // namespace trevix
