/*
 * Carries live preview operations to the document store and the callable functions, and turns what
 * comes back into typed results. Each public operation needs a signed-in account before its work
 * starts. Reads query that account's collection and decode documents through requestDocument; the
 * two streams also drop cached snapshots. Calls go through callPreview, which yields a map that
 * the operation then checks by its own rule. The work runs inside protect or protectStream, where
 * exceptionFor gives failures the operation's label. Work lambdas capture copies and shared
 * pointers instead of the gateway, the clock being the one raw pointer.
 */
#include "gateway/preview/rivu_live_preview_gateway_impl.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/callable_functions.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "backend/contract/callable.h"
#include "backend/contract/live_preview_callables.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_document.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/core/translated_failures_p.h"
#include "gateway/preview/preview_documents_p.h"

#include <QtCore/QUrl>

#include <array>
#include <cmath>
#include <optional>
#include <utility>

namespace trevix {

namespace {

using Paths = RivuFoundationPaths;

// Both patterns are passed to the measured reads with their braces unfilled, beside a short label.
// The paths really read come from requestsOf, so a change of the collection has to be made in both
// places.
constexpr std::string_view kRequestsPattern = "accounts/{accountId}/livePreviewRequests";
constexpr std::string_view kRequestPattern = "accounts/{accountId}/livePreviewRequests/{requestId}";
// Compared for equality with the path of the address in createAccess, so a trailing slash or a
// longer path is refused. kLinkPath is used the same way in createLink.
constexpr std::string_view kBootstrapPath = "/.trevix/live-preview/bootstrap";
constexpr std::string_view kLinkPath = "/openLivePreview";
// Shown only when the backend reports not-found or unimplemented without a message of its own; a
// message from the backend wins.
constexpr std::string_view kDeploymentMessage =
    "The deployed Trevix Rivu service does not support this action yet. It is behind the app and "
    "needs to finish deploying.";
// requestDocument fills the text twins of these keys, such as requestedAtIso8601, in the decoded
// copy only. The queries below order by the stored requestedAtIso8601 and gain nothing from a twin
// added after the read.
constexpr std::array<std::string_view, 3> kRequestTimestampKeys = {"requestedAt", "updatedAt",
                                                                   "expiresAt"};

// Throws the family's own exception type, which exceptionFor hands through untouched. The label
// given here is therefore the one the caller sees, even when an enclosing protect carries another.
[[noreturn]] void invalidResponse(const std::string& operation) {
  throw RivuFoundationException("data-loss", operation,
                                std::string(RivuLivePreviewGatewayImpl::kInvalidResponse));
}

// Requests live below the account, so a reader that starts here cannot reach another account's
// requests by a request id alone.
CollectionReference requestsOf(const std::string& accountId) {
  return Paths::account(accountId).collection("livePreviewRequests");
}

// Builds the list operand of an In filter; the views are copied into owned strings, so the result
// does not depend on the arguments' storage.
BackendValue texts(std::initializer_list<std::string_view> values) {
  std::vector<BackendValue> list;
  for (const std::string_view value : values) list.emplace_back(std::string(value));
  return BackendValue(std::move(list));
}

// Runs `action` inside the failure boundary of `operation`.
template <typename Action>
auto protect(std::string operation, Action action) {
  // The name moves into the translator because the failure may arrive long after the caller's own
  // string is gone.
  return internal::translatedTask(
      std::move(action), [operation = std::move(operation)](const std::exception_ptr& error) {
        return RivuLivePreviewGatewayImpl::exceptionFor(error, operation);
      });
}

// The counterpart of protect for errors that arrive through a stream, including the decoding
// errors which the data handlers add themselves.
template <typename T>
Stream<T> protectStream(Stream<T> source, std::string operation) {
  return internal::translatedStream<T>(
      std::move(source), [operation = std::move(operation)](const std::exception_ptr& error) {
        return RivuLivePreviewGatewayImpl::exceptionFor(error, operation);
      });
}

// A contract callable of this family: its answer, which must be a map, is read by the caller's
// own rule.
template <contract::Callable C>
QCoro::Task<Value> callPreview(std::shared_ptr<CallableFunctions> functions,
                               typename C::Request request) {
  // The optional lets the answer outlive the try block, so that only the call itself is covered by
  // the catch below.
  std::optional<typename C::Answer> answer;
  try {
    answer = co_await callCallable<C>(std::move(functions), std::move(request));
  } catch (const FieldReadError&) {
    // An answer whose fields cannot be read is reported under the callable's name, not the
    // operation's, since this function is not told the operation. Other exceptions pass on to the
    // caller's protect.
    invalidResponse(std::string(C::kName));
  }
  co_return std::move(answer->map);
}

// What every host call starts with. A launch without a proof fails here, before any call.
contract::HostLaunch hostLaunchOf(const RivuHostLaunchIdentity& identity) {
  // The session id is checked under the name hostSessionId, the one the feed's filter uses,
  // although the contract's field is called sessionId.
  return contract::HostLaunch{.hostId = Paths::identifier(identity.hostId(), "hostId"),
                              .sessionId = Paths::identifier(identity.sessionId(), "hostSessionId"),
                              .hostProof = identity.hostProof()};
}

// The same launch as the head of a contract request, with the request it works on.
contract::LivePreviewHostCall hostCall(const RivuHostLaunchIdentity& identity,
                                       const std::string& requestId) {
  return contract::LivePreviewHostCall{.launch = hostLaunchOf(identity),
                                       .requestId = Paths::identifier(requestId, "requestId")};
}

// Takes the whole answer, not the request inside it: requestFrom looks up the "request" member
// itself. Passing the inner map would make a good answer look invalid.
RivuLivePreviewRequest requestOrInvalid(const Value& answer, const std::string& operation) {
  std::optional<RivuLivePreviewRequest> request = RivuLivePreviewGatewayImpl::requestFrom(answer);
  if (!request) invalidResponse(operation);
  return std::move(*request);
}

// A call answered with a request as stored; anything else fails as this family's invalid
// response.
template <contract::Callable C>
QCoro::Task<RivuLivePreviewRequest> hostReport(std::shared_ptr<CallableFunctions> functions,
                                               std::string operation, typename C::Request request) {
  // The captures of a lambda coroutine live in the lambda object and not in the coroutine's frame,
  // so the lambda has to outlive its task. It is moved into protect for that reason; calling it
  // here as a temporary would leave the captures dangling after the first suspension. The work
  // lambdas of the other operations follow the same rule.
  auto work = [functions, operation, request]() -> QCoro::Task<RivuLivePreviewRequest> {
    QCoro::Task<Value> calling = callPreview<C>(functions, request);
    co_return requestOrInvalid(co_await std::move(calling), operation);
  };
  QCoro::Task<RivuLivePreviewRequest> protectedWork = protect(operation, std::move(work));
  co_return co_await std::move(protectedWork);
}

// Returns a pointer into the map, good only as long as the map lives unchanged. Null means that
// the key is missing; a key stored with a null value still gives a pointer, which is why callers
// test the type as well.
const Value* member(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// A missing key, a value of another type and an empty text all come back as empty, so callers need
// a single empty() test for a required text. Nothing is trimmed: a text of one space counts as
// present.
std::string textIn(const Value& map, std::string_view key) {
  const Value* value = member(map, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Unlike textIn, this keeps an empty text apart from a missing one: "" stays "", while a number or
// an absent key gives nothing.
std::optional<std::string> optionalTextIn(const Value& map, std::string_view key) {
  const Value* value = member(map, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Strict mode makes a malformed address invalid. The tolerant default would repair it, for
// instance by encoding a stray space, and the checks would then judge an address that differs from
// the text handed on.
QUrl parsedUrl(const std::string& text) {
  return QUrl(QString::fromStdString(text), QUrl::StrictMode);
}

// Keeps the snapshot's order, on which findReadyRequest relies to meet the newest request first. A
// document that fromMap rejects by throwing fails the whole list; no partial list is returned.
std::vector<RivuLivePreviewRequest> decodeRequests(const QuerySnapshot& snapshot) {
  std::vector<RivuLivePreviewRequest> requests;
  requests.reserve(snapshot.size());
  for (const DocumentSnapshot& document : snapshot.documents()) {
    requests.push_back(RivuLivePreviewRequest::fromMap(
        RivuLivePreviewGatewayImpl::requestDocument(document.id(), document.data())));
  }
  return requests;
}

}  // namespace

// Does not fail over missing or mistyped members. A choice without a host id comes out with an
// empty hostId, and request() then drops it.
RivuLivePreviewHostChoice RivuLivePreviewHostChoice::fromMap(const Value& map) {
  return RivuLivePreviewHostChoice{
      .hostId = textIn(map, "hostId"),
      .displayName = optionalTextIn(map, "displayName"),
      .platform = optionalTextIn(map, "platform"),
      .lastSeenAtIso8601 = optionalTextIn(map, "lastSeenAtIso8601"),
  };
}

Value RivuPreviewBrowserVerification::toMap() const {
  // Integer division truncates towards zero, so negative times need the extra step: -1500 µs gives
  // -((1500 + 999) / 1000) = -2, where plain division would give -1. A positive 1500 µs gives 1,
  // and -2000 µs gives exactly -2.
  const std::int64_t us = expireTime.microsecondsSinceEpoch();
  // Rounded down, also before the epoch.
  const std::int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
  return Value{{"token", token}, {"expireTimeMillis", ms}};
}

std::shared_ptr<RivuLivePreviewGatewayImpl> RivuLivePreviewGatewayImpl::create(
    std::shared_ptr<Backend> backend, Clock& clock, std::shared_ptr<RivuReadTelemetry> telemetry,
    RivuLivePreviewSettings settings) {
  return std::make_shared<RivuLivePreviewGatewayImpl>(std::move(backend), clock,
                                                      std::move(telemetry), std::move(settings));
}

// The clock comes in by reference and serves both feed tables and the expiry test in
// findReadyRequest, so it has to outlive the gateway and its reads in flight.
RivuLivePreviewGatewayImpl::RivuLivePreviewGatewayImpl(std::shared_ptr<Backend> backend,
                                                       Clock& clock,
                                                       std::shared_ptr<RivuReadTelemetry> telemetry,
                                                       RivuLivePreviewSettings settings)
    : m_backend(std::move(backend)),
      m_clock(clock),
      m_telemetry(std::move(telemetry)),
      m_settings(std::move(settings)),
      m_feeds(clock),
      m_requests(clock) {}

RivuLivePreviewGatewayImpl::~RivuLivePreviewGatewayImpl() = default;

// Sorts a failure into one of three outcomes: the family's own exception stays as it is, a backend
// error keeps its code, and anything else becomes "unknown". The two new exceptions carry the
// original error along.
std::exception_ptr RivuLivePreviewGatewayImpl::exceptionFor(const std::exception_ptr& error,
                                                            std::string operation) {
  try {
    // A null pointer must not be rethrown; it skips the handlers and ends in the "unknown"
    // exception at the bottom.
    if (error) std::rethrow_exception(error);
  } catch (const RivuFoundationException&) {
    // Returning the same pointer keeps the code and label of the place that threw. Wrapping it
    // again would turn a data-loss from invalidResponse into something less exact.
    return error;
  } catch (const BackendError& e) {
    // Trimmed first, so that a message of blanks also gets a replacement. With an empty message,
    // code "unimplemented" gives the deployment text and "permission-denied" the general one.
    std::string message = text::trim(e.message());
    if (message.empty()) {
      message = e.code() == "not-found" || e.code() == "unimplemented"
                    ? std::string(kDeploymentMessage)
                    : std::string("The live Preview operation failed.");
    }
    return std::make_exception_ptr(
        RivuFoundationException(e.code(), std::move(operation), std::move(message), error));
  } catch (...) {
  }
  // Reached by exceptions of other types, whose handler above is left empty on purpose of falling
  // through, and by a null error.
  return std::make_exception_ptr(RivuFoundationException(
      "unknown", std::move(operation), "The live Preview operation failed unexpectedly.", error));
}

// Shared by the lists and the single-request stream, so both decode a document alike.
Value RivuLivePreviewGatewayImpl::requestDocument(const std::string& id, const DocumentData& data) {
  Value map = preview_documents::withTimestampTwins(data, kRequestTimestampKeys);
  // Set last, so the document's own id replaces an "id" field that the stored data may hold.
  map["id"] = id;
  return map;
}

// Gives nothing for an answer without a usable request and leaves it to the caller to decide
// whether that is a failure. Only Error from fromMap is absorbed; other exceptions travel on to
// protect.
std::optional<RivuLivePreviewRequest> RivuLivePreviewGatewayImpl::requestFrom(const Value& answer) {
  const Value* map = member(answer, "request");
  if (!map || !map->is_object()) return std::nullopt;
  std::optional<RivuLivePreviewRequest> request;
  try {
    request = RivuLivePreviewRequest::fromMap(*map);
  } catch (const Error&) {
    return std::nullopt;
  }
  // These five fields are required of a request in a callable's answer. Documents read from the
  // store do not pass through here, so code that uses a request from a stream or a query cannot
  // count on them being filled.
  if (request->id.empty() || request->organizationId.empty() || request->projectId.empty() ||
      request->hostId.empty() || request->expiresAtIso8601.empty()) {
    return std::nullopt;
  }
  return request;
}

// Gives the trimmed user id, or throws when nobody is signed in or the id is blank. Several
// operations call it for the throw alone and drop the result, which stops them before a call goes
// out. The observe methods are not coroutines, so there the exception leaves the method directly
// and does not arrive through the stream.
std::string RivuLivePreviewGatewayImpl::currentAccountId() const {
  const std::optional<AuthUser> user = m_backend->authentication().currentUser();
  std::string uid = user ? text::trim(user->uid) : std::string();
  if (uid.empty()) {
    throw RivuFoundationException("unauthenticated", "live-preview",
                                  "Sign in to use live Preview.");
  }
  return uid;
}

// ---- reads and streams ----

Stream<std::vector<RivuLivePreviewRequest>> RivuLivePreviewGatewayImpl::observeRequests(
    std::string hostId, std::string hostSessionId) {
  const std::string operation = "observe-live-previews";
  const std::string accountId = currentAccountId();
  // Both ids are trimmed before they choose the branch and enter the feed key, so " h1 " and "h1"
  // lead to the same feed, and a host id of blanks means the user's own feed.
  hostId = text::trim(hostId);
  hostSessionId = text::trim(hostSessionId);
  // Without a session the ready branch of the host's query could not be tied to one launch.
  if (!hostId.empty() && hostSessionId.empty()) {
    throw RivuFoundationException("invalid-argument", operation,
                                  "A host Preview feed requires its current session.");
  }
  // The user's feed is cut to the newest kFeedLimit requests; the host's has no limit, since a
  // request left out would never be claimed. In the host's filter the outer list means "or" and
  // the inner lists mean "and": for session s2, a request in state claimed is delivered whatever
  // its session, but a ready one of session s1 is not.
  Query query(requestsOf(accountId));
  if (hostId.empty()) {
    query = query.orderBy("requestedAtIso8601", Direction::Descending)
                .limit(static_cast<int>(kFeedLimit));
  } else {
    // Every request waiting for the host, and the ready ones of this launch only.
    query = query
                .where("hostId", FilterOperator::Equal,
                       BackendValue(Paths::identifier(hostId, "hostId")))
                .whereAnyOf(
                    {{FieldFilter{FieldPath::fromDotted("state"), FilterOperator::In,
                                  texts({"pending", "claimed", "starting", "stopping"})}},
                     {FieldFilter{FieldPath::fromDotted("hostSessionId"), FilterOperator::Equal,
                                  BackendValue(Paths::identifier(hostSessionId, "hostSessionId"))},
                      FieldFilter{FieldPath::fromDotted("state"), FilterOperator::Equal,
                                  BackendValue(std::string("ready"))}}});
  }
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  // The source holds all it needs to open the query, so it can run after this method has returned
  // and does not touch the gateway.
  auto source = [store, telemetry, query, operation] {
    internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuLivePreviewRequest>> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(
          store, telemetry, query, "live-preview-active", std::string(kRequestsPattern), true);
    };
    handlers.data = [](const QuerySnapshot& snapshot,
                       StreamController<std::vector<RivuLivePreviewRequest>>& out) {
      // Only server-confirmed states: a cached snapshot may show a request that already ended.
      if (snapshot.metadata().fromCache) return;
      // A decoding failure is put on the stream as an error, where protectStream can label it, and
      // does not escape into the code that delivers the snapshot.
      try {
        out.add(decodeRequests(snapshot));
      } catch (...) {
        out.addError(std::current_exception());
      }
    };
    // The protection goes around the relay and not just around the opening, so errors added by the
    // data handler are translated too.
    return protectStream(internal::relayStream(std::move(handlers)), operation);
  };
  // The key holds everything the query varies by: account a1 with host h1 and session s1 gives
  // "a1/h1/s1", and the user's own feed gives "a1//". Were the session left out, two launches with
  // different queries would meet under one key.
  return m_feeds.observe(accountId + "/" + hostId + "/" + hostSessionId, std::move(source),
                         Duration::zero(), true);
}

Stream<std::optional<RivuLivePreviewRequest>> RivuLivePreviewGatewayImpl::observeRequest(
    std::string requestId) {
  const std::string operation = "observe-live-preview";
  const std::string accountId = currentAccountId();
  // The reference is built before the source, so its path can serve as the feed key below.
  const DocumentReference document =
      requestsOf(accountId).document(Paths::identifier(requestId, "requestId"));
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  auto source = [store, telemetry, document, operation] {
    internal::StreamRelayHandlers<DocumentSnapshot, std::optional<RivuLivePreviewRequest>> handlers;
    handlers.open = [store, telemetry, document] {
      return RivuMeasuredFirestoreDocument::measuredSnapshots(
          store, telemetry, document, "live-preview-request", std::string(kRequestPattern), true);
    };
    handlers.data = [](const DocumentSnapshot& snapshot,
                       StreamController<std::optional<RivuLivePreviewRequest>>& out) {
      // This test has to come before the one for existence: a document merely absent from the
      // local cache would otherwise be reported as a request that is gone.
      if (snapshot.metadata().fromCache) return;
      // A missing document is a normal value, not an error; watchers receive an empty optional and
      // the stream goes on.
      if (!snapshot.exists()) {
        out.add(std::nullopt);
        return;
      }
      try {
        out.add(RivuLivePreviewRequest::fromMap(requestDocument(snapshot.id(), snapshot.data())));
      } catch (...) {
        out.addError(std::current_exception());
      }
    };
    return protectStream(internal::relayStream(std::move(handlers)), operation);
  };
  // The path contains the account id as well as the request id, so the same request id under two
  // accounts gives two keys.
  return m_requests.observe(document.path(), std::move(source), Duration::zero(), true);
}

// Looks for a running preview of the surface that can be used again, and gives nothing when there
// is none. The store filters by state and ids, while expiry is judged here after the read.
QCoro::Task<std::optional<RivuLivePreviewRequest>> RivuLivePreviewGatewayImpl::findReadyRequest(
    std::optional<std::string> hostId, std::string organizationId, std::string projectId,
    std::string surfaceId) {
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  // A plain pointer, unlike the shared ones beside it: the clock must still exist when the read
  // completes.
  Clock* clock = &m_clock;
  const std::string accountId = currentAccountId();
  auto work = [store, telemetry, clock, accountId, hostId, organizationId, projectId,
               surfaceId]() -> QCoro::Task<std::optional<RivuLivePreviewRequest>> {
    // The query is built inside the work, so an id refused by Paths::identifier fails under the
    // operation's label.
    Query query = Query(requestsOf(accountId))
                      .where("organizationId", FilterOperator::Equal,
                             BackendValue(Paths::identifier(organizationId, "organizationId")))
                      .where("projectId", FilterOperator::Equal,
                             BackendValue(Paths::identifier(projectId, "projectId")))
                      .where("surfaceId", FilterOperator::Equal,
                             BackendValue(Paths::identifier(surfaceId, "surfaceId")))
                      .where("state", FilterOperator::Equal, BackendValue(std::string("ready")));
    // A blank host id counts as none and widens the search to the account's other hosts.
    if (hostId && !text::trim(*hostId).empty()) {
      query = query.where("hostId", FilterOperator::Equal,
                          BackendValue(Paths::identifier(*hostId, "hostId")));
    }
    // Newest first, because the loop below takes the first match. Only the newest kReuseLimit
    // ready requests are looked at; if none of them is usable, an older one is not found.
    query = query.orderBy("requestedAtIso8601", Direction::Descending)
                .limit(static_cast<int>(kReuseLimit));
    QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
        store, telemetry, std::move(query), "live-preview-reuse", std::string(kRequestsPattern));
    const QuerySnapshot snapshot = co_await std::move(reading);
    // Read after the query has completed, so a request that ran out while the answer was under way
    // is not handed back.
    const Instant now = clock->now();
    for (RivuLivePreviewRequest& request : decodeRequests(snapshot)) {
      const std::optional<Instant> expiresAt = parseIso8601(request.expiresAtIso8601);
      // A request kept alive is usable whatever its expiry says. Otherwise the time must be
      // readable and strictly later than now: at 12:00:00, an expiry of 12:00:00 is refused and
      // one of 12:00:01 accepted.
      if (request.keepAlive == true || (expiresAt && *expiresAt > now)) {
        co_return std::move(request);
      }
    }
    co_return std::nullopt;
  };
  QCoro::Task<std::optional<RivuLivePreviewRequest>> reading =
      protect("find-ready-preview", std::move(work));
  co_return co_await std::move(reading);
}

// Reads a project's unfinished requests one page at a time, in order of document id and not of
// time. To continue, the caller passes the id of the last request it received.
QCoro::Task<std::vector<RivuLivePreviewRequest>> RivuLivePreviewGatewayImpl::readProjectRequestPage(
    std::string organizationId, std::string projectId, std::optional<std::string> afterRequestId) {
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  const std::string accountId = currentAccountId();
  auto work = [store, telemetry, accountId, organizationId, projectId,
               afterRequestId]() -> QCoro::Task<std::vector<RivuLivePreviewRequest>> {
    Query query = Query(requestsOf(accountId))
                      .where("organizationId", FilterOperator::Equal,
                             BackendValue(Paths::identifier(organizationId, "organizationId")))
                      .where("projectId", FilterOperator::Equal,
                             BackendValue(Paths::identifier(projectId, "projectId")))
                      .where("state", FilterOperator::In,
                             texts({"pending", "claimed", "starting", "stopping", "ready"}))
                      .orderBy(FieldPath::documentId());
    // The cursor is exclusive: after a page ending in r7, the next starts with the first id beyond
    // r7. Being an id and not an offset, it does not shift when requests of earlier pages are
    // stopped and leave the filter in between.
    if (afterRequestId) {
      query = query.startAfter({BackendValue(Paths::identifier(*afterRequestId, "requestId"))});
    }
    // A page with fewer than kProjectPageSize entries was the last. A full page proves nothing,
    // and the one after it may be empty.
    query = query.limit(static_cast<int>(kProjectPageSize));
    QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
        store, telemetry, std::move(query), "live-preview-stop-page",
        std::string(kRequestsPattern));
    const QuerySnapshot snapshot = co_await std::move(reading);
    co_return decodeRequests(snapshot);
  };
  QCoro::Task<std::vector<RivuLivePreviewRequest>> reading =
      protect("read-project-previews", std::move(work));
  co_return co_await std::move(reading);
}

// ---- the user's calls ----

QCoro::Task<RivuLivePreviewRequestResult> RivuLivePreviewGatewayImpl::request(
    RivuLivePreviewAsk ask) {
  const std::string operation = "request-live-preview";
  // Called only for its exception; the account id is not part of the request.
  currentAccountId();
  contract::RequestLivePreview::Request asked{
      .organizationId = Paths::identifier(ask.organizationId, "organizationId"),
      .projectId = Paths::identifier(ask.projectId, "projectId")};
  // Blank optional ids stay unset and are not sent as empty text, so an empty field in the
  // caller's form means "no preference".
  if (ask.surfaceId && !text::trim(*ask.surfaceId).empty()) {
    asked.surfaceId = Paths::identifier(*ask.surfaceId, "surfaceId");
  }
  if (ask.hostId && !text::trim(*ask.hostId).empty()) {
    asked.hostId = Paths::identifier(*ask.hostId, "hostId");
  }
  // The key comes from the caller and none is made here, so a caller repeating an ask has to bring
  // the same key again.
  asked.idempotencyKey = Paths::identifier(ask.idempotencyKey, "idempotencyKey");
  asked.keepAlive = ask.keepAlive;
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  auto work = [functions, asked, operation]() -> QCoro::Task<RivuLivePreviewRequestResult> {
    QCoro::Task<Value> calling = callPreview<contract::RequestLivePreview>(functions, asked);
    const Value answer = co_await std::move(calling);
    RivuLivePreviewRequestResult result;
    const Value* selection = member(answer, "selectionRequired");
    // Only a real boolean true asks for a choice; a missing member or a text "true" counts as
    // false, and the answer must then hold a request.
    result.selectionRequired = selection && selection->is_boolean() && selection->get<bool>();
    if (const Value* hosts = member(answer, "eligibleHosts"); hosts && hosts->is_array()) {
      for (const Value& entry : *hosts) {
        // Entries that are no maps, or that name no host, are passed over, since the user could
        // not ask again with them. They do not count towards the two hosts required below.
        if (!entry.is_object()) continue;
        RivuLivePreviewHostChoice choice = RivuLivePreviewHostChoice::fromMap(entry);
        if (!choice.hostId.empty()) result.eligibleHosts.push_back(std::move(choice));
      }
    }
    // A request that is present but incomplete fails the whole answer. An absent or null one
    // leaves the result empty for the final test to judge.
    if (const Value* request = member(answer, "request"); request && request->is_object()) {
      result.request = requestFrom(answer);
      if (!result.request) invalidResponse(operation);
    }
    // The two outcomes exclude each other. A choice needs at least two usable hosts and no
    // request: if two entries arrive and one lacks its hostId, one remains and the answer is
    // invalid. Without a choice, there must be a request.
    const bool valid = result.selectionRequired
                           ? !result.request && result.eligibleHosts.size() >= 2
                           : result.request.has_value();
    if (!valid) invalidResponse(operation);
    co_return result;
  };
  QCoro::Task<RivuLivePreviewRequestResult> calling = protect(operation, std::move(work));
  co_return co_await std::move(calling);
}

// Returns the link only if it has the expected shape: https, a host that passes liesBelow for the
// functions domain, the exact link path and a fragment. A query is tolerated here, while
// createAccess refuses one.
QCoro::Task<std::string> RivuLivePreviewGatewayImpl::createLink(std::string requestId) {
  const std::string operation = "create-live-preview-link";
  currentAccountId();
  const contract::CreateLivePreviewLink::Request asked{
      .requestId = Paths::identifier(requestId, "requestId")};
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  // Copied out of the settings so that the work does not reach back into the gateway after a
  // suspension.
  const std::string domain = m_settings.functionsHostDomain;
  auto work = [functions, asked, operation, domain]() -> QCoro::Task<std::string> {
    QCoro::Task<Value> calling = callPreview<contract::CreateLivePreviewLink>(functions, asked);
    const Value answer = co_await std::move(calling);
    const Value* link = member(answer, "url");
    if (!link || !link->is_string()) invalidResponse(operation);
    const std::string text = link->get<std::string>();
    const QUrl url = parsedUrl(text);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") ||
        !RivuLivePreviewOrigin::liesBelow(url.host().toStdString(), domain) ||
        url.path() != QLatin1String(kLinkPath.data(), kLinkPath.size()) ||
        url.fragment().isEmpty()) {
      invalidResponse(operation);
    }
    // The text goes back as received, not as QUrl would write it, so no normalisation changes the
    // link.
    co_return text;
  };
  QCoro::Task<std::string> calling = protect(operation, std::move(work));
  co_return co_await std::move(calling);
}

// Yields an access only when the answer belongs to the request asked for and its address has the
// bootstrap shape, so callers may use the four fields without testing them again.
QCoro::Task<RivuLivePreviewAccess> RivuLivePreviewGatewayImpl::createAccess(std::string requestId) {
  const std::string operation = "create-live-preview-access";
  currentAccountId();
  const contract::CreateLivePreviewAccess::Request asked{
      .requestId = Paths::identifier(requestId, "requestId")};
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  const std::string domain = m_settings.quickTunnelDomain;
  auto work = [functions, operation, domain, asked]() -> QCoro::Task<RivuLivePreviewAccess> {
    QCoro::Task<Value> calling = callPreview<contract::CreateLivePreviewAccess>(functions, asked);
    const Value answer = co_await std::move(calling);
    // Missing or mistyped members become empty texts here and are caught together by the test
    // below.
    RivuLivePreviewAccess access{.requestId = textIn(answer, "requestId"),
                                 .capability = textIn(answer, "capability"),
                                 .bootstrapUrl = textIn(answer, "bootstrapUrl"),
                                 .expiresAtIso8601 = textIn(answer, "expiresAtIso8601")};
    const QUrl url = parsedUrl(access.bootstrapUrl);
    // The id is compared with the one sent: an answer for r2 to a question about r1 is invalid,
    // however complete. The address needs a fragment and must have no query.
    if (access.requestId != asked.requestId || access.capability.empty() ||
        access.expiresAtIso8601.empty() ||
        !RivuLivePreviewOrigin::accepts(access.bootstrapUrl, domain) ||
        url.path() != QLatin1String(kBootstrapPath.data(), kBootstrapPath.size()) ||
        url.hasQuery() || url.fragment().isEmpty()) {
      invalidResponse(operation);
    }
    co_return access;
  };
  QCoro::Task<RivuLivePreviewAccess> calling = protect(operation, std::move(work));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuLivePreviewRequest> RivuLivePreviewGatewayImpl::stop(
    std::string requestId, std::optional<RivuHostLaunchIdentity> identity) {
  const std::string operation = "stop-live-preview";
  currentAccountId();
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  // The launch is filled in only for a host. Left unset, it marks the user's own stop, so the two
  // kinds share one callable.
  contract::StopLivePreview::Request asked;
  if (identity) asked.launch = hostLaunchOf(*identity);
  asked.requestId = Paths::identifier(requestId, "requestId");
  // hostReport also serves the user's stop, because both kinds are answered with the stopped
  // request.
  QCoro::Task<RivuLivePreviewRequest> calling =
      hostReport<contract::StopLivePreview>(std::move(functions), operation, std::move(asked));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuPreviewBrowserVerification> RivuLivePreviewGatewayImpl::verifyBrowser(
    std::string organizationId, std::string projectId, std::string surfaceId) {
  const std::string operation = "verify-preview-browser";
  currentAccountId();
  const contract::VerifyPreviewBrowser::Request asked{
      .organizationId = Paths::identifier(organizationId, "organizationId"),
      .projectId = Paths::identifier(projectId, "projectId"),
      .surfaceId = Paths::identifier(surfaceId, "surfaceId")};
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  auto work = [functions, asked, operation]() -> QCoro::Task<RivuPreviewBrowserVerification> {
    QCoro::Task<Value> calling = callPreview<contract::VerifyPreviewBrowser>(functions, asked);
    const Value answer = co_await std::move(calling);
    const std::string token = textIn(answer, "token");
    const Value* expiry = member(answer, "expireTimeMillis");
    // The expiry must be a number; a numeric text is refused and not converted.
    if (token.empty() || !expiry || !expiry->is_number()) invalidResponse(operation);
    std::int64_t millis = 0;
    if (expiry->is_number_integer()) {
      millis = expiry->get<std::int64_t>();
    } else {
      // Rounded down, as in toMap: 1234.9 becomes 1234 and -0.5 becomes -1, so the token never
      // seems to last longer than the answer said.
      const double real = std::floor(expiry->get<double>());
      // Tested before the cast, because converting a double outside the integer's range is
      // undefined. isfinite is needed on its own, as a NaN passes the comparison. Below the limit
      // a double still holds whole numbers exactly, and the value times 1000, at most 9.0e18
      // microseconds, fits in 64 bits.
      if (!std::isfinite(real) || std::fabs(real) > 9.0e15) invalidResponse(operation);
      millis = static_cast<std::int64_t>(real);
    }
    co_return RivuPreviewBrowserVerification{
        .token = token, .expireTime = Instant::fromMillisecondsSinceEpoch(millis)};
  };
  QCoro::Task<RivuPreviewBrowserVerification> calling = protect(operation, std::move(work));
  co_return co_await std::move(calling);
}

// ---- the host's calls ----

QCoro::Task<RivuLivePreviewRequest> RivuLivePreviewGatewayImpl::claim(
    RivuHostLaunchIdentity identity, std::string requestId) {
  currentAccountId();
  // The contract request is complete before hostReport starts, so a launch without a proof fails
  // with no call under way.
  contract::ClaimLivePreviewRequest::Request request{.call = hostCall(identity, requestId)};
  QCoro::Task<RivuLivePreviewRequest> calling = hostReport<contract::ClaimLivePreviewRequest>(
      m_backend->services().functions, "claim-live-preview", std::move(request));
  co_return co_await std::move(calling);
}

// The one host report without a result: the answer must still be a map, but its content is not
// looked at.
QCoro::Task<void> RivuLivePreviewGatewayImpl::reportProgress(RivuHostLaunchIdentity identity,
                                                             std::string phase,
                                                             std::string requestId) {
  const std::string operation = "report-live-preview-progress";
  currentAccountId();
  // The phase is the preview feature's word, unchanged.
  const contract::ReportLivePreviewProgress::Request request{.call = hostCall(identity, requestId),
                                                             .phase = phase};
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  auto work = [functions, request]() -> QCoro::Task<void> {
    QCoro::Task<Value> calling =
        callPreview<contract::ReportLivePreviewProgress>(functions, request);
    // Awaited for its failures alone; without this, a refused report would look like a successful
    // one.
    co_await std::move(calling);
  };
  QCoro::Task<void> calling = protect(operation, std::move(work));
  co_await std::move(calling);
}

QCoro::Task<RivuLivePreviewRequest> RivuLivePreviewGatewayImpl::reportSurfaceDiscovered(
    RivuHostLaunchIdentity identity, std::string requestId, std::string surfaceId) {
  currentAccountId();
  // The same call head as in claim, with the surface added. The answer is the request as it stands
  // afterwards, which replaces the caller's older copy.
  contract::ReportLivePreviewSurfaceDiscovered::Request request{
      .call = hostCall(identity, requestId),
      .surfaceId = Paths::identifier(surfaceId, "surfaceId")};
  QCoro::Task<RivuLivePreviewRequest> calling =
      hostReport<contract::ReportLivePreviewSurfaceDiscovered>(
          m_backend->services().functions, "report-live-preview-surface-discovered",
          std::move(request));
  co_return co_await std::move(calling);
}

QCoro::Task<RivuLivePreviewRequest> RivuLivePreviewGatewayImpl::reportReady(
    RivuHostLaunchIdentity identity, RivuLivePreviewReady ready) {
  currentAccountId();
  // The request id comes from inside ready and not from a parameter of its own. Revision and
  // address are trimmed, so a line end picked up from a tool's output is not sent along.
  contract::ReportLivePreviewReady::Request request{
      .call = hostCall(identity, ready.requestId),
      .relaySessionId = Paths::identifier(ready.relaySessionId, "relaySessionId"),
      .sourceRevision = text::trim(ready.sourceRevision),
      .publicUrl = text::trim(ready.publicUrl)};
  QCoro::Task<RivuLivePreviewRequest> calling = hostReport<contract::ReportLivePreviewReady>(
      m_backend->services().functions, "report-live-preview-ready", std::move(request));
  co_return co_await std::move(calling);
}

// Code and message are neighbouring parameters of the same type, so swapping them compiles; the
// contract request below names its fields to keep them apart.
QCoro::Task<RivuLivePreviewRequest> RivuLivePreviewGatewayImpl::reportFailure(
    std::string failureCode, std::string failureMessage, RivuHostLaunchIdentity identity,
    std::string requestId) {
  currentAccountId();
  contract::ReportLivePreviewFailure::Request request{.call = hostCall(identity, requestId),
                                                      .failureCode = text::trim(failureCode),
                                                      .failureMessage = text::trim(failureMessage)};
  QCoro::Task<RivuLivePreviewRequest> calling = hostReport<contract::ReportLivePreviewFailure>(
      m_backend->services().functions, "report-live-preview-failure", std::move(request));
  co_return co_await std::move(calling);
}

// Answers true only if the capability was redeemed and for exactly this relay session. The session
// id is not sent; it is compared with the one in the answer.
QCoro::Task<bool> RivuLivePreviewGatewayImpl::redeemAccess(std::string capability,
                                                           RivuHostLaunchIdentity identity,
                                                           std::string relaySessionId) {
  const std::string operation = "redeem-live-preview-access";
  currentAccountId();
  const contract::RedeemLivePreviewAccess::Request asked{.launch = hostLaunchOf(identity),
                                                         .capability = text::trim(capability)};
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  auto work = [functions, asked, relaySessionId]() -> QCoro::Task<bool> {
    QCoro::Task<Value> calling = callPreview<contract::RedeemLivePreviewAccess>(functions, asked);
    const Value answer = co_await std::move(calling);
    // Missing or mistyped members give false and not an exception, while a failed call still
    // throws. If the answer says redeemed for session s2 and the caller asked about s1, the result
    // is false as well, so false does not mean that the capability is still unspent.
    const Value* redeemed = member(answer, "redeemed");
    const Value* relay = member(answer, "relaySessionId");
    co_return redeemed && redeemed->is_boolean() && redeemed->get<bool>() && relay &&
        relay->is_string() && relay->get<std::string>() == relaySessionId;
  };
  QCoro::Task<bool> calling = protect(operation, std::move(work));
  co_return co_await std::move(calling);
}

}  // namespace trevix
