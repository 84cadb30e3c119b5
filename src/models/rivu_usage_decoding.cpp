/*
 * Turns loosely typed numbers into bounded values. Two private parsers do the type work, one
 * truncating to integers and one keeping reals, and the public readers add the range and decide
 * whether a bad figure becomes 0 or absent. The integer readers pass a path along, because a
 * non-finite real makes them throw; the real readers treat the same input as absent.
 */
#include "models/rivu_usage_decoding.h"

#include "base/field_reader.h"
#include "models/rivu_number_text.h"

#include <algorithm>
#include <cmath>

namespace trevix {
namespace {

// The conversion is exact, so a real clamped to this bound cannot pass kMaxValue when it is cast
// back.
constexpr double kMaxReal = static_cast<double>(RivuUsageDecoding::kMaxValue);

// A number truncated toward zero, or text in the integer grammar; absent when neither.
std::optional<std::int64_t> truncatedInteger(const Value& value, const ValuePath& path) {
  // Must come before the signed test, which is also true for unsigned numbers. Taking the minimum
  // first keeps values above the signed range from turning negative in the cast.
  if (value.is_number_unsigned()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value.get<std::uint64_t>(), RivuUsageDecoding::kMaxValue));
  }
  // Not bounded here; the callers clamp the result to their own range.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double real = value.get<double>();
    if (!std::isfinite(real)) throw RecordUnsupportedValueError(path);
    // Clamped before the cast, since casting a real outside the integer's range is undefined. 12.9
    // gives 12 and -12.9 gives -12.
    return static_cast<std::int64_t>(std::clamp(std::trunc(real), -kMaxReal, kMaxReal));
  }
  if (value.is_string())
    return numbertext::parseInteger(value.get_ref<const std::string&>(),
                                    numbertext::Overflow::Saturate);
  return std::nullopt;
}

// The result may be infinite or NaN, so callers test it with isfinite before comparing or
// clamping.
std::optional<double> realValue(const Value& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return numbertext::parseReal(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::int64_t clampCount(std::int64_t value) {
  return std::clamp<std::int64_t>(value, 0, RivuUsageDecoding::kMaxValue);
}

}  // namespace

std::int64_t RivuUsageDecoding::boundedNonNegativeInteger(const Value& value,
                                                          const ValuePath& path) {
  return clampCount(truncatedInteger(value, path).value_or(0));
}

std::optional<std::int64_t> RivuUsageDecoding::boundedOptionalInteger(const Value& value,
                                                                      const ValuePath& path) {
  // Only null is absent. Another value without a number, such as true, gives 0.
  if (value.is_null()) return std::nullopt;
  return boundedNonNegativeInteger(value, path);
}

// Out-of-range figures move to the nearest end, so 150 gives 100 and -5 gives 0; a value that is
// no number stays absent.
std::optional<std::int64_t> RivuUsageDecoding::boundedPercent(const Value& value,
                                                              const ValuePath& path) {
  const auto parsed = truncatedInteger(value, path);
  if (!parsed) return std::nullopt;
  return std::clamp<std::int64_t>(*parsed, 0, 100);
}

std::optional<double> RivuUsageDecoding::boundedDecimalPercent(const Value& value) {
  const auto parsed = realValue(value);
  if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
  return std::clamp(*parsed, 0.0, 100.0) + 0.0;  // + 0.0 turns -0.0 into 0.0
}

double RivuUsageDecoding::boundedNonNegativeDouble(const Value& value) {
  return boundedOptionalNonNegativeDouble(value).value_or(0.0);
}

// A negative figure is absent rather than raised to 0, unlike in the percent readers.
std::optional<double> RivuUsageDecoding::boundedOptionalNonNegativeDouble(const Value& value) {
  const auto parsed = realValue(value);
  if (!parsed || !std::isfinite(*parsed) || *parsed < 0) return std::nullopt;
  return std::min(*parsed, kMaxReal);
}

// Zero is refused too: 0 gives no value, 0.5 gives 0.5.
std::optional<double> RivuUsageDecoding::positiveDouble(const Value& value) {
  const auto parsed = realValue(value);
  if (!parsed || !std::isfinite(*parsed) || *parsed <= 0) return std::nullopt;
  return std::min(*parsed, kMaxReal);
}

// Clamping first keeps the cast in range. The value must not be NaN, which clamping leaves
// unchanged.
std::int64_t RivuUsageDecoding::rounded(double value) {
  return static_cast<std::int64_t>(std::round(std::clamp(value, -kMaxReal, kMaxReal)));
}

}  // namespace trevix
