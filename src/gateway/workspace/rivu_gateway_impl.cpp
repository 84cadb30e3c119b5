/*
 * Files usage reports and rate-limit snapshots under the signed-in account's branch of the
 * document store and streams the latest snapshot back. An upsert checks its input, resolves the
 * owner's document, then runs a transaction that reads what is stored before deciding what to
 * write, so a late report does not simply replace a newer one. The snapshot query is measured,
 * decoded and relayed as lists, with its failures delivered on the stream. Notification
 * registration answers as unsupported, and sign-out runs a cleanup hook before the auth gateway.
 */
#include "gateway/workspace/rivu_gateway_impl.h"

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_store.h"
#include "backend/api/preferences_store.h"
#include "backend/api/query.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/auth/auth_gateway.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/stream_relay_p.h"

#include <algorithm>
#include <array>
#include <utility>

namespace trevix {

namespace {

// Collection, document, collection: a uid appended to this path names a document.
constexpr std::string_view kUsageRoot = "trevix_rivu/v1/owners";
constexpr std::string_view kRateLimitsPattern = "owners/{accountId}/usage_rate_limits";

constexpr std::array<const char*, 7> kTokenCounters = {
    "inputTokens",           "cachedInputTokens", "cacheWriteInputTokens", "outputTokens",
    "reasoningOutputTokens", "totalTokens",       "ticketTokens"};
// Copied as a group from one record, so that a completion time stays with the plan figures
// reported alongside it.
constexpr std::array<const char*, 9> kCompletionFields = {
    "completedAtIso8601",          "workingDurationMillis",
    "completionCalendarDate",      "dailyWorkingTime",
    "attributablePlanPercent",     "planUsedPercentAtStart",
    "planUsedPercentAtCompletion", "planWindowResetsAtIso8601",
    "planWindowDurationMinutes"};
constexpr std::array<const char*, 3> kPreciseCompletionFields = {
    "attributablePlanPercentPrecise", "planUsedPercentAtStartPrecise",
    "planUsedPercentAtCompletionPrecise"};

// A record without the flag counts as not final.
bool isFinal(const RivuUsageRecord& record) {
  return record.tokenUsageIsFinal.value_or(false);
}

std::string nonEmpty(const std::optional<std::string>& text) {
  return text.value_or("");
}

// A text under `key` that is not empty, if the map holds one.
std::optional<std::string> storedText(const Value& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Turns a failure met before a stream exists into a stream that carries the error and ends, so
// callers handle it where they handle the others.
template <typename T>
Stream<T> failedStream(std::exception_ptr error) {
  StreamController<T> controller(StreamKind::SingleListener);
  controller.addError(std::move(error));
  controller.close();
  return controller.stream();
}

// Parameters are taken by value because the coroutine suspends at its read; references to the
// calling lambda's captures could dangle by the time it resumes.
QCoro::Task<void> upsertRecordIn(std::shared_ptr<Transaction> transaction,
                                 DocumentReference document, RivuUsageRecord record) {
  const DocumentSnapshot stored = co_await transaction->get(document);
  const Value merged = stored.exists()
                           ? RivuGatewayImpl::mergedUsageRecord(toValue(stored.data()), record)
                           : record.toMap();
  transaction->set(document, documentDataFromValue(merged));
}

QCoro::Task<void> upsertSnapshotIn(std::shared_ptr<Transaction> transaction,
                                   DocumentReference document,
                                   RivuUsageRateLimitSnapshot snapshot) {
  const DocumentSnapshot stored = co_await transaction->get(document);
  if (stored.exists()) {
    const std::optional<std::string> observed =
        storedText(toValue(stored.data()), "observedAtIso8601");
    // Only a strictly later stored observation blocks the write: stored 10:05 against incoming
    // 10:00 returns without writing, while equal times let the incoming snapshot replace the
    // document. This compares text, so it follows time only while both stamps share one format and
    // offset.
    if (observed && *observed > snapshot.observedAtIso8601) co_return;
  }
  transaction->set(document, documentDataFromValue(snapshot.toMap()));
}

}  // namespace

// m_documents reads m_services, not the moved-from parameter, which works because the class
// declares m_services first. The backend must be set, as it is dereferenced here.
RivuGatewayImpl::RivuGatewayImpl(RivuGatewayServices services)
    : m_services(std::move(services)), m_documents(m_services.backend->services().documents) {}

RivuGatewayImpl::~RivuGatewayImpl() = default;

std::string RivuGatewayImpl::signedInAccount() const {
  const std::optional<AuthUser> user = m_services.auth->currentUser();
  return user ? text::trim(user->uid) : std::string();
}

// Throws before any path is built. A uid of blanks counts as signed out, because signedInAccount()
// trims it.
std::string RivuGatewayImpl::usageOwner() const {
  std::string owner = signedInAccount();
  if (owner.empty()) {
    throw RivuFoundationException("unauthenticated", "resolve-current-account",
                                  "An authenticated Trevix Rivu account is required.");
  }
  return owner;
}

// Looks the account up at every call; a reference obtained earlier stays with the account it was
// made for.
DocumentReference RivuGatewayImpl::usageOwnerDocument() const {
  return CollectionReference(kUsageRoot).document(usageOwner());
}

CollectionReference RivuGatewayImpl::usageRecordsCollection() const {
  return usageOwnerDocument().collection("usage_records");
}

CollectionReference RivuGatewayImpl::usageRateLimitsCollection() const {
  return usageOwnerDocument().collection("usage_rate_limits");
}

// Lets the newer report win key by key, then corrects the fields where newer is not enough:
// running token counters, links already stored, the start time and the completion group. The
// corrections must come after the key-by-key pass, which would otherwise overwrite them.
Value RivuGatewayImpl::mergedUsageRecord(const Value& storedDocument,
                                         const RivuUsageRecord& incoming) {
  const RivuUsageRecord stored = RivuUsageRecord::fromMap(storedDocument);
  // The throw leaves upsertRecordIn() before its set(), so a record of another thread or turn
  // cannot replace the document.
  if (stored.threadId != incoming.threadId || stored.turnId != incoming.turnId) {
    throw Error("invalid_state", std::string(kIdentityReassignedMessage));
  }
  const Value storedMap = stored.toMap();
  const Value incomingMap = incoming.toMap();
  const bool incomingIsNewer = incoming.isNewerThan(stored);
  const Value& newer = incomingIsNewer ? incomingMap : storedMap;
  // Starts from the older map so that keys only it holds survive: older {a: 1, b: 2} and newer {b:
  // 3} give {a: 1, b: 3}.
  Value merged = incomingIsNewer ? storedMap : incomingMap;
  for (const auto& [key, value] : newer.items()) merged[key] = value;

  // While neither record is final a counter does not go down: stored 900 and incoming 700 keep 900
  // even if the incoming report is newer. Once either is final, the newer record's counters stand,
  // lower or not.
  if (!isFinal(stored) && !isFinal(incoming)) {
    for (const char* key : kTokenCounters) {
      const auto s = storedMap.find(key);
      const auto n = incomingMap.find(key);
      if (s == storedMap.end() || n == incomingMap.end() || !s->is_number() || !n->is_number()) {
        continue;
      }
      // Compared as doubles, but the original value is copied, so its number type is kept.
      merged[key] = s->get<double>() > n->get<double>() ? *s : *n;
    }
  }

  // A ticket or job already stored outlasts a newer report that names another; a report can fill
  // it only while the stored one is absent or empty.
  if (!nonEmpty(stored.ticketId).empty()) merged["ticketId"] = *stored.ticketId;
  if (!nonEmpty(stored.jobId).empty()) merged["jobId"] = *stored.jobId;
  // Read from the raw document instead of storedMap, so these texts survive whether or not the
  // record's own conversion carries them.
  for (const char* key : {"organizationId", "hostId", "hostAccountId"}) {
    if (const std::optional<std::string> text = storedText(storedDocument, key)) {
      merged[key] = *text;
    }
  }

  if (!stored.startedAtIso8601.empty() && !incoming.startedAtIso8601.empty()) {
    merged["startedAtIso8601"] = std::min(stored.startedAtIso8601, incoming.startedAtIso8601);
  }

  const std::string storedCompletion = nonEmpty(stored.completedAtIso8601);
  const std::string incomingCompletion = nonEmpty(incoming.completedAtIso8601);
  if (!storedCompletion.empty() || !incomingCompletion.empty()) {
    // The later completion supplies the group, whichever report is newer overall: stored 12:00
    // against incoming 11:30 takes the stored fields. On a tie the incoming ones are used.
    const bool fromStored = incomingCompletion.empty() ||
                            (!storedCompletion.empty() && storedCompletion > incomingCompletion);
    const Value& source = fromStored ? storedMap : incomingMap;
    for (const char* key : kCompletionFields) {
      const auto it = source.find(key);
      // A field the source lacks becomes null, or the other record's value would remain from the
      // key-by-key merge.
      merged[key] = it == source.end() ? Value() : *it;
    }
    // Overrides the duration just copied: 5000 stored and 4200 incoming give 5000, even when the
    // incoming completion is the source.
    merged["workingDurationMillis"] =
        std::max(stored.workingDurationMillis, incoming.workingDurationMillis);
    // Unlike the group above, these are not set to null when the source lacks them; the merged
    // value stays as it was.
    for (const char* key : kPreciseCompletionFields) {
      if (const auto it = source.find(key); it != source.end()) merged[key] = *it;
    }
  }
  return merged;
}

QCoro::Task<void> RivuGatewayImpl::upsertUsageRecord(RivuUsageRecord record) {
  if (record.id.empty() || record.threadId.empty() || record.turnId.empty()) {
    throw Error("invalid_argument", std::string(kRecordIdentityMessage));
  }
  // The owner is resolved before the transaction starts, so the record stays with this account
  // even if the user changes meanwhile.
  const DocumentReference document = usageRecordsCollection().document(record.id);
  std::shared_ptr<DocumentStore> documents = m_documents;
  // Copies its captures into each call, so the body can be run more than once.
  TransactionBody body = [document, record](std::shared_ptr<Transaction> transaction) {
    return upsertRecordIn(std::move(transaction), document, record);
  };
  co_await documents->runTransaction(std::move(body));
}

QCoro::Task<void> RivuGatewayImpl::upsertUsageRateLimitSnapshot(
    RivuUsageRateLimitSnapshot snapshot) {
  // The date is required because usageRateLimitSnapshots() leaves out snapshots that have none.
  if (snapshot.id.empty() || snapshot.calendarDate.empty()) {
    throw Error("invalid_argument", std::string(kSnapshotDateMessage));
  }
  const DocumentReference document = usageRateLimitsCollection().document(snapshot.id);
  std::shared_ptr<DocumentStore> documents = m_documents;
  TransactionBody body = [document, snapshot](std::shared_ptr<Transaction> transaction) {
    return upsertSnapshotIn(std::move(transaction), document, snapshot);
  };
  co_await documents->runTransaction(std::move(body));
}

Stream<std::vector<RivuUsageRateLimitSnapshot>> RivuGatewayImpl::observeUsageRateLimitSnapshots() {
  // Capturing this is sound only because workspaceStream() calls the builder before it returns; an
  // override of that behaviour must not defer it.
  return workspaceStream([this] { return usageRateLimitSnapshots(); });
}

Stream<std::vector<RivuUsageRateLimitSnapshot>> RivuGatewayImpl::usageRateLimitSnapshots() {
  using Snapshots = std::vector<RivuUsageRateLimitSnapshot>;
  std::optional<Query> query;
  // Signed out, resolving the collection throws. The code and message are kept, the operation
  // becomes the feed's name and the original exception goes along as the cause.
  try {
    // Descending with a limit of 1 fetches just the latest observation, so an emitted list has one
    // entry or none.
    query = Query(usageRateLimitsCollection())
                .orderBy("observedAtIso8601", Direction::Descending)
                .limit(1);
  } catch (const RivuFoundationException& e) {
    return failedStream<Snapshots>(std::make_exception_ptr(RivuFoundationException(
        e.code(), std::string(kRateLimitsFeed), e.message(), std::current_exception())));
  }
  internal::StreamRelayHandlers<QuerySnapshot, Snapshots> handlers;
  // The handlers hold the store, telemetry and query by value and not the gateway, so the stream
  // does not depend on its lifetime.
  handlers.open = [store = m_documents, telemetry = m_services.telemetry, query = *query] {
    return RivuMeasuredFirestoreQuery::measuredSnapshots(
        store, telemetry, query, std::string(kRateLimitsFeed), std::string(kRateLimitsPattern));
  };
  handlers.data = [](const QuerySnapshot& snapshot, StreamController<Snapshots>& controller) {
    Snapshots snapshots;
    // One unreadable document fails the whole batch: an error is emitted in place of a partial
    // list, and the handler leaves the controller open.
    try {
      for (const DocumentSnapshot& document : snapshot.documents()) {
        RivuUsageRateLimitSnapshot decoded =
            RivuUsageRateLimitSnapshot::fromMap(toValue(document.data()));
        if (!decoded.calendarDate.empty()) snapshots.push_back(std::move(decoded));
      }
    } catch (...) {
      controller.addError(std::make_exception_ptr(RivuFoundationException(
          "data-loss", std::string(kRateLimitsFeed),
          "A stored usage availability snapshot could not be read.", std::current_exception())));
      return;
    }
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const RivuUsageRateLimitSnapshot& a, const RivuUsageRateLimitSnapshot& b) {
                       return a.observedAtIso8601 < b.observedAtIso8601;
                     });
    controller.add(std::move(snapshots));
  };
  return internal::relayStream(std::move(handlers));
}

