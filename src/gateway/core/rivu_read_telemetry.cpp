/*
 * Counts backend reads and writes in one meter per source, feed and path pattern, and turns the
 * counts into a periodic text report. Opening a listener or recording traffic finds or creates the
 * meter, adds to it and makes sure the timer runs. The timer calls report(), which compares the
 * grand total with the last reported one and either hands a text to the reporter or stops the
 * timer.
 */
#include "gateway/core/rivu_read_telemetry.h"

#include "base/log.h"

#include <algorithm>
#include <utility>

namespace trevix {

RivuReadTelemetry::RivuReadTelemetry(Clock& clock, Reporter reporter)
    : m_clock(clock), m_reporter(std::move(reporter)) {}

RivuReadTelemetry::~RivuReadTelemetry() = default;

RivuReadTelemetry::Reporter RivuReadTelemetry::toDebugLog(DebugLog& log) {
  return [&log](const std::string& report) { log.write(report, {}, "backend-traffic"); };
}

// The source is part of the key, so the same feed and pattern read from two backends get separate
// meters.
std::string RivuReadTelemetry::keyOf(RivuReadSource source, const std::string& feed,
                                     const std::string& pattern) {
  return std::string(readSourceLabel(source)) + "|" + feed + "|" + pattern;
}

RivuReadMeter& RivuReadTelemetry::meterFor(const std::string& feed, const std::string& pattern,
                                           RivuReadSource source) {
  // A new key gets a null slot here, which marks its meter as still to be made. The map owns
  // meters through pointers, so the raw ones in m_order stay valid as it grows; erasing an entry
  // would leave a dangling pointer there.
  auto& slot = m_meters[keyOf(source, feed, pattern)];
  if (!slot) {
    slot = std::make_unique<RivuReadMeter>();
    slot->feed = feed;
    slot->pathPattern = pattern;
    slot->source = source;
    m_order.push_back(slot.get());
  }
  return *slot;
}

void RivuReadTelemetry::openListener(const std::string& feed, const std::string& pattern,
                                     RivuReadSource source) {
  RivuReadMeter& meter = meterFor(feed, pattern, source);
  ++meter.listenersOpened;
  ++meter.listenersActive;
  meter.peak = std::max(meter.peak, meter.listenersActive);
  ensureReporting();
}

void RivuReadTelemetry::closeListener(const std::string& feed, const std::string& pattern,
                                      RivuReadSource source) {
  RivuReadMeter& meter = meterFor(feed, pattern, source);
  // A close with no matching open leaves the count at zero instead of taking it negative.
  if (meter.listenersActive > 0) --meter.listenersActive;
}

void RivuReadTelemetry::recordDelivery(const std::string& feed, bool firstDelivery,
                                       const std::string& pattern, std::int64_t records,
                                       RivuReadSource source) {
  RivuReadMeter& meter = meterFor(feed, pattern, source);
  if (firstDelivery) {
    meter.openRecords += records;
    ++meter.openDeliveries;
  } else {
    meter.liveRecords += records;
    ++meter.liveDeliveries;
  }
  ensureReporting();
}

void RivuReadTelemetry::recordOnce(const std::string& feed, const std::string& pattern,
                                   std::int64_t records) {
  RivuReadMeter& meter = meterFor(feed, pattern, RivuReadSource::firestore);
  meter.onceRecords += records;
  ++meter.onceReads;
  ensureReporting();
}

void RivuReadTelemetry::recordWrite(bool suppressed) {
  RivuReadMeter& meter = meterFor(kRuntimeFeed, kRuntimePattern, RivuReadSource::realtimeDatabase);
  auto& counter = suppressed ? meter.writesSuppressed : meter.writesPublished;
  counter = counter.value_or(0) + 1;
  ensureReporting();
}

void RivuReadTelemetry::ensureReporting() {
  if (m_reportTimer) return;
  // Held weakly because this object owns the timer, and a shared pointer in its callback would
  // keep the object alive. A shared_ptr must already own the object, or the callback finds nothing
  // to report on.
  const std::weak_ptr<RivuReadTelemetry> weak = weak_from_this();
  m_reportTimer = m_clock.periodic(kReportInterval, [weak] {
    if (auto self = weak.lock()) self->report();
  });
}

void RivuReadTelemetry::stopReporting() {
  m_reportTimer.reset();
}

std::int64_t RivuReadTelemetry::totalOperations() const {
  std::int64_t total = 0;
  for (const RivuReadMeter* meter : m_order) total += meter->operations();
  return total;
}

void RivuReadTelemetry::report() {
  const std::int64_t total = totalOperations();
  const std::int64_t difference = total - m_lastReportedTotal;
  // m_lastReportedTotal stays as it was on this path, so small amounts add up: 150 new operations
  // stop the timer, and 60 more by the next check make a difference of 210, which is reported.
  if (difference < kReportThreshold) {
    stopReporting();  // the next metered activity starts it again
    return;
  }
  m_lastReportedTotal = total;
  // Sorting works on a copy, since m_order must keep the order of first use for meters().
  std::vector<const RivuReadMeter*> busiest(m_order.begin(), m_order.end());
  // Stable: feeds with equal counts keep the order in which they were first used.
  std::stable_sort(busiest.begin(), busiest.end(),
                   [](const auto* a, const auto* b) { return a->records() > b->records(); });
  if (busiest.size() > kReportedFeeds) busiest.resize(kReportedFeeds);
  std::string text = "Trevix Rivu backend traffic: " + std::to_string(total) +
                     " operations across " + std::to_string(m_order.size()) + " feeds (+" +
                     std::to_string(difference) + " since the last report)";
  for (const RivuReadMeter* meter : busiest) text += "\n  " + meter->summaryLine();
  if (m_reporter) m_reporter(text);
}

std::vector<const RivuReadMeter*> RivuReadTelemetry::meters() const {
  return {m_order.begin(), m_order.end()};
}

}  // namespace trevix
