/*
 * Streams an account's weekly usage document and keeps recent weeks and time zones in memory.
 * observeWeek resolves the signed-in account and the week's paths, then registers readyWeek as the
 * source under the period key. readyWeek first learns the time zone through scopeTimeZone and
 * listens to the week document after that, since a document is accepted only if it carries the
 * same zone. Values go through onWeek and errors through onWeekError, and both maintain the cache
 * that cachedWeek reads.
 */
#include "gateway/workspace/rivu_usage_period_gateway_impl.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/clock.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_document.h"
#include "gateway/core/rivu_read_telemetry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace trevix {

namespace {

using Week = RivuUsagePeriodGatewayImpl::Week;
using Resolution = RivuUsagePeriodGatewayImpl::WeekResolution;

constexpr const char* kSignIn = "Sign in before reading usage.";
constexpr const char* kWeekFeed = "usage-period";
constexpr const char* kReadinessFeed = "usage-period-readiness";
constexpr const char* kAccountTemplate = "accounts/{accountId}";

std::exception_ptr signedOut() {
  return std::make_exception_ptr(RivuFoundationException(
      "unauthenticated", std::string(RivuUsagePeriodGatewayImpl::kOperation), kSignIn));
}

std::exception_ptr dataLoss(const char* message) {
  return std::make_exception_ptr(RivuFoundationException(
      "data-loss", std::string(RivuUsagePeriodGatewayImpl::kOperation), message));
}

// One subscription of a week: the controller its consumer listens to and the document stream it
// follows once the time zone is known.
struct WeekSource {
  StreamController<Week> controller{StreamKind::SingleListener};
  std::optional<StreamSubscription> documents;
  bool cancelled = false;
};

// The hooks hold the source until it ends or is cancelled; dropped after the current event, as a
// controller must not be destroyed inside its own delivery.
void release(const std::shared_ptr<WeekSource>& source) {
  // The cancel hook captures the source, and the source owns the controller that holds the hook.
  // Clearing the hook breaks this cycle, without which the source would never be freed.
  source->controller.setOnCancel({});
  post([keep = source] {});
}

// The two levels of optional differ: an empty result means an invalid document, while a Week with
// a value is a usable summary. A document that does not exist is no error but a week without
// usage, built from the zone and the Monday.
std::optional<Week> decodeWeek(const DocumentSnapshot& snapshot, const std::string& zone,
                               const Resolution& week) {
  if (!snapshot.exists()) return Week(RivuUsagePeriodSnapshot::emptyWeek(zone, week.monday));
  const Value data = toValue(snapshot.data());
  const auto isMap = [&data](const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_object();
  };
  const auto number = data.find("version");
  // The document must describe the very week and zone that were asked for, so a summary computed
  // for another time zone is refused rather than shown with shifted day borders. The find and type
  // checks come first, so a missing version or map gives false instead of an exception.
  const bool valid = number != data.end() && number->is_number() && *number == 1 &&
                     data.value("period", "") == "week" &&
                     data.value("startDate", "") == week.mondayCalendarDate &&
                     data.value("timeZone", "") == zone && isMap("totals") && isMap("byBackend") &&
                     isMap("days");
  if (!valid) return std::nullopt;
  return Week(RivuUsagePeriodSnapshot::fromMap(data));
}

// The account's reporting time zone once the backend keeps weekly summaries for it; absent before.
QCoro::Task<std::optional<std::string>> readScopeTimeZone(
    std::shared_ptr<DocumentStore> documents, std::shared_ptr<RivuReadTelemetry> telemetry,
    std::string account) {
  DocumentReference reference(account);
  // Reads from the server, so that an outdated local copy cannot decide whether the account is
  // ready.
  const DocumentSnapshot snapshot = co_await documents->get(std::move(reference), Source::Server);
  // Recorded after the read has succeeded and before its content is looked at, so a missing
  // account document counts as a read too.
  telemetry->recordOnce(kReadinessFeed, kAccountTemplate, 1);
  if (!snapshot.exists()) co_return std::nullopt;
  const Value data = toValue(snapshot.data());
  const auto version = data.find("usageSummaryVersion");
  const auto ready = data.find("usageSummaryReady");
  // Anything but version 1 together with a ready flag of true counts as not switched yet. The week
  // stream then delivers an absent week, not an error.
  if (version == data.end() || !version->is_number() || *version != 1 || ready == data.end() ||
      !ready->is_boolean() || !ready->get<bool>()) {
    co_return std::nullopt;
  }
  const auto zone = data.find("usageReportingTimeZone");
  // An account marked as ready must name its zone. Without one no week document could be checked,
  // so this is data loss and not the same as an account that is not ready.
  if (zone == data.end() || !zone->is_string() || zone->get<std::string>().empty()) {
    std::rethrow_exception(dataLoss("The usage reporting time zone is missing."));
  }
  co_return zone->get<std::string>();
}

}  // namespace

