// The foundation gateway's runs and ticket reads beyond the board: run reads, ticket resolution,
// run history, recent tickets, and the commands on a ticket's run.

#include "gateway/foundation/rivu_foundation_gateway_impl.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_measured_firestore_query.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/core/stream_relay_p.h"
#include "models/rivu_run_phase.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace trevix {

namespace {

using Callables = RivuFoundationCallables;
using Paths = RivuFoundationPaths;

// Bounds the runs returned, not the documents read: the history query asks for one more than the
// page holds, so a full page of 50 can read 51.
constexpr int kMaximumRunHistoryLimit = 50;
// Two is the smallest limit that can tell a unique match from an ambiguous one. With a limit of
// one, a duplicate number or key would pass unnoticed.
constexpr int kResolveLimit = 2;
constexpr int kRecentTicketLimit = 10;
// The patterns keep placeholders where the ids would be, so telemetry groups reads by the kind of
// path instead of by single document.
constexpr std::string_view kRunPattern = "organizations/{organizationId}/runs/{runId}";
constexpr std::string_view kRunsPattern = "organizations/{organizationId}/runs";
constexpr std::string_view kTicketsPattern =
    "organizations/{organizationId}/projects/{projectId}/tickets";
constexpr std::string_view kBoardCardsPattern =
    "organizations/{organizationId}/projects/{projectId}/boardCards";

// Because of [[noreturn]], the compiler knows that code after a failed check is not reached, as
// where the history cursor is dereferenced right after its null check.
[[noreturn]] void fail(std::string code, std::string operation, std::string message) {
  throw RivuFoundationException(std::move(code), std::move(operation), std::move(message));
}

// A missing document is a normal answer, std::nullopt, while one that cannot be decoded throws.
// The callers route that exception differently: observeRun puts it on the stream, readRun rethrows
// it under its operation name.
std::optional<RivuRun> runOf(const DocumentSnapshot& snapshot, const std::string& organizationId) {
  if (!snapshot.exists()) return std::nullopt;
  return RivuFoundationGatewayImpl::decodeRunDocument(
      snapshot.id(), RivuFoundationGatewayImpl::normalizeTimestamps(snapshot.data()),
      organizationId);
}

// Serves both ticket documents, in resolveTicket, and board cards, in observeRecentTickets, so a
// change here has to suit both kinds. It does not test exists(), since its callers pass documents
// returned by a query.
RivuFoundationTicket ticketOf(const DocumentSnapshot& document, const std::string& organizationId,
                              const std::string& projectId) {
  return RivuFoundationTicket::fromMap(
      document.id(), RivuFoundationGatewayImpl::normalizeTimestamps(document.data()),
      organizationId, projectId);
}

// Reads from the server rather than the cache. A failed read throws at the co_await, before the
// telemetry line, and is therefore not counted. The parameters are values so that the coroutine's
// frame owns them while it is suspended.
QCoro::Task<DocumentSnapshot> countedRunRead(std::shared_ptr<DocumentStore> store,
                                             std::shared_ptr<RivuReadTelemetry> telemetry,
                                             DocumentReference document) {
  QCoro::Task<DocumentSnapshot> reading = store->get(document, Source::Server);
  DocumentSnapshot snapshot = co_await std::move(reading);
  // A missing run is one read too.
  telemetry->recordOnce("read-run", std::string(kRunPattern), 1);
  co_return snapshot;
}

// Decimal digits with an optional sign that fit a 64-bit integer.
std::optional<std::int64_t> ticketNumberIn(const std::string& text) {
  // Rejects what std::from_chars would partly accept, such as "12abc", and guarantees at least one
  // character for the front() call below.
  if (!text::Regex("^[+-]?[0-9]+$").fullMatch(text)) return std::nullopt;
  // std::from_chars understands a leading minus but not a leading plus, so "+42" is parsed from
  // its second character.
  const std::size_t start = text.front() == '+' ? 1 : 0;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), number);
  // Twenty nines pass the pattern but overflow 64 bits, so they end here as std::nullopt;
  // resolveTicket then treats that text as a document id.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

