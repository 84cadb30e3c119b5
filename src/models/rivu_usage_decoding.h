#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>

namespace trevix {

// The number readers shared by every usage record. Usage figures arrive as integers, reals or
// numeric text from hosts of every age, so a bad figure gives 0 or absent instead of failing;
// only a non-finite real read by one of the truncating readers fails (it has no integer form).
struct RivuUsageDecoding {
  // 2^53 - 1: the largest integer that a real holds exactly.
  static constexpr std::int64_t kMaxValue = 9'007'199'254'740'991;

  static std::int64_t boundedNonNegativeInteger(const Value& value,
                                                const ValuePath& path = ValuePath("value"));
  static std::optional<std::int64_t> boundedOptionalInteger(
      const Value& value, const ValuePath& path = ValuePath("value"));
  static std::optional<std::int64_t> boundedPercent(const Value& value,
                                                    const ValuePath& path = ValuePath("value"));
  static std::optional<double> boundedDecimalPercent(const Value& value);
  static double boundedNonNegativeDouble(const Value& value);
  static std::optional<double> boundedOptionalNonNegativeDouble(const Value& value);
  static std::optional<double> positiveDouble(const Value& value);

  // Nearest integer, halves away from zero.
  static std::int64_t rounded(double value);
};

}  // namespace trevix
