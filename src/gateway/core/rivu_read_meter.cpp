/*
 * Formats the counters of one feed as a line of the traffic report; it changes none of them.
 */
#include "gateway/core/rivu_read_meter.h"

namespace trevix {

std::string_view readSourceLabel(RivuReadSource source) {
  switch (source) {
    case RivuReadSource::firestore:
      return "firestore";
    case RivuReadSource::realtimeDatabase:
      return "realtime";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new source has no label.
  return "unknown";
}

// Adding half the divisor before dividing rounds the average: 7 records in 2 deliveries give (14 +
// 2) / 4 = 4. Write counters that are still absent print as 0.
std::string RivuReadMeter::summaryLine() const {
  // Rounded half away from zero; the counts are never negative.
  const std::int64_t average =
      liveDeliveries == 0 ? 0 : (2 * liveRecords + liveDeliveries) / (2 * liveDeliveries);
  const auto n = [](std::int64_t value) { return std::to_string(value); };
  return feed + " [" + std::string(readSourceLabel(source)) + "] " + pathPattern + ": " +
         n(records()) + " records (open " + n(openRecords) + "/" + n(openDeliveries) + ", live " +
         n(liveRecords) + "/" + n(liveDeliveries) + " avg " + n(average) + ", once " +
         n(onceRecords) + "/" + n(onceReads) + ") listeners " + n(listenersOpened) + " opened, " +
         n(listenersActive) + " active, peak " + n(peak) + ", writes " +
         n(writesPublished.value_or(0)) + " published, " + n(writesSuppressed.value_or(0)) +
         " suppressed";
}

}  // namespace trevix