// Returns a copy and marks the entry as the most recently used by moving it to the back. With the
// entries a, b, c, taking a leaves b, c, a, so b is the next to be dropped.
template <typename V>
std::optional<V> RivuUsagePeriodGatewayImpl::Recent<V>::take(const std::string& key) {
  const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&key](const auto& entry) { return entry.first == key; });
  if (it == m_entries.end()) return std::nullopt;
  // Moved out before the erase, which shifts the later entries and invalidates the iterator.
  std::pair<std::string, V> entry = std::move(*it);
  m_entries.erase(it);
  m_entries.push_back(std::move(entry));
  return m_entries.back().second;
}

template <typename V>
void RivuUsagePeriodGatewayImpl::Recent<V>::put(const std::string& key, V value) {
  // Removing the key first keeps one entry per key and puts a renewed value at the back. With 16
  // entries held, a new key makes 17 and the front one goes.
  erase(key);
  m_entries.emplace_back(key, std::move(value));
  while (m_entries.size() > kRecentEntries) m_entries.erase(m_entries.begin());
}

template <typename V>
void RivuUsagePeriodGatewayImpl::Recent<V>::erase(const std::string& key) {
  std::erase_if(m_entries, [&key](const auto& entry) { return entry.first == key; });
}

RivuUsagePeriodGatewayImpl::RivuUsagePeriodGatewayImpl(
    std::shared_ptr<Authentication> authentication, std::shared_ptr<DocumentStore> documents,
    std::shared_ptr<RivuReadTelemetry> telemetry, Clock& clock)
    : m_authentication(std::move(authentication)),
      m_documents(std::move(documents)),
      m_telemetry(std::move(telemetry)),
      m_clock(clock),
      m_streams(clock) {}

std::shared_ptr<RivuUsagePeriodGatewayImpl> RivuUsagePeriodGatewayImpl::create(
    const Backend& backend, std::shared_ptr<RivuReadTelemetry> telemetry, Clock& clock) {
  return std::make_shared<RivuUsagePeriodGatewayImpl>(
      backend.services().authentication, backend.services().documents, std::move(telemetry), clock);
}

LocalDateTime RivuUsagePeriodGatewayImpl::mondayOf(const LocalDateTime& date) {
  using namespace std::chrono;
  // The weekday follows from the date's own calendar fields, whatever zone it was read in.
  const sys_days day = sys_days(year(date.year) / month(static_cast<unsigned>(date.month)) /
                                std::chrono::day(static_cast<unsigned>(date.day)));
  const unsigned weekday = std::chrono::weekday(day).iso_encoding();  // Monday 1 .. Sunday 7
  // Counting back in days lets the calendar handle month and year borders. Thursday the 1st has
  // weekday 4, so three days are subtracted and the result lies in the previous month; a Monday
  // subtracts none.
  const year_month_day monday(day - days(weekday - 1));
  LocalDateTime result;
  result.year = static_cast<int>(monday.year());
  result.month = static_cast<int>(static_cast<unsigned>(monday.month()));
  result.day = static_cast<int>(static_cast<unsigned>(monday.day()));
  result.weekday = 1;
  return result;
}

// All seven dates from a Monday to its Sunday give the same id, so they share one document, one
// stream key and one cache entry.
std::string RivuUsagePeriodGatewayImpl::periodIdFor(const LocalDateTime& date) {
  return "week_" + RivuUsagePeriodSnapshot::calendarDate(mondayOf(date));
}

RivuUsagePeriodGatewayImpl::WeekResolution RivuUsagePeriodGatewayImpl::resolveWeek(
    const LocalDateTime& date) const {
  const std::optional<AuthUser> user = m_authentication->currentUser();
  // Thrown directly from observeWeek and cachedWeek, before any stream exists.
  if (!user) std::rethrow_exception(signedOut());
  const std::string account = RivuFoundationPaths::account(user->uid).path();
  const LocalDateTime monday = mondayOf(date);
  const std::string weekDocument = account + "/usagePeriods/" + periodIdFor(date);
  return WeekResolution{
      .accountId = user->uid,
      .weekDocument = weekDocument,
      .periodKey = user->uid + "/" + weekDocument,
      .pathTemplate = "accounts/{accountId}/usagePeriods/{periodId}",
      .monday = monday,
      .accountDocument = account,
      .mondayCalendarDate = RivuUsagePeriodSnapshot::calendarDate(monday),
  };
}

