#pragma once

// Token counts read from an agent tool's output. A tool's numbers are not trusted to fit: a count
// is never below 0 and at most the largest count, and sums saturate instead of overflowing.

#include "base/value.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace trevix {

inline constexpr std::int64_t kMaxTokenCount = std::numeric_limits<std::int64_t>::max();

// The whole part of a number, clamped to 0..kMaxTokenCount; none for anything but a number.
std::optional<std::int64_t> tokenCountOf(const Value& value);
// a + b for counts, at most kMaxTokenCount.
std::int64_t addTokenCounts(std::int64_t a, std::int64_t b);

}  // namespace trevix