// Fills in what a stored run may lack before RivuRun::fromMap sees it. The map is a private copy,
// so the edits do not reach the caller's data. The run id and organization id come from the
// arguments and replace whatever the document holds under those keys.
RivuRun RivuFoundationGatewayImpl::decodeRunDocument(const std::string& runId, Value map,
                                                     const std::string& organizationId) {
  // A field of the wrong type counts as absent, so a number stored under "projectId" leads to the
  // default instead of an exception.
  const auto textOr = [&map](const char* key) -> std::optional<std::string> {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string projectId = textOr("projectId").value_or("");
  // A run without its own ticket id takes the run id instead: run "r1" is decoded with ticketId
  // "r1".
  const std::string ticketId = textOr("ticketId").value_or(runId);
  std::string phase;
  // The stored phase goes through the enum and back, so the map ends up with the spelling of
  // enumName. An empty string counts as no phase and takes the branch below.
  if (const std::optional<std::string> stored = textOr("phase"); stored && !stored->empty()) {
    phase = std::string(enumName(fromPersistedValue<RivuRunPhase>(Value(*stored))));
  } else {
    const std::string state = textOr("state").value_or("");
    // Without a phase, the older of the two answers is derived from "state": "active" and "queued"
    // both give "queued", while anything else, including a missing state, gives "waitingForHost".
    phase = state == "active" || state == "queued" ? "queued" : "waitingForHost";
  }
  map["id"] = runId;
  map["organizationId"] = organizationId;
  map["projectId"] = projectId;
  map["ticketId"] = ticketId;
  map["phase"] = phase;
  map["requestedByAccountId"] = textOr("requestedByAccountId").value_or("");
  // Both priority fields are passed on, with an empty Value for one that is absent, so the choice
  // between them is left to normalizePriority.
  map["priority"] = RivuRun::normalizePriority(map.value("priority", Value()),
                                               map.value("dispatchPriority", Value()));
  const auto checkpoints = map.find("checkpoints");
  const auto latest = map.find("latestCheckpoint");
  // A lone latest checkpoint becomes a list of one, but only if "checkpoints" is absent or null;
  // an existing list, even an empty one, is kept. Both lookups come after the writes above, so no
  // insertion happens between finding an entry and testing it.
  if ((checkpoints == map.end() || checkpoints->is_null()) && latest != map.end() &&
      latest->is_object()) {
    map["checkpoints"] = Value::array({*latest});
  }
  return RivuRun::fromMap(map);
}

// The ids are checked during the call itself, so an exception from that check reaches the caller
// directly and not as a stream error. The handlers capture the store and not the gateway, which
// lets the stream outlive it.
Stream<std::optional<RivuRun>> RivuFoundationGatewayImpl::observeRun(std::string organizationId,
                                                                     std::string runId) {
  organizationId = Paths::identifier(organizationId, "organizationId");
  const DocumentReference document =
      Paths::runs(organizationId).document(Paths::identifier(runId, "runId"));
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  internal::StreamRelayHandlers<DocumentSnapshot, std::optional<RivuRun>> handlers;
  handlers.open = [store, document] {
    // Metadata changes are required by the filter below. When the server confirms data that was
    // already cached, only the metadata differs; without this option no further snapshot would
    // come, and the stream would stay silent.
    return store->snapshots(document, ListenOptions{.includeMetadataChanges = true});
  };
  handlers.data = [organizationId](const DocumentSnapshot& snapshot,
                                   StreamController<std::optional<RivuRun>>& controller) {
    // Only server-confirmed run states: cached and optimistic snapshots are dropped.
    if (snapshot.metadata().fromCache || snapshot.metadata().hasPendingWrites) return;
    std::optional<RivuRun> run;
    try {
      // Decoding errors are caught here so that they reach the subscriber as stream errors instead
      // of escaping into the code that delivers the snapshot.
      run = runOf(snapshot, organizationId);
    } catch (...) {
      controller.addError(std::current_exception());
      return;
    }
    controller.add(std::move(run));
  };
  return Callables::protectStream(internal::relayStream(std::move(handlers)), "observe-run");
}

QCoro::Task<std::optional<RivuRun>> RivuFoundationGatewayImpl::readRun(std::string organizationId,
                                                                       std::string runId) {
  const std::string operation = "read-run";
  organizationId = Paths::identifier(organizationId, "organizationId");
  const DocumentReference document =
      Paths::runs(organizationId).document(Paths::identifier(runId, "runId"));
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  // A plain lambda that passes copies to countedRunRead. If the lambda were itself the coroutine,
  // its captures would vanish with the lambda object while the read was still suspended.
  auto read = [store, telemetry, document] { return countedRunRead(store, telemetry, document); };
  QCoro::Task<DocumentSnapshot> reading = Callables::protectFuture(operation, std::move(read));
  const DocumentSnapshot snapshot = co_await std::move(reading);
  try {
    // Decoding happens after protectFuture has finished, so its failures need their own conversion
    // to carry the same operation name as a failed read.
    co_return runOf(snapshot, organizationId);
  } catch (...) {
    std::rethrow_exception(Callables::exceptionFor(std::current_exception(), operation));
  }
}

QCoro::Task<std::optional<RivuFoundationTicket>> RivuFoundationGatewayImpl::resolveTicket(
    std::string identifier, std::string organizationId, std::string projectId) {
  const std::string operation = "resolve-ticket";
  organizationId = Paths::identifier(organizationId, "organizationId");
  projectId = Paths::identifier(projectId, "projectId");
  const std::string trimmed = text::trim(identifier);
  if (trimmed.empty()) {
    // An argument refusal, through the failure boundary like the reader's others.
    std::rethrow_exception(Callables::exceptionFor(
        std::make_exception_ptr(
            Error("invalid_argument", "Invalid argument (identifier): must not be empty")),
        operation));
  }
  // The tests run from the narrowest form to the widest: "42" filters on the number, "abc-42" on
  // the key, and the rest is read as a document id. A document id made up of digits is thus looked
  // up as a number, not as an id.
  Query query(Paths::tickets(organizationId, projectId));
  if (const std::optional<std::int64_t> number = ticketNumberIn(trimmed)) {
    query = query.where("number", FilterOperator::Equal, BackendValue(*number));
  } else if (text::Regex("^[a-zA-Z][a-zA-Z0-9]*-[0-9]+$").fullMatch(trimmed)) {
    // The equality filter is case-sensitive, so the key is raised to upper case first: "abc-42" is
    // searched as "ABC-42". This relies on keys being stored in upper case.
    query = query.where("rivu", FilterOperator::Equal, BackendValue(text::toUpper(trimmed)));
  } else {
    QCoro::Task<std::optional<RivuFoundationTicket>> reading =
        readTicket(organizationId, projectId, trimmed);
    co_return co_await std::move(reading);
  }
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      m_backend->services().documents, m_telemetry, query.limit(kResolveLimit), operation,
      std::string(kTicketsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  // Picking either match could open the wrong ticket, so an ambiguous identifier is reported as an
  // error.
  if (snapshot.size() > 1) {
    fail("data-loss", operation, "More than one ticket matches this identifier.");
  }
  if (snapshot.size() == 0) co_return std::nullopt;
  co_return ticketOf(snapshot.documents().front(), organizationId, projectId);
}

QCoro::Task<RivuTicketRunPage> RivuFoundationGatewayImpl::readTicketRunHistory(
    RivuTicketRunHistoryRequest request) {
  const std::string operation = "ticket-run-history";
  const std::string organizationId = Paths::identifier(request.organizationId, "organizationId");
  const std::string projectId = Paths::identifier(request.projectId, "projectId");
  const std::string ticketId = Paths::identifier(request.ticketId, "ticketId");
  // The two cursor fields are one position: the time alone cannot say where to resume among runs
  // created at the same instant.
  if (request.beforeCreatedAtIso8601.has_value() != request.beforeRunId.has_value()) {
    fail("unknown", operation, "Both run history cursor fields are required.");
  }
  // The document id breaks ties between equal creation times and so gives the runs a total order.
  // The cursor values passed to startAfter must follow these two orderBy clauses in number and
  // sequence.
  Query query = Query(Paths::runs(organizationId))
                    .where("projectId", FilterOperator::Equal, BackendValue(projectId))
                    .where("ticketId", FilterOperator::Equal, BackendValue(ticketId))
                    .orderBy("createdAt", Direction::Descending)
                    .orderBy(FieldPath::documentId(), Direction::Descending);
  if (request.beforeCreatedAtIso8601) {
    const std::optional<Instant> before = parseIso8601(text::trim(*request.beforeCreatedAtIso8601));
    if (!before) fail("unknown", operation, "The run cursor timestamp is invalid.");
    query =
        query.startAfter({BackendValue(*before),
                          BackendValue(Paths::identifier(*request.beforeRunId, "beforeRunId"))});
  }
  // A limit of 0 becomes 1 and 500 becomes 50. The query then asks for one extra document, whose
  // presence shows that another page exists without a separate count.
  const int limit = std::clamp(request.limit, 1, kMaximumRunHistoryLimit);
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      m_backend->services().documents, m_telemetry, query.limit(limit + 1), operation,
      std::string(kRunsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  RivuTicketRunPage page;
  // Tracks the last run placed in the page, not the last one fetched. With a limit of 20 and 21
  // documents, the cursor stays on the 20th, so the next page begins with the 21st.
  const DocumentSnapshot* last = nullptr;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    if (static_cast<int>(page.runs.size()) == limit) {
      page.hasMore = true;
      break;
    }
    Value map = normalizeTimestamps(document.data());
    map["id"] = document.id();
    map["organizationId"] = organizationId;
    map["projectId"] = projectId;
    page.runs.push_back(RivuRun::fromMap(map));
    last = &document;
  }
  if (last) {
    // Reads the raw document, where the creation time is still a Timestamp, instead of the
    // normalized map. An empty page skips this block and gets no cursor, while a final page still
    // gets one, so hasMore is the sign to continue.
    const auto created = last->data().find("createdAt");
    if (created == last->data().end() || created->second.kind() != BackendValue::Kind::Timestamp) {
      fail("data-loss", operation, "The run history has an invalid creation timestamp.");
    }
    // This text is parsed again by the next request. It has to keep the full precision of the
    // stored time, or startAfter would resume at a slightly different position.
    page.beforeCreatedAtIso8601 = created->second.asTimestamp().toIso8601();
    page.beforeRunId = last->id();
  }
  co_return page;
}

Stream<std::vector<RivuFoundationTicket>> RivuFoundationGatewayImpl::observeRecentTickets(
    std::string organizationId, std::string projectId) {
  const std::string operation = "observe-recent-tickets";
  // The account is resolved before anything is shared, because it is part of the key below; one
  // account's replayed tickets are thus kept apart from another's.
  const std::string accountId = currentAccountId();
  organizationId = Paths::identifier(organizationId, "organizationId");
  projectId = Paths::identifier(projectId, "projectId");
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  // Cards updated at the same time are ordered by document id, so which ten make the cut does not
  // vary between snapshots of the same data.
  const Query query = Query(Paths::project(organizationId, projectId).collection("boardCards"))
                          .orderBy("searchUpdatedAtIso8601", Direction::Descending)
                          .orderBy(FieldPath::documentId())
                          .limit(kRecentTicketLimit);
  // A factory rather than a finished stream, so the listener can be opened when the shared stream
  // asks for it. It captures values and shared pointers, not the gateway.
  auto source = [store, telemetry, query, operation, organizationId, projectId] {
    internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuFoundationTicket>> handlers;
    handlers.open = [store, telemetry, query] {
      return RivuMeasuredFirestoreQuery::measuredSnapshots(
          store, telemetry, query, "recent-ticket-context", std::string(kBoardCardsPattern), true);
    };
    handlers.data = [organizationId, projectId](
                        const QuerySnapshot& snapshot,
                        StreamController<std::vector<RivuFoundationTicket>>& controller) {
      if (snapshot.metadata().fromCache || snapshot.metadata().hasPendingWrites) return;
      std::vector<RivuFoundationTicket> tickets;
      try {
        // One card that cannot be decoded turns the whole snapshot into an error; the tickets
        // already collected are dropped instead of being shown as a partial list.
        for (const DocumentSnapshot& document : snapshot.documents()) {
          tickets.push_back(ticketOf(document, organizationId, projectId));
        }
      } catch (...) {
        controller.addError(std::current_exception());
        return;
      }
      controller.add(std::move(tickets));
    };
    return Callables::protectStream(internal::relayStream(std::move(handlers)), operation);
  };
  // Equal account, organization and project ids give the same key and so the same shared stream. A
  // new parameter that changes the query has to be added to the key, or callers would receive each
  // other's results.
  return m_recentTickets.observe(
      accountId + "/" + organizationId + "/" + projectId, std::move(source),
      RivuSharedReplayStream<std::vector<RivuFoundationTicket>>::kDefaultLinger, true);
}

namespace {

// The answer decoded by `decode`; a decoding failure is data-loss with `message`, the failure
// as its cause.
template <typename Decode>
auto decodedOrLost(const std::string& operation, const char* message, Decode decode) {
  try {
    return decode();
  } catch (const RivuFoundationException&) {
    // The bare throw passes on the same exception object, so a more precise code set during
    // decoding is not replaced by data-loss.
    throw;
  } catch (...) {
    throw RivuFoundationException("data-loss", operation, message, std::current_exception());
  }
}

}  // namespace

QCoro::Task<RivuTicketRunControlTransition> RivuFoundationGatewayImpl::controlTicketRun(
    RivuTicketRunControl control) {
  const std::string operation = "control-ticket-run";
  Value payload{{"organizationId", Paths::identifier(control.organizationId, "organizationId")},
                {"projectId", Paths::identifier(control.projectId, "projectId")},
                {"ticketId", Paths::identifier(control.ticketId, "ticketId")},
                {"runId", Paths::identifier(control.runId, "runId")},
                {"action", std::string(enumName(control.action))},
                {"idempotencyKey", Callables::requiredIdempotencyKey(control.idempotencyKey)}};
  // Copied out before the payload is moved into the call. These are the ids as Paths::identifier
  // returned them, so the answer is compared with what was actually sent.
  const std::string ticketId = payload.at("ticketId").get<std::string>();
  const std::string runId = payload.at("runId").get<std::string>();
  QCoro::Task<Value> calling = call("controlTicketRun", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  const RivuTicketRunControlTransition transition =
      decodedOrLost(operation, "The work control returned an incomplete result.",
                    [&] { return RivuTicketRunControlTransition::fromMap(answer); });
  // Decoding shows that the answer has the right shape; this step compares it with the ticket, run
  // and action of the request.
  transition.requireCompleteFor(ticketId, runId, control.action);
  co_return transition;
}

// Follows the steps of controlTicketRun: build the payload from checked ids, call, decode, then
// check completeness before returning. No value from the payload is needed afterwards, so it is
// moved away without copies.
QCoro::Task<RivuTicketMergeAuthorization> RivuFoundationGatewayImpl::authorizeTicketMerge(
    RivuTicketMergeRequest request) {
  const std::string operation = "authorize-ticket-merge";
  Value payload{
      {"organizationId", Paths::identifier(request.organizationId, "organizationId")},
      {"projectId", Paths::identifier(request.projectId, "projectId")},
      {"ticketId", Paths::identifier(request.ticketId, "ticketId")},
      {"runId", Paths::identifier(request.runId, "runId")},
      {"candidateReadyId", Paths::identifier(request.candidateReadyId, "candidateReadyId")},
      {"idempotencyKey", Callables::requiredIdempotencyKey(request.idempotencyKey)}};
  QCoro::Task<Value> calling = call("authorizeTicketMerge", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  const RivuTicketMergeAuthorization authorization =
      decodedOrLost(operation, "The merge authorization result is incomplete.",
                    [&] { return RivuTicketMergeAuthorization::fromMap(answer); });
  authorization.requireComplete();
  co_return authorization;
}

QCoro::Task<bool> RivuFoundationGatewayImpl::reconcileExternallyMergedTicketReview(
    std::string organizationId, std::string projectId, std::string runId, std::string ticketId) {
  const std::string operation = "reconcile-external-ticket-merge";
  // The checked forms replace the parameters, because both ids are needed again after the call to
  // compare with the answer.
  ticketId = Paths::identifier(ticketId, "ticketId");
  runId = Paths::identifier(runId, "runId");
  Value payload{{"organizationId", Paths::identifier(organizationId, "organizationId")},
                {"projectId", Paths::identifier(projectId, "projectId")},
                {"ticketId", ticketId},
                {"runId", runId}};
  QCoro::Task<Value> calling =
      call("reconcileExternallyMergedTicketReview", std::move(payload), operation);
  const Value answer = Callables::functionResultMap(operation, co_await std::move(calling));
  // An absent field is read as an empty Value, which does not equal the id's text, so a missing id
  // and a wrong one both end in data-loss.
  if (answer.value("runId", Value()) != Value(runId) ||
      answer.value("ticketId", Value()) != Value(ticketId)) {
    fail("data-loss", operation, "The external merge result is incomplete.");
  }
  // The result is true only for a boolean true. A missing "merged" field, or the string "true",
  // gives false without an error.
  co_return answer.value("merged", Value()) == Value(true);
}

// The two ids are checked, but the observed time is forwarded exactly as given, without parsing or
// trimming.
QCoro::Task<void> RivuFoundationGatewayImpl::reconcileStaleHostRuns(
    std::string hostId, std::string sessionId, std::string observedLastSeenAtIso8601) {
  Value payload{{"hostId", Paths::identifier(hostId, "hostId")},
                {"sessionId", Paths::identifier(sessionId, "sessionId")},
                {"observedLastSeenAtIso8601", observedLastSeenAtIso8601}};
  QCoro::Task<Value> calling =
      call("reconcileStaleHostRuns", std::move(payload), "reconcile-stale-host-runs");
  // The answer is discarded, yet awaiting it matters: the task ends only after the backend has
  // replied, and a failed call reaches the caller as an exception.
  co_await std::move(calling);
}

}  // namespace trevix
