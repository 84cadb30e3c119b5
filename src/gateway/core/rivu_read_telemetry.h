#pragma once

// The engine's count of backend traffic per feed, and the periodic traffic report of the debug
// log. One per engine rather than per process, since several engines share a process.
//
// Lifetime: held by std::shared_ptr by the engine's gateway environment; metered streams and the
// report timer hold it weakly, so they stop counting once it is gone. Runs on the event loop;
// the report timer runs on the injected Clock.

#include "base/async/stream.h"
#include "base/clock.h"
#include "gateway/core/rivu_read_meter.h"
#include "gateway/core/stream_relay_p.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class DebugLog;

class RivuReadTelemetry : public std::enable_shared_from_this<RivuReadTelemetry> {
 public:
  using Reporter = std::function<void(const std::string& report)>;

  static constexpr Duration kReportInterval = std::chrono::seconds(300);
  // A period with fewer new operations writes nothing and stops the timer.
  static constexpr std::int64_t kReportThreshold = 200;
  static constexpr std::size_t kReportedFeeds = 8;

  inline static const std::string kRuntimeFeed = "conversation-runtime";
  inline static const std::string kRuntimePattern =
      "conversation_runtime/{organizationId}/{projectId}/{conversationId}/turns/{slot}";

  // The clock must outlive the telemetry.
  RivuReadTelemetry(Clock& clock, Reporter reporter);
  ~RivuReadTelemetry();

  // The throttled debug log as reporter (the log must outlive the telemetry).
  static Reporter toDebugLog(DebugLog& log);

  RivuReadMeter& meterFor(const std::string& feed, const std::string& pattern,
                          RivuReadSource source);
  void openListener(const std::string& feed, const std::string& pattern, RivuReadSource source);
  void closeListener(const std::string& feed, const std::string& pattern, RivuReadSource source);
  void recordDelivery(const std::string& feed, bool firstDelivery, const std::string& pattern,
                      std::int64_t records, RivuReadSource source);
  // A one-time read of the document store.
  void recordOnce(const std::string& feed, const std::string& pattern, std::int64_t records);
  // A write of the live runtime stream, published or suppressed.
  void recordWrite(bool suppressed);

  // A document-store stream metered under (feed, pattern): each listener opens its own source
  // through `open`; `count` gives the records of a delivery (with the first-delivery flag).
  // Errors pass unchanged.
  template <typename T>
  Stream<T> measure(std::function<Stream<T>()> open, std::string feed, std::string pattern,
                    std::function<std::int64_t(const T&, bool firstDelivery)> count);

  void ensureReporting();
  void report();
  void stopReporting();
  bool isReporting() const { return m_reportTimer != nullptr; }
  std::int64_t totalOperations() const;

  // In the order they were first used.
  std::vector<const RivuReadMeter*> meters() const;

 private:
  static std::string keyOf(RivuReadSource source, const std::string& feed,
                           const std::string& pattern);

  Clock& m_clock;
  Reporter m_reporter;
  std::map<std::string, std::unique_ptr<RivuReadMeter>> m_meters;
  std::vector<RivuReadMeter*> m_order;
  std::unique_ptr<Timer> m_reportTimer;
  std::int64_t m_lastReportedTotal = 0;
};

template <typename T>
Stream<T> RivuReadTelemetry::measure(std::function<Stream<T>()> open, std::string feed,
                                     std::string pattern,
                                     std::function<std::int64_t(const T&, bool)> count) {
  struct Listener {
    std::weak_ptr<RivuReadTelemetry> telemetry;
    std::string feed;
    std::string pattern;
    std::function<std::int64_t(const T&, bool)> count;
    bool first = true;
  };
  auto listener = std::make_shared<Listener>(
      Listener{weak_from_this(), std::move(feed), std::move(pattern), std::move(count)});
  internal::StreamRelayHandlers<T, T> handlers;
  handlers.open = [listener, open = std::move(open)] {
    if (auto telemetry = listener->telemetry.lock()) {
      telemetry->openListener(listener->feed, listener->pattern, RivuReadSource::firestore);
    }
    return open();
  };
  handlers.data = [listener](const T& value, StreamController<T>& out) {
    const bool first = std::exchange(listener->first, false);
    if (auto telemetry = listener->telemetry.lock()) {
      telemetry->recordDelivery(listener->feed, first, listener->pattern,
                                listener->count(value, first), RivuReadSource::firestore);
    }
    out.add(value);
  };
  handlers.ended = [listener] {
    if (auto telemetry = listener->telemetry.lock()) {
      telemetry->closeListener(listener->feed, listener->pattern, RivuReadSource::firestore);
    }
  };
  return internal::relayStream<T, T>(std::move(handlers));
}

}  // namespace trevix
