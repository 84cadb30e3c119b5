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
  std::string id{};            // the host uses the calendar date
  std::string calendarDate{};  // "YYYY-MM-DD"
  std::int64_t usedPercent = 0;
  std::int64_t remainingPercent = 0;
  std::optional<std::string> resetsAtIso8601{};
  std::optional<std::int64_t> windowDurationMinutes{};
  std::optional<std::string> limitId{};
  std::optional<std::string> limitName{};
  std::optional<std::string> planType{};
  std::optional<double> usedPercentPrecise{};
  std::optional<double> remainingPercentPrecise{};
  std::string observedAtIso8601{};

  static RivuUsageRateLimitSnapshot fromMap(
      const Value& map, const ValuePath& path = ValuePath("usageRateLimitSnapshot"));
  Value toMap() const;
};

}  // namespace trevix