QCoro::Task<RivuNotificationRegistrationStatus> RivuGatewayImpl::registerNotifications(
    bool /*requestPermission*/) {
  RivuNotificationRegistrationStatus unsupported{RivuNotificationRegistrationState::unsupported};
  co_return unsupported;
}

QCoro::Task<RivuNotificationRegistrationStatus> RivuGatewayImpl::disableNotifications() {
  RivuNotificationRegistrationStatus unsupported{RivuNotificationRegistrationState::unsupported};
  co_return unsupported;
}

// An empty result means no preference store or no stored choice, which callers must tell apart
// from a stored false.
QCoro::Task<std::optional<bool>> RivuGatewayImpl::readNotificationPreference() {
  std::shared_ptr<PreferencesStore> preferences = m_services.preferences;
  if (!preferences) co_return std::nullopt;
  if (!preferences->isLoaded()) co_await preferences->load();
  co_return preferences->getBool(kNotificationPreferenceKey);
}

Stream<RivuNotificationRoute> RivuGatewayImpl::observeNotificationRoutes() {
  // Broadcast and already done: a listener is told at once that nothing will come.
  StreamController<RivuNotificationRoute> routes(StreamKind::Broadcast);
  routes.close();
  return routes.stream();
}

Stream<RivuNotificationRegistrationStatus>
RivuGatewayImpl::observeNotificationRegistrationStatus() {
  return m_statuses.stream();
}

