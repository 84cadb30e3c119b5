#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "base/value_path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// One provider rate-limit window as observed on one day.
struct RivuUsageRateLimitSnapshot {
  const std::string id{};            // the host uses the calendar date
  const std::string calendarDate{};  // "YYYY-MM-DD"
  const std::int64_t usedPercent = 0;
  const std::int64_t remainingPercent = 0;
  const std::optional<std::string> resetsAtIso8601{};
  const std::optional<std::int64_t> windowDurationMinutes{};
  const std::optional<std::string> limitId{};
  const std::optional<std::string> limitName{};
  const std::optional<std::string> planType{};
  const std::optional<double> usedPercentPrecise{};
  const std::optional<double> remainingPercentPrecise{};
  const std::string observedAtIso8601{};

  static RivuUsageRateLimitSnapshot fromMap(
      const Value& map, const ValuePath& path = ValuePath("usageRateLimitSnapshot"));
  Value toMap() const;
};

}  // namespace trevix
