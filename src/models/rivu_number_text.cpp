/*
 * Parses integers and real numbers written as text, with the same steps for both: trim, take off
 * the sign, check the form, convert with from_chars and put the sign back. The form is checked
 * before the conversion because from_chars accepts a valid beginning and stops at the rest. Text
 * that does not fit the grammar gives nullopt.
 */
#include "models/rivu_number_text.h"

#include "base/text.h"

#include <charconv>
#include <limits>
#include <string>

namespace trevix::numbertext {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view input, Overflow overflow) {
  const std::string trimmed = text::trim(input);
  // The view points into the trimmed string, which therefore has to stay alive until the end of
  // the function.
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Requiring more than two characters leaves a bare "0x" in base 10, where the x fails the digit
  // check.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  // This has to come before the range test: "99999999999999999999x" would otherwise be reported as
  // out of range and saturate instead of being refused. It also refuses a second sign, as in
  // "+-5".
  for (char c : s) {
    if (base == 16 ? !isHexDigit(c) : !isDigit(c)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Two kinds of overflow meet here. 9223372036854775808 still fits the unsigned magnitude but
  // exceeds kMax, while 99999999999999999999 does not even fit 64 bits and comes back as an error.
  if (error == std::errc::result_out_of_range || magnitude > kMax) {
    if (overflow == Overflow::Reject) return std::nullopt;
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  // The magnitude is at most kMax here, so the negation cannot overflow.
  return negative ? -value : value;
}

std::optional<double> parseReal(std::string_view input) {
  const std::string trimmed = text::trim(input);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is dropped for NaN, so "-NaN" gives the same result as "NaN".
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Validate the whole form first: from_chars alone would accept "inf", "nan" and hex forms.
  std::size_t i = 0;
  std::size_t mantissaDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++mantissaDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++mantissaDigits;
  }
  // Digits on either side of the point are enough, but "." and "e5" have none and are refused.
  if (mantissaDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exponentDigits;
    // An exponent mark needs digits after it, so "1e" and "1e+" do not parse.
    if (exponentDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as a real literal would.
    const auto ePos = s.find_first_of("eE");
    const bool tiny = ePos != std::string_view::npos && s.substr(ePos + 1).starts_with('-');
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  // Negating a double keeps the sign of zero, so "-0" gives negative zero.
  return negative ? -value : value;
}

}  // namespace trevix::numbertext
