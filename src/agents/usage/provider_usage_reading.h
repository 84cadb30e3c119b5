#pragma once

// Turns a provider's raw rate-limit reading (what an agent client's readAccountRateLimits answers,
// or the parameters of its "account/rateLimits/updated" event) into the usage map a host publishes
// per backend, and finds the reading's tightest window. Pure functions.
//
// A usage map holds, in this order: "backend", "accountKey", "windows" (each window a map of
// "id", "remainingPercent", "limited" and "resetsAtIso8601") and "observedAtIso8601".

#include "base/time.h"
#include "base/value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace trevix {

// The window of a reading with the least capacity left.
struct ProviderUsageTightestWindow {
  std::optional<double> remaining;
  std::optional<std::string> resetsAt;

  friend bool operator==(const ProviderUsageTightestWindow&,
                         const ProviderUsageTightestWindow&) = default;
};

class ProviderUsageReading {
 public:
  // Codex windows up to six hours long are the short window; longer ones, or ones of unknown
  // length, the weekly one.
  static constexpr std::int64_t kLongestShortWindowMinutes = 360;

  // A reset as ISO-8601 UTC text with milliseconds (microseconds when there are any): a number
  // is seconds since the epoch, anything else present is read as a date-time. None for null, for
  // what does not read as a time, and for times outside years 1 to 9999.
  static std::optional<std::string> normalizedReset(const Value& value);

  // The usage map of a reading. `previousAccountKey` is the "accountKey" of the backend's
  // previous usage map, used when the reading has none; `now` stamps a reading without its own
  // observation time. Throws Error "invalid_record" when a listed window's "remainingPercent" is
  // present and not a number.
  static Value decodeProviderUsage(const std::string& backend, const Value& reading,
                                   const Value& previousAccountKey, Instant now);

  // The tightest window: the least remaining percentage (none counts as the most), then the
  // earliest reset (one without a reset after one with). None when the reading has no window.
  // Throws like decodeProviderUsage.
  static std::optional<ProviderUsageTightestWindow> decodeProviderCapacity(const Value& reading);

  // The usage map without "observedAtIso8601", as JSON in the map's own key order: a re-read
  // that only moves the observation time changes nothing. "{}" for none.
  static std::string providerUsageFingerprint(const std::optional<Value>& usage);
};

}  // namespace trevix
