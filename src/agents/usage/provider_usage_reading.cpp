/*
 * Reads two shapes of rate-limit data, a plain "windows" list and the Codex "primary" and
 * "secondary" entries, and merges them with the listed windows first. The helpers pick out fields
 * and answer null, none or an empty list for most malformed input, so one odd field rarely spoils
 * a reading. On top of them one method builds the usage map, another ranks the same windows by how
 * little is left, and a third reduces a usage map to text for comparison.
 */
#include "agents/usage/provider_usage_reading.h"

#include "agents/runtimes/agent_backend_usage.h"
#include "base/error.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// The entry of a map, or null when the map is not one or lacks the key.
const Value* readingEntry(const Value& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &*found;
}

// A listed window's "remainingPercent": none when missing or null, and a failed decoding when it
// is anything else but a number.
std::optional<double> listedRemainingPercent(const Value& window) {
  const Value* remaining = readingEntry(window, "remainingPercent");
  if (!remaining || remaining->is_null()) return std::nullopt;
  if (!remaining->is_number()) {
    throw Error("invalid_record", "expected number at usage.windows.remainingPercent");
  }
  return remaining->get<double>();
}

// Only a real boolean true counts; a missing flag, a number or the text "true" reads as not
// limited.
bool listedLimited(const Value& window) {
  const Value* limited = readingEntry(window, "limited");
  return limited && limited->is_boolean() && limited->get<bool>();
}

std::optional<double> readingNumber(const Value& map, const char* key) {
  const Value* number = readingEntry(map, key);
  if (!number || !number->is_number()) return std::nullopt;
  return number->get<double>();
}

// The map elements of the reading's "windows", when it is a list.
std::vector<const Value*> listedReadingWindows(const Value& reading) {
  std::vector<const Value*> windows;
  const Value* listed = readingEntry(reading, "windows");
  if (!listed || !listed->is_array()) return windows;
  for (const Value& element : *listed) {
    if (element.is_object()) windows.push_back(&element);
  }
  return windows;
}

// "rateLimitsByLimitId"'s "codex" map when both are maps, else "rateLimits" when it is a map.
const Value* codexRateLimitSource(const Value& reading) {
  if (const Value* byId = readingEntry(reading, "rateLimitsByLimitId"); byId && byId->is_object()) {
    if (const Value* codex = readingEntry(*byId, "codex"); codex && codex->is_object())
      return codex;
  }
  // Reached also when the map by limit id exists but has no usable "codex" entry, so the older of
  // the two places to look is not lost to a partial reading.
  const Value* limits = readingEntry(reading, "rateLimits");
  return limits && limits->is_object() ? limits : nullptr;
}

// The "primary" then the "secondary" entry of the Codex source, each when it is a map.
std::vector<const Value*> codexRateLimitEntries(const Value& reading) {
  std::vector<const Value*> entries;
  const Value* source = codexRateLimitSource(reading);
  if (!source) return entries;
  for (const char* key : {"primary", "secondary"}) {
    if (const Value* entry = readingEntry(*source, key); entry && entry->is_object()) {
      entries.push_back(entry);
    }
  }
  return entries;
}

// Codex reports what is used, the usage map what is left: 37.5 used gives 62.5, and 130 used gives
// 0 rather than -30.
double remainingFromUsed(double used) {
  return std::clamp(100.0 - used, 0.0, 100.0);
}

std::optional<std::string> entryReset(const Value& map, const char* key) {
  const Value* reset = readingEntry(map, key);
  return reset ? ProviderUsageReading::normalizedReset(*reset) : std::nullopt;
}

Value usageWindowMap(std::string id, std::optional<double> remaining, bool limited,
                     const std::optional<std::string>& resetsAt) {
  Value window = Value::object();
  window["id"] = std::move(id);
  window["remainingPercent"] = remaining ? Value(*remaining) : Value();
  window["limited"] = limited;
  window["resetsAtIso8601"] = resetsAt ? Value(*resetsAt) : Value();
  return window;
}

}  // namespace

std::optional<std::string> ProviderUsageReading::normalizedReset(const Value& value) {
  std::optional<Instant> at;
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) {
    // Fractions of a second survive down to the millisecond: 1.5 becomes 1500. The finite check
    // has to come before the cast, because converting an infinite or oversized double to an
    // integer is undefined.
    const double milliseconds = std::round(value.get<double>() * 1000.0);
    // Beyond this no instant is civil, and the conversion below would overflow.
    if (!std::isfinite(milliseconds) || std::abs(milliseconds) > 1e15) return std::nullopt;
    at = Instant::fromMillisecondsSinceEpoch(static_cast<std::int64_t>(milliseconds));
  } else {
    at = parseIso8601(usageValueText(value));
  }
  if (!at || *at < kEarliestCivilInstant || *at > kLatestCivilInstant) return std::nullopt;
  return at->toIso8601();
}

