/*
 * Forwards to the base time type, so record rules share one parser and one written form.
 */
#include "models/record_time.h"

namespace trevix {

std::optional<Instant> parseRecordTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseIso8601(*text);
}

std::optional<Instant> parseRecordTime(const std::string& text) {
  return parseIso8601(text);
}

std::optional<Instant> parseRecordTime(std::string_view text) {
  return parseIso8601(text);
}

std::string formatRecordTime(Instant instant) {
  return instant.toIso8601();
}

std::int64_t wholeMillisecondsBetween(Instant from, Instant to) {
  // The count is in microseconds: 1999 gives 1, and -1999 gives -1.
  return (to - from).count() / 1000;
}

}  // namespace trevix
