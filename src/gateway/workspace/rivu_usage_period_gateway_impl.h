#pragma once

// The account's weekly usage summaries: a stream of the week that contains a date (absent while
// the backend has not switched the account to weekly summaries), after learning the account's
// reporting time zone once; the most recent weeks and zones are kept in memory.
//
// Lifetime: held by std::shared_ptr by the usage screen's provider for its own lifetime. Streams
// and their readiness reads hold the gateway weakly; a stream outliving it delivers what it
// reads without the caches. The clock and the services must outlive the gateway's streams. Runs
// on the engine's event loop.

#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "models/rivu_usage_period_snapshot.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

class Authentication;
class Backend;
class Clock;
class DocumentStore;
class RivuReadTelemetry;

class RivuUsagePeriodGatewayImpl : public std::enable_shared_from_this<RivuUsagePeriodGatewayImpl> {
 public:
  using Week = std::optional<RivuUsagePeriodSnapshot>;
  static constexpr std::size_t kRecentEntries = 16;
  static constexpr std::string_view kOperation = "observe-usage-period";

  struct WeekResolution {
    std::string accountId;
    std::string weekDocument;  // the week document's path
    std::string periodKey;
    std::string pathTemplate;
    LocalDateTime monday;
    std::string accountDocument;
    std::string mondayCalendarDate;
  };

  RivuUsagePeriodGatewayImpl(std::shared_ptr<Authentication> authentication,
                             std::shared_ptr<DocumentStore> documents,
                             std::shared_ptr<RivuReadTelemetry> telemetry, Clock& clock);

  // Over the engine backend's document store and authentication.
  static std::shared_ptr<RivuUsagePeriodGatewayImpl> create(
      const Backend& backend, std::shared_ptr<RivuReadTelemetry> telemetry, Clock& clock);

  // The Monday of the date's week, from its own calendar fields; the period id is "week_" and
  // its calendar date.
  static LocalDateTime mondayOf(const LocalDateTime& date);
  static std::string periodIdFor(const LocalDateTime& date);

  Stream<Week> observeWeek(LocalDateTime date);
  Week cachedWeek(LocalDateTime date);

 private:
  template <typename V>
  class Recent {
   public:
    std::optional<V> take(const std::string& key);  // moves it to most recent
    void put(const std::string& key, V value);
    void erase(const std::string& key);

   private:
    std::vector<std::pair<std::string, V>> m_entries;  // oldest first
  };

  WeekResolution resolveWeek(const LocalDateTime& date) const;
  Stream<Week> readyWeek(WeekResolution week);
  QCoro::Task<std::optional<std::string>> scopeTimeZone(WeekResolution week);
  // The delivery rules of one period, for a data event; an error event returns the error to send.
  void onWeek(const WeekResolution& week, const Week& value);
  std::exception_ptr onWeekError(const WeekResolution& week, const std::exception_ptr& error);
  std::string scopeKey(const WeekResolution& week) const;

  std::shared_ptr<Authentication> m_authentication;
  std::shared_ptr<DocumentStore> m_documents;
  std::shared_ptr<RivuReadTelemetry> m_telemetry;
  Clock& m_clock;
  RivuSharedReplayStreams<Week> m_streams;
  Recent<RivuUsagePeriodSnapshot> m_lastSnapshots;
  Recent<std::string> m_timeZones;
  std::map<std::string, Future<std::optional<std::string>>> m_readinessReads;
};

}  // namespace trevix