// Nothing to revoke here; an override runs while the account is still signed in, because signOut()
// awaits this first.
QCoro::Task<void> RivuGatewayImpl::revokeNotificationDeviceForSignOut() {
  co_return;
}

QCoro::Task<void> RivuGatewayImpl::signOut() {
  // Copied into the coroutine so that the steps after the first wait do not reach through the
  // gateway, which may be gone by then.
  std::shared_ptr<AuthGateway> auth = m_services.auth;
  std::shared_ptr<DebugLog> log = m_services.log;
  // A failed cleanup is logged and does not keep the user signed in; a failure of the auth
  // sign-out itself reaches the caller.
  try {
    co_await revokeNotificationDeviceForSignOut();
  } catch (...) {
    if (log)
      log->failure("Trevix Rivu notification sign-out cleanup failed", std::current_exception());
  }
  co_await auth->signOut();
}

void RivuGatewayImpl::stopNotificationTokenRefresh() {
  // Raised before the cancel, so work that noted the earlier number can tell it has been
  // superseded.
  ++m_tokenRefreshGeneration;
  m_tokenRefresh.cancel();
}

void RivuGatewayImpl::dispose() {
  if (m_disposed) return;
  // Set before anything is stopped, so a repeated or nested call returns at once.
  m_disposed = true;
  stopNotificationTokenRefresh();
  m_statuses.close();
}

}  // namespace trevix