Value ProviderUsageReading::decodeProviderUsage(const std::string& backend, const Value& reading,
                                                const Value& previousAccountKey, Instant now) {
  Value windows = Value::array();
  for (const Value* element : listedReadingWindows(reading)) {
    const Value* rawId = readingEntry(*element, "id");
    std::string id = rawId && !rawId->is_null() ? text::trim(usageValueText(*rawId)) : "";
    // A window without a usable id is left out of the published map, although
    // decodeProviderCapacity still ranks it.
    if (id.empty()) continue;
    windows.push_back(usageWindowMap(std::move(id), listedRemainingPercent(*element),
                                     listedLimited(*element),
                                     entryReset(*element, "resetsAtIso8601")));
  }
  for (const Value* entry : codexRateLimitEntries(reading)) {
    const std::optional<double> used = readingNumber(*entry, "usedPercent");
    // Without a used percentage there is nothing to publish for this entry; decodeProviderCapacity
    // keeps it as a candidate with an unknown remainder.
    if (!used) continue;
    std::optional<double> minutes = readingNumber(*entry, "windowDurationMins");
    if (!minutes) minutes = readingNumber(*entry, "windowDurationMinutes");
    // Minutes are cut to a whole number first, so 300 and 360.9 both give "five_hour", while 361,
    // 10080 or no duration at all give "weekly".
    const bool shortWindow = minutes && std::trunc(*minutes) <= kLongestShortWindowMinutes;
    windows.push_back(usageWindowMap(shortWindow ? "five_hour" : "weekly", remainingFromUsed(*used),
                                     *used >= 100, entryReset(*entry, "resetsAt")));
  }
  Value usage = Value::object();
  usage["backend"] = backend;
  const Value* accountKey = readingEntry(reading, "accountKey");
  // A key that is present wins even when it is null; the previous one fills in only when the
  // reading has no such entry.
  usage["accountKey"] = accountKey ? *accountKey : previousAccountKey;
  usage["windows"] = std::move(windows);
  const Value* observedAt = readingEntry(reading, "observedAtIso8601");
  usage["observedAtIso8601"] = observedAt ? *observedAt : Value(now.toIso8601());
  return usage;
}

std::optional<ProviderUsageTightestWindow> ProviderUsageReading::decodeProviderCapacity(
    const Value& reading) {
  std::vector<ProviderUsageTightestWindow> candidates;
  for (const Value* element : listedReadingWindows(reading)) {
    std::optional<double> remaining = listedRemainingPercent(*element);
    // A window flagged as limited but without a percentage counts as used up. Left as none it
    // would rank as the roomiest window instead of the tightest.
    if (!remaining && listedLimited(*element)) remaining = 0.0;
    candidates.push_back({remaining, entryReset(*element, "resetsAtIso8601")});
  }
  for (const Value* entry : codexRateLimitEntries(reading)) {
    const std::optional<double> used = readingNumber(*entry, "usedPercent");
    candidates.push_back({used ? std::optional(remainingFromUsed(*used)) : std::nullopt,
                          entryReset(*entry, "resetsAt")});
  }
  if (candidates.empty()) return std::nullopt;
  // Resets are normalised already: present ones read as times, and their text order is not
  // their time order when the fraction widths differ.
  const auto tighter = [](const ProviderUsageTightestWindow& a,
                          const ProviderUsageTightestWindow& b) {
    // An unknown remainder becomes infinity, so it sorts behind any known percentage. With
    // remainders of 40, none and 15, the window at 15 is chosen.
    const double left = a.remaining.value_or(INFINITY);
    const double right = b.remaining.value_or(INFINITY);
    if (left != right) return left < right;
    // With equal remainders, a known reset goes before an unknown one. If both are unknown neither
    // is tighter, which the sort needs for a consistent order.
    if (!a.resetsAt || !b.resetsAt) return a.resetsAt.has_value() && !b.resetsAt.has_value();
    return compareIso8601Times(*a.resetsAt, *b.resetsAt) == std::strong_ordering::less;
  };
  // Stable, so full ties keep the reading's order and a listed window wins over an equal Codex
  // entry.
  std::stable_sort(candidates.begin(), candidates.end(), tighter);
  return candidates.front();
}

std::string ProviderUsageReading::providerUsageFingerprint(const std::optional<Value>& usage) {
  // Works on a copy, since the erase below must not touch the caller's map. No usage and a value
  // that is not a map both end up as "{}" and compare as equal.
  Value copy = usage && usage->is_object() ? *usage : Value::object();
  copy.erase("observedAtIso8601");
  return copy.dump();
}

}  // namespace trevix
