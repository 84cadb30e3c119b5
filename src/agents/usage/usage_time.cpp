#include "agents/usage/usage_time.h"

#include "base/value.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace trevix {

namespace {

// 100,000,000 days after the epoch: the latest time the ISO-8601 texts of records may hold.
constexpr std::int64_t kLatestUsageSecond = 8'640'000'000'000;

}  // namespace

std::optional<Instant> UsageTime::dateTimeFromUnixSeconds(const Value& value) {
  double seconds = 0;
  if (value.is_number()) {
    seconds = std::trunc(value.get<double>());
  } else if (value.is_string()) {
    const std::string& digits = value.get_ref<const std::string&>();
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    seconds = static_cast<double>(std::stoll(digits));
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kLatestUsageSecond) return std::nullopt;
  return Instant::fromMicrosecondsSinceEpoch(static_cast<std::int64_t>(seconds) * 1'000'000);
}

}  // namespace trevix
