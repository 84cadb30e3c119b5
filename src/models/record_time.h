#pragma once

#include "base/time.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// Records hold times as the text that came in; derived rules read them leniently, and a text that
// does not parse (or an absent one) counts as absent, never as a failure.
std::optional<Instant> parseRecordTime(const std::optional<std::string>& text);
std::optional<Instant> parseRecordTime(const std::string& text);
std::optional<Instant> parseRecordTime(std::string_view text);

// The UTC form in which derived rules write times: "2026-01-02T03:04:05.000Z".
std::string formatRecordTime(Instant instant);

// Whole milliseconds from `from` to `to`, truncated toward zero.
std::int64_t wholeMillisecondsBetween(Instant from, Instant to);

}  // namespace trevix