// Names the account and not the week, so all weeks of an account share one cached zone and one
// readiness read.
std::string RivuUsagePeriodGatewayImpl::scopeKey(const WeekResolution& week) const {
  return week.accountId + "/" + week.accountDocument;
}

Stream<Week> RivuUsagePeriodGatewayImpl::observeWeek(LocalDateTime date) {
  WeekResolution week = resolveWeek(date);
  const std::weak_ptr<RivuUsagePeriodGatewayImpl> weakSelf = weak_from_this();
  const std::string key = week.periodKey;
  // The factory is handed to a member of this gateway, so it holds the gateway weakly; a strong
  // pointer stored there would keep the gateway alive through itself.
  return m_streams.observe(
      key,
      [weakSelf, week]() -> Stream<Week> {
        auto self = weakSelf.lock();
        // With the gateway gone there is nothing to read, and the consumer gets a stream that has
        // already ended.
        if (!self) {
          StreamController<Week> ended;
          ended.close();
          return ended.stream();
        }
        return self->readyWeek(week);
      },
      Duration::zero(), true);
}

RivuUsagePeriodGatewayImpl::Week RivuUsagePeriodGatewayImpl::cachedWeek(LocalDateTime date) {
  const WeekResolution week = resolveWeek(date);
  // Finds what onWeek stored for a running or earlier stream and starts no read itself. The lookup
  // also renews the entry's place among the recent weeks.
  return m_lastSnapshots.take(week.periodKey);
}

void RivuUsagePeriodGatewayImpl::onWeek(const WeekResolution& week, const Week& value) {
  // An absent week must not leave an older summary behind, so the entry goes first and comes back
  // only if there is a value.
  m_lastSnapshots.erase(week.periodKey);
  if (value) m_lastSnapshots.put(week.periodKey, *value);
}

std::exception_ptr RivuUsagePeriodGatewayImpl::onWeekError(const WeekResolution& week,
                                                           const std::exception_ptr& error) {
  // Rethrowing is the way to learn the type behind an exception_ptr. An exception that is no Error
  // ends in the last catch and is returned unchanged.
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    const bool backend = dynamic_cast<const BackendError*>(&e) != nullptr;
    const bool known = backend || dynamic_cast<const RivuFoundationException*>(&e) != nullptr;
    // These three codes mean that the cached data may no longer be shown or relied on. After
    // another code, such as "unavailable", the last week and the zone stay cached.
    if (known && (e.code() == "permission-denied" || e.code() == "unauthenticated" ||
                  e.code() == "data-loss")) {
      // The next subscription reads the account again.
      m_lastSnapshots.erase(week.periodKey);
      m_timeZones.erase(scopeKey(week));
    }
    // Backend errors reach the consumer as a RivuFoundationException with the same code, a
    // fallback text if theirs is empty, and the original error attached. Foundation exceptions
    // already have that form and pass as they are.
    if (backend) {
      return std::make_exception_ptr(RivuFoundationException(
          e.code(), std::string(kOperation),
          e.message().empty() ? "Usage could not be read." : e.message(), error));
    }
  } catch (...) {
  }
  return error;
}

