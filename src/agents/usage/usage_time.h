#pragma once

#include "base/time.h"
#include "base/value_fwd.h"

#include <optional>

namespace trevix {

// Times as the providers report them in their usage.
class UsageTime {
 public:
  // Seconds since the Unix epoch, as a number (its whole part) or a text of digits, when greater
  // than 0; none for anything else and for a time past 100,000,000 days after the epoch.
  static std::optional<Instant> dateTimeFromUnixSeconds(const Value& value);
};

}  // namespace trevix
