/*
 * Turns untrusted numbers into counts from 0 to kMaxTokenCount and adds them without overflow.
 */
#include "agents/runtimes/agent_token_counts.h"

#include <cmath>

namespace trevix {

std::optional<std::int64_t> tokenCountOf(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto count = value.get<std::uint64_t>();
    return count > static_cast<std::uint64_t>(kMaxTokenCount) ? kMaxTokenCount
                                                              : static_cast<std::int64_t>(count);
  }
  if (value.is_number_integer()) return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
  if (!value.is_number()) return std::nullopt;
  // 3.9 becomes 3; NaN and negatives become 0. The range test comes before the cast because
  // converting an out-of-range double is undefined.
  const double count = std::trunc(value.get<double>());
  if (std::isnan(count) || count <= 0) return 0;
  // 2^63 is the first double past the largest count.
  if (count >= 9223372036854775808.0) return kMaxTokenCount;
  return static_cast<std::int64_t>(count);
}

std::int64_t addTokenCounts(std::int64_t a, std::int64_t b) {
  a = std::max<std::int64_t>(a, 0);
  b = std::max<std::int64_t>(b, 0);
  // Compared by subtraction, since a + b itself could overflow; with b at least 0 the subtraction
  // cannot.
  return a > kMaxTokenCount - b ? kMaxTokenCount : a + b;
}

}  // namespace trevix
