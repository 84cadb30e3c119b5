/*
 * Reads loosely typed rate-limit payloads, where a number may also come as text, into typed
 * values; a field that cannot be read becomes nullopt. bindingWindow reads the two windows through
 * readRateLimitWindow and picks the fuller one, and durableSnapshot builds the day's record on
 * that result. The attributable functions subtract two such windows taken at different moments.
 * mergeSparse works a step earlier, on the raw payload. No state is kept between calls, and the
 * current time comes in as an argument.
 */
#include "agents/usage/usage_rate_limits.h"

#include "agents/usage/usage_time.h"
#include "base/text.h"
#include "base/value.h"
#include "models/rivu_number_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace trevix {

namespace {

// Up to 2^53 every whole number is exact in a double, so a length held at this limit can pass
// through one unchanged.
constexpr std::int64_t kLongestRateLimitWindow = 9'007'199'254'740'992;  // 2^53

std::optional<double> rateLimitReal(const Value& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return numbertext::parseReal(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Fractions are cut toward zero, so 42.9 gives 42 and -0.5 gives 0.
std::optional<std::int64_t> rateLimitInteger(const Value& value) {
  if (value.is_number_integer()) return integerValue(value);
  if (value.is_number()) {
    const double real = value.get<double>();
    // Casting a double outside the int64 range is undefined, so values beyond 9.2e18, just under
    // the int64 maximum, are refused before the cast.
    if (!std::isfinite(real) || std::abs(real) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(real));
  }
  if (value.is_string()) {
    return numbertext::parseInteger(value.get_ref<const std::string&>(),
                                    numbertext::Overflow::Saturate);
  }
  return std::nullopt;
}

// The result refers into `map` or to the static null, so it must not outlive `map`. Because a
// missing member comes back as null and null is not an object, lookups can be nested without
// checks in between, as creditBalance does.
const Value& rateLimitMember(const Value& map, const char* key) {
  static const Value kNull;  // NOLINT: an immutable sentinel, never written
  if (!map.is_object()) return kNull;
  const auto found = map.find(key);
  return found == map.end() ? kNull : *found;
}

// Reads the same field twice, as a real and as a whole number. A "usedPercent" of 42.7 gives 42
// used and 58 remaining, and precisely 42.7 and 57.3. Without a usable percentage there is no
// window, while a missing reset time or length only leaves that field empty.
std::optional<UsageBindingWindow> readRateLimitWindow(const Value& window, Instant now) {
  const Value& used = rateLimitMember(window, "usedPercent");
  std::optional<double> precise = rateLimitReal(used);
  // A NaN would pass through clamp unchanged and break the ordering in bindingWindow. Infinity is
  // dropped here too, not held at 100.
  if (precise && !std::isfinite(*precise)) precise.reset();
  if (precise) precise = std::clamp(*precise, 0.0, 100.0);
  std::optional<std::int64_t> whole = rateLimitInteger(used);
  if (whole) {
    whole = std::clamp<std::int64_t>(*whole, 0, 100);
  } else if (precise) {
    // Reached when the real is readable but too large for an integer: 1e19 is refused by
    // rateLimitInteger, is clamped to 100 as a real, and gives 100 here.
    whole = static_cast<std::int64_t>(std::trunc(*precise));
  }
  if (!precise || !whole) return std::nullopt;
  std::optional<Instant> resets = UsageTime::dateTimeFromUnixSeconds(rateLimitMember(window, "resetsAt"));
  if (resets && *resets > now + UsageRateLimits::kLatestReset) {
    resets = now + UsageRateLimits::kLatestReset;
  }
  std::optional<std::int64_t> minutes = rateLimitInteger(rateLimitMember(window, "windowDurationMins"));
  // A negative length counts as unknown and the window is kept; zero stays as it is.
  if (minutes && *minutes < 0) minutes.reset();
  if (minutes) minutes = std::min(*minutes, kLongestRateLimitWindow);
  return UsageBindingWindow{.usedPercent = *whole,
                            .remainingPercent = 100 - *whole,
                            .resetsAt = resets,
                            .windowDurationMinutes = minutes,
                            .usedPercentPrecise = *precise,
                            .remainingPercentPrecise = 100 - *precise};
}

std::optional<std::string> rateLimitText(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string trimmed = text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::optional<UsageBindingWindow> UsageRateLimits::bindingWindow(const Value& rateLimits,
                                                                 Instant now) {
  std::vector<UsageBindingWindow> windows;
  for (const char* key : {"primary", "secondary"}) {
    const Value& window = rateLimitMember(rateLimits, key);
    if (!window.is_object()) continue;
    if (auto read = readRateLimitWindow(window, now)) windows.push_back(*read);
  }
  if (windows.empty()) return std::nullopt;
  // The fullest window comes first. On equal shares a known reset time beats an unknown one, then
  // the earlier reset wins. If all of that is equal, the stable sort leaves "primary" in front,
  // because it was read first.
  std::stable_sort(windows.begin(), windows.end(),
                   [](const UsageBindingWindow& a, const UsageBindingWindow& b) {
                     if (a.usedPercentPrecise != b.usedPercentPrecise) {
                       return a.usedPercentPrecise > b.usedPercentPrecise;
                     }
                     if (a.resetsAt.has_value() != b.resetsAt.has_value()) {
                       return a.resetsAt.has_value();
                     }
                     // Both windows have a reset time here or neither has, so checking `a` is
                     // enough before reading `b`.
                     return a.resetsAt && *a.resetsAt < *b.resetsAt;
                   });
  return windows.front();
}

std::optional<std::int64_t> UsageRateLimits::attributablePercent(
    const std::optional<UsageBindingWindow>& completion,
    const std::optional<UsageBindingWindow>& start) {
  if (!completion || !start || !completion->hasSamePeriod(*start)) return std::nullopt;
  // A share that fell within the same period counts as nothing used: 40 at the start and 38 at
  // completion give 0, not -2.
  return std::clamp<std::int64_t>(completion->usedPercent - start->usedPercent, 0, 100);
}

std::optional<double> UsageRateLimits::attributablePercentPrecise(
    const std::optional<UsageBindingWindow>& completion,
    const std::optional<UsageBindingWindow>& start) {
  if (!completion || !start || !completion->hasSamePeriod(*start)) return std::nullopt;
  // From 40.9 to 41.1 this gives about 0.2, while the whole-number version compares 40 with 41 and
  // gives 1.
  return std::clamp(completion->usedPercentPrecise - start->usedPercentPrecise, 0.0, 100.0);
}

std::optional<std::int64_t> UsageRateLimits::planTokenBudget(const Value& map) {
  static constexpr std::array<const char*, 8> kKeys = {
      "planTokenBudget", "plan_token_budget", "tokenBudget",  "token_budget",
      "tokenLimit",      "token_limit",       "limitTokens",  "limit_tokens"};
  // Scopes are searched in this order and, within a scope, the keys in theirs, so any budget at
  // the top level wins over one inside a window. A value that is below 1 or not a whole number
  // does not end the search.
  for (const Value* scope : {&map, &rateLimitMember(map, "primary"), &rateLimitMember(map, "secondary")}) {
    if (!scope->is_object()) continue;
    for (const char* key : kKeys) {
      const Value& value = rateLimitMember(*scope, key);
      std::optional<std::int64_t> budget;
      if (value.is_number_integer()) {
        budget = integerValue(value);
      } else if (value.is_string()) {
        // Overflowing text is rejected here, unlike in rateLimitInteger, where it saturates: a
        // percentage is clamped afterwards, but a budget would be returned as it is.
        budget = numbertext::parseInteger(value.get_ref<const std::string&>(),
                                          numbertext::Overflow::Reject);
      }
      if (budget && *budget >= 1) return budget;
    }
  }
  return std::nullopt;
}

std::optional<RivuUsageRateLimitSnapshot> UsageRateLimits::durableSnapshot(const Value& rateLimits,
                                                                           Instant now) {
  const std::optional<UsageBindingWindow> window = bindingWindow(rateLimits, now);
  if (!window) return std::nullopt;
  // The day serves as id and date, so snapshots taken on one local day share an id.
  const std::string day = UsageTime::calendarDate(now);
  return RivuUsageRateLimitSnapshot{
      .id = day,
      .calendarDate = day,
      .usedPercent = window->usedPercent,
      .remainingPercent = window->remainingPercent,
      .resetsAtIso8601 =
          window->resetsAt ? std::optional(window->resetsAt->toIso8601()) : std::nullopt,
      .windowDurationMinutes = window->windowDurationMinutes,
      .limitId = rateLimitText(rateLimitMember(rateLimits, "limitId")),
      .limitName = rateLimitText(rateLimitMember(rateLimits, "limitName")),
      .planType = rateLimitText(rateLimitMember(rateLimits, "planType")),
      .usedPercentPrecise = window->usedPercentPrecise,
      .remainingPercentPrecise = window->remainingPercentPrecise,
      .observedAtIso8601 = now.toIso8601()};
}

// With {"primary": {"usedPercent": 10, "resetsAt": 5}} held, an update of {"primary":
// {"usedPercent": 12}} gives 12 and keeps the 5. A `current` that is not an object counts as
// empty.
Value UsageRateLimits::mergeSparse(const Value& current, const Value& update) {
  Value merged = current.is_object() ? current : Value::object();
  if (!update.is_object()) return merged;
  for (const auto& [key, value] : update.items()) {
    if (value.is_null()) continue;
    const auto held = merged.find(key);
    if (value.is_object() && held != merged.end() && held->is_object()) {
      *held = mergeSparse(*held, value);
    } else {
      // Arrays and plain values replace the held one whole. An object with no object to merge into
      // is copied as it stands, including any nulls inside it.
      merged[key] = value;
    }
  }
  return merged;
}

std::optional<double> UsageRateLimits::creditBalance(const Value& rateLimits) {
  const std::optional<double> balance = rateLimitReal(rateLimitMember(rateLimitMember(rateLimits, "credits"),
                                                               "balance"));
  // A negative balance counts as unknown; zero is a real balance and is returned.
  if (!balance || !std::isfinite(*balance) || *balance < 0) return std::nullopt;
  return balance;
}

}  // namespace trevix
