/*
 * Turns loosely typed JSON values into the reals, integers and optional text that SketchMapFields
 * hands to the sketch field lists. Both number readers branch on the JSON type and parse only
 * strings as text. Unusable input ends differently: doubleValue returns its fallback, while
 * intValue gives absent, or throws for a non-finite real.
 */
#include "models/rivu_sketch_decoding.h"

#include "base/field_reader.h"
#include "models/rivu_number_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trevix {

std::optional<std::string> RivuSketchDecoding::nonEmptyText(const FieldReader& reader,
                                                            const char* key) {
  std::optional<std::string> value = reader.optionalText(key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

double RivuSketchDecoding::doubleValue(const Value& value, double fallback) {
  std::optional<double> parsed;
  if (value.is_number()) {
    parsed = value.get<double>();
  } else if (value.is_string()) {
    parsed = numbertext::parseReal(value.get_ref<const std::string&>());
  }
  // One check covers both routes, since a stored number and parsed text may each be non-finite.
  if (!parsed || !std::isfinite(*parsed)) return fallback;
  return *parsed;
}

std::optional<std::int64_t> RivuSketchDecoding::intValue(const Value& value,
                                                         const ValuePath& path) {
  if (value.is_number_unsigned()) {
    // Unsigned values come first because is_number_integer is true for them too. Without the
    // clamp, 2^63 would turn negative in the cast.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(value.get<std::uint64_t>(), kMax));
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double real = value.get<double>();
    if (!std::isfinite(real)) throw RecordUnsupportedValueError(path);
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    // The limits are tested before the cast, which is undefined for a real outside the target
    // range. In range, -2.9 becomes -2.
    if (real >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (real <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(real));
  }
  if (value.is_string()) {
    return numbertext::parseInteger(value.get_ref<const std::string&>(),
                                    numbertext::Overflow::Reject);
  }
  return std::nullopt;
}

}  // namespace trevix
