#include "base/value.h"

#include "base/error.h"

#include <limits>

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace trevix {

std::string toJson(const Value& value, JsonStyle style, TrailingNewline newline) {
  std::string out = value.dump(style == JsonStyle::Indented ? 2 : -1, ' ', false,
                               Value::error_handler_t::replace);
  if (newline == TrailingNewline::Yes) out.push_back('\n');
  return out;
}

namespace {

// The offset of the bracket that opens one level more than kMaxJsonDepth, if any. A plain scan
// that skips strings: it runs before the parser, which would build the whole deep value first.
std::optional<std::size_t> tooDeepAt(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

Value parseJson(std::string_view text) {
  if (const auto at = tooDeepAt(text)) {
    throw Error("invalid_json", "The JSON is nested deeper than " + std::to_string(kMaxJsonDepth) +
                                    " levels (at byte " + std::to_string(*at) + ").");
  }
  try {
    return Value::parse(text);
  } catch (const Value::parse_error& e) {
    throw Error("invalid_json", "The text is not valid JSON (at byte " +
                                    std::to_string(e.byte) + ").");
  } catch (const Value::exception&) {
    // A number too large for a double ("1e309") is the library's range error, not a parse error.
    throw Error("invalid_json", "The text is not valid JSON (a number is out of range).");
  }
}

std::optional<Value> tryParseJson(std::string_view text) {
  if (tooDeepAt(text)) return std::nullopt;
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
