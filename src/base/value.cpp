#include "base/value.h"

#include "base/error.h"

#include <limits>

namespace trevix {

std::string toJson(const Value& value, JsonStyle style, TrailingNewline newline) {
  std::string out = value.dump(style == JsonStyle::Indented ? 2 : -1, ' ', false,
                               Value::error_handler_t::replace);
  if (newline == TrailingNewline::Yes) out.push_back('\n');
  return out;
}

Value parseJson(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::parse_error& e) {
    throw Error("invalid_json", "The text is not valid JSON (at byte " +
                                    std::to_string(e.byte) + ").");
  }
}

std::optional<Value> tryParseJson(std::string_view text) {
  Value value = Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> integerValue(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(raw);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace trevix
