/*
 * Converts a rate limit reading between a map and a record. The whole percentages are truncated
 * and limited to 0 to 100, with 0 for a bad value, while the precise ones keep their fraction and
 * may be absent. Used and remaining are read independently; neither is derived from the other.
 */
#include "models/rivu_usage_rate_limit_snapshot.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "models/rivu_usage_decoding.h"

namespace trevix {
namespace {

using D = RivuUsageDecoding;

// The child path lets the error for a non-finite number name the field. 87.9 gives 87, and 130
// gives 100.
std::int64_t percentOrZero(const FieldReader& r, const char* key) {
  return D::boundedPercent(r.value(key), r.path().child(key)).value_or(0);
}

}  // namespace

// A non-finite number fails in the whole percentages and the window duration, but only leaves a
// precise percentage absent.
RivuUsageRateLimitSnapshot RivuUsageRateLimitSnapshot::fromMap(const Value& map,
                                                               const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuUsageRateLimitSnapshot{
      .id = r.text("id"),
      .calendarDate = r.text("calendarDate"),
      .usedPercent = percentOrZero(r, "usedPercent"),
      .remainingPercent = percentOrZero(r, "remainingPercent"),
      .resetsAtIso8601 = r.optionalText("resetsAtIso8601"),
      .windowDurationMinutes = D::boundedOptionalInteger(r.value("windowDurationMinutes"),
                                                         r.path().child("windowDurationMinutes")),
      .limitId = r.optionalText("limitId"),
      .limitName = r.optionalText("limitName"),
      .planType = r.optionalText("planType"),
      .usedPercentPrecise = D::boundedDecimalPercent(r.value("usedPercentPrecise")),
      .remainingPercentPrecise = D::boundedDecimalPercent(r.value("remainingPercentPrecise")),
      .observedAtIso8601 = r.text("observedAtIso8601"),
  };
}

Value RivuUsageRateLimitSnapshot::toMap() const {
  // Named rather than one chain, because two entries are written conditionally.
  FieldWriter w(12);
  w.text("id", id)
      .text("calendarDate", calendarDate)
      .integer("usedPercent", usedPercent)
      .integer("remainingPercent", remainingPercent)
      .optionalText("resetsAtIso8601", resetsAtIso8601)
      .optionalInteger("windowDurationMinutes", windowDurationMinutes)
      .optionalText("limitId", limitId)
      .optionalText("limitName", limitName)
      .optionalText("planType", planType);
  // Tested for presence, not for zero: a precise 0.0 is still written.
  if (usedPercentPrecise) w.value("usedPercentPrecise", *usedPercentPrecise);
  if (remainingPercentPrecise) w.value("remainingPercentPrecise", *remainingPercentPrecise);
  return w.text("observedAtIso8601", observedAtIso8601).take();
}

}  // namespace trevix