Stream<Week> RivuUsagePeriodGatewayImpl::readyWeek(WeekResolution week) {
  auto source = std::make_shared<WeekSource>();
  const std::weak_ptr<RivuUsagePeriodGatewayImpl> weakSelf = weak_from_this();
  source->controller.setOnCancel([source] {
    // The zone may still be loading, when there is no document subscription to drop yet. The flag
    // tells the waiting coroutine not to start one.
    source->cancelled = true;
    source->documents.reset();
    release(source);
  });
  // What reaches the consumer passes the delivery rules first.
  auto deliver = [weakSelf, week](const std::shared_ptr<WeekSource>& target, const Week& value) {
    if (target->controller.isClosed()) return;
    if (auto self = weakSelf.lock()) {
      const std::optional<AuthUser> user = self->m_authentication->currentUser();
      // The user can change while the stream is open. A week of the former account is then
      // withheld, its cache entry is removed and the consumer gets the signed-out error instead.
      if (!user || user->uid != week.accountId) {
        self->m_lastSnapshots.erase(week.periodKey);
        target->controller.addError(signedOut());
        return;
      }
      self->onWeek(week, value);
    }
    target->controller.add(value);
  };
  auto fail = [weakSelf, week](const std::shared_ptr<WeekSource>& target,
                               const std::exception_ptr& error) {
    if (target->controller.isClosed()) return;
    auto self = weakSelf.lock();
    // Without the gateway there are no caches to clean, and the error goes out in its original
    // form.
    target->controller.addError(self ? self->onWeekError(week, error) : error);
  };
  std::shared_ptr<DocumentStore> documents = m_documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;

  auto follow = [source, weakSelf, week, deliver, fail, documents,
                 telemetry]() -> QCoro::Task<void> {
    std::optional<std::string> zone;
    try {
      auto self = weakSelf.lock();
      if (!self) co_return;
      QCoro::Task<std::optional<std::string>> read = self->scopeTimeZone(week);
      // A QCoro task starts at once, so scopeTimeZone has run to its first wait while self held
      // the gateway. Dropping self now keeps this wait from prolonging the gateway's life.
      self.reset();
      zone = co_await std::move(read);
    } catch (...) {
      fail(source, std::current_exception());
      co_return;
    }
    if (source->cancelled) co_return;
    // An account without weekly summaries gets one absent week and the end of the stream. A later
    // switch in the backend is therefore not seen here; it takes a new subscription.
    if (!zone) {
      deliver(source, std::nullopt);
      source->controller.close();
      release(source);
      co_return;
    }
    Stream<DocumentSnapshot> snapshots = RivuMeasuredFirestoreDocument::measuredSnapshots(
        documents, telemetry, DocumentReference(week.weekDocument), kWeekFeed, week.pathTemplate,
        true);
    // The source owns the document subscription and with it these callbacks, so they hold the
    // source weakly to avoid a cycle.
    const std::weak_ptr<WeekSource> weakSource = source;
    const std::string timeZone = *zone;
    source->documents.emplace(snapshots.listen(
        [weakSource, deliver, fail, timeZone, week](const DocumentSnapshot& snapshot) {
          auto target = weakSource.lock();
          // Cached snapshots are skipped. A document missing from the local cache would otherwise
          // appear as a week without usage until the server answers.
          if (!target || snapshot.metadata().fromCache) return;
          std::optional<Week> decoded;
          // A conversion that throws and a check that fails are treated alike: both leave decoded
          // empty and are reported as data loss, which also clears the cached week and zone.
          try {
            decoded = decodeWeek(snapshot, timeZone, week);
          } catch (...) {
          }
          if (!decoded) {
            fail(target, dataLoss("The usage reporting document is invalid."));
            return;
          }
          deliver(target, *decoded);
        },
        [weakSource, fail](std::exception_ptr error) {
          if (auto target = weakSource.lock()) fail(target, error);
        },
        [weakSource] {
          if (auto target = weakSource.lock()) {
            target->controller.close();
            release(target);
          }
        }));
  };
  // Started after the consumer subscribed, never inside the call that made the stream.
  post([follow] { launch(follow, "read a usage week"); });
  return source->controller.stream();
}

QCoro::Task<std::optional<std::string>> RivuUsagePeriodGatewayImpl::scopeTimeZone(
    WeekResolution week) {
  const std::string key = scopeKey(week);
  // A known zone is returned without a read, and taking it renews its place in the cache.
  if (std::optional<std::string> ready = m_timeZones.take(key)) co_return ready;
  auto it = m_readinessReads.find(key);
  // Callers that arrive while a read for the same account is running wait for that read instead of
  // starting another, for example when two weeks are opened together.
  if (it == m_readinessReads.end()) {
    it = m_readinessReads
             .emplace(key,
                      toFuture(readScopeTimeZone(m_documents, m_telemetry, week.accountDocument)))
             .first;
  }
  // A copy of the future, because the map entry can be erased by another waiter before this one
  // resumes.
  const Future<std::optional<std::string>> inFlight = it->second;
  const auto guard = weakGuard(this);
  std::optional<std::string> zone;
  std::exception_ptr failure;
  try {
    zone = co_await inFlight;
  } catch (...) {
    failure = std::current_exception();
  }
  // The gateway may have gone during the wait, so its members are reached through the guard from
  // here on.
  if (auto self = guard.lock()) {
    const auto entry = self->m_readinessReads.find(key);
    // Several waiters resume from one read. The comparison makes sure that a late one removes its
    // own read and not a newer one started under the same key.
    if (entry != self->m_readinessReads.end() && entry->second == inFlight) {
      self->m_readinessReads.erase(entry);
    }
    // Only a zone is remembered. "Not ready" is not, so the next subscription asks again and
    // notices when the account has been switched.
    if (zone) self->m_timeZones.put(key, *zone);
  }
  // Rethrown after the clean-up, so a failed read does not stay in the map and the next caller can
  // try again.
  if (failure) std::rethrow_exception(failure);
  co_return zone;
}

}  // namespace trevix
