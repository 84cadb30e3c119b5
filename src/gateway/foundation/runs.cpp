/*
 * Serves stored run documents as RivuRun values: one run as a live stream, one run as a single
 * server read, and a ticket's runs page by page, newest first. Identifiers go through the path
 * checks before the store is asked for anything. The stream and the single read share one decoder,
 * which fills in what sparse documents leave out, while the history builds its rows directly and
 * overwrites only their identity. Failures leave under the label of the operation that met them,
 * and the reads hand telemetry a path pattern instead of real ids.
 */
#include "gateway/foundation/runs.h"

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
#include <utility>

namespace trevix {

namespace {

// Upper bound of a history page; the query itself may fetch one document more, so at most 51.
constexpr int kMaximumRunHistoryLimit = 50;
constexpr std::string_view kRunPattern = "organizations/{organizationId}/runs/{runId}";
constexpr std::string_view kRunsPattern = "organizations/{organizationId}/runs";

// A missing document is an empty result, not an error. Decoding errors pass through, and each
// caller turns them into its own kind of failure.
std::optional<RivuRun> runOf(const DocumentSnapshot& snapshot, const std::string& organizationId) {
  if (!snapshot.exists()) return std::nullopt;
  return RivuFoundationRuns::decodeRunDocument(
      snapshot.id(), RivuFoundationFamily::normalizeTimestamps(snapshot.data()), organizationId);
}

// The parameters are taken by value because the coroutine frame must own them while the read is
// suspended. A read that throws leaves before the recording step and is not counted.
QCoro::Task<DocumentSnapshot> countedRunRead(std::shared_ptr<DocumentStore> store,
                                             std::shared_ptr<RivuReadTelemetry> telemetry,
                                             DocumentReference document) {
  QCoro::Task<DocumentSnapshot> reading = store->get(document, Source::Server);
  DocumentSnapshot snapshot = co_await std::move(reading);
  // A missing run is one read too.
  telemetry->recordOnce("read-run", std::string(kRunPattern), 1);
  co_return snapshot;
}

}  // namespace

RivuFoundationRuns::RivuFoundationRuns(std::shared_ptr<Backend> backend, Clock& clock,
                                       std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)) {}

// Works on its own copy of the map, so the overwrites below never reach the caller's data. The ids
// given as arguments replace whatever the document stores under "id" and "organizationId".
RivuRun RivuFoundationRuns::decodeRunDocument(const std::string& runId, Value map,
                                              const std::string& organizationId) {
  // A field of the wrong type counts as absent. The text is returned as a copy, so it stays valid
  // while the map is being rewritten.
  const auto textOr = [&map](const char* key) -> std::optional<std::string> {
    const auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string projectId = textOr("projectId").value_or("");
  // A run without a ticketId takes its own id as the ticket id.
  const std::string ticketId = textOr("ticketId").value_or(runId);
  std::string phase;
  // An empty stored phase is treated like a missing one. The trip through the enum leaves the
  // enumerator's name in the map.
  if (const std::optional<std::string> stored = textOr("phase"); stored && !stored->empty()) {
    phase = std::string(enumName(fromPersistedValue<RivuRunPhase>(Value(*stored))));
  } else {
    const std::string state = textOr("state").value_or("");
    // "active" and "queued" both become "queued"; any other state, a missing one included, becomes
    // "waitingForHost".
    phase = state == "active" || state == "queued" ? "queued" : "waitingForHost";
  }
  map["id"] = runId;
  map["organizationId"] = organizationId;
  map["projectId"] = projectId;
  map["ticketId"] = ticketId;
  map["phase"] = phase;
  map["requestedByAccountId"] = textOr("requestedByAccountId").value_or("");
  // Both fields are handed over, absent ones as null, so the choice between them stays inside
  // RivuRun.
  map["priority"] = RivuRun::normalizePriority(map.value("priority", Value()),
                                               map.value("dispatchPriority", Value()));
  const auto checkpoints = map.find("checkpoints");
  const auto latest = map.find("latestCheckpoint");
  // A stored list wins even when it is empty; only a missing or null list is replaced by the
  // single latest checkpoint.
  if ((checkpoints == map.end() || checkpoints->is_null()) && latest != map.end() &&
      latest->is_object()) {
    map["checkpoints"] = Value::array({*latest});
  }
  return RivuRun::fromMap(map);
}

Stream<std::optional<RivuRun>> RivuFoundationRuns::observeRun(std::string organizationId,
                                                              std::string runId) {
  // The identifiers are checked during the call itself, so a rejected one reaches the caller
  // directly and not as a stream event.
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  const DocumentReference document = RivuFoundationPaths::runs(organizationId)
                                         .document(RivuFoundationPaths::identifier(runId, "runId"));
  std::shared_ptr<DocumentStore> store = documents();
  internal::StreamRelayHandlers<DocumentSnapshot, std::optional<RivuRun>> handlers;
  handlers.open = [store, document] {
    // Metadata changes are needed because the handler below drops cached snapshots: when the
    // server confirms data already seen from the cache, only the metadata differs, and without
    // this option that confirmation would not arrive.
    return store->snapshots(document, ListenOptions{.includeMetadataChanges = true});
  };
  handlers.data = [organizationId](const DocumentSnapshot& snapshot,
                                   StreamController<std::optional<RivuRun>>& controller) {
    // Only server-confirmed run states: cached and optimistic snapshots are dropped.
    if (snapshot.metadata().fromCache || snapshot.metadata().hasPendingWrites) return;
    std::optional<RivuRun> run;
    // A document that cannot be decoded is reported to the listener as an error event instead of
    // throwing out of the handler.
    try {
      run = runOf(snapshot, organizationId);
    } catch (...) {
      controller.addError(std::current_exception());
      return;
    }
    // An empty value here means the server confirmed that the run does not exist, which differs
    // from no event yet.
    controller.add(std::move(run));
  };
  return RivuFoundationCallables::protectStream(internal::relayStream(std::move(handlers)),
                                                "observe-run");
}

QCoro::Task<std::optional<RivuRun>> RivuFoundationRuns::readRun(std::string organizationId,
                                                                std::string runId) {
  const std::string operation = "read-run";
  organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId");
  const DocumentReference document = RivuFoundationPaths::runs(organizationId)
                                         .document(RivuFoundationPaths::identifier(runId, "runId"));
  std::shared_ptr<DocumentStore> store = documents();
  std::shared_ptr<RivuReadTelemetry> telemetry = m_telemetry;
  auto read = [store, telemetry, document] { return countedRunRead(store, telemetry, document); };
  QCoro::Task<DocumentSnapshot> reading =
      RivuFoundationCallables::protectFuture(operation, std::move(read));
  const DocumentSnapshot snapshot = co_await std::move(reading);
  // Decoding happens after the protected read has finished, so its errors are mapped here to carry
  // the same operation label.
  try {
    co_return runOf(snapshot, organizationId);
  } catch (...) {
    std::rethrow_exception(
        RivuFoundationCallables::exceptionFor(std::current_exception(), operation));
  }
}

QCoro::Task<RivuTicketRunPage> RivuFoundationRuns::readTicketRunHistory(
    RivuTicketRunHistoryRequest request) {
  const std::string operation = "ticket-run-history";
  const std::string organizationId =
      RivuFoundationPaths::identifier(request.organizationId, "organizationId");
  const std::string projectId = RivuFoundationPaths::identifier(request.projectId, "projectId");
  const std::string ticketId = RivuFoundationPaths::identifier(request.ticketId, "ticketId");
  // The cursor is a pair: both fields or neither. A timestamp alone could not say where to resume
  // among runs created at the same moment.
  if (request.beforeCreatedAtIso8601.has_value() != request.beforeRunId.has_value()) {
    fail("unknown", operation, "Both run history cursor fields are required.");
  }
  // The document id breaks ties between equal creation times, which keeps the order total. The
  // values given to startAfter must follow this same field order.
  Query query = Query(RivuFoundationPaths::runs(organizationId))
                    .where("projectId", FilterOperator::Equal, BackendValue(projectId))
                    .where("ticketId", FilterOperator::Equal, BackendValue(ticketId))
                    .orderBy("createdAt", Direction::Descending)
                    .orderBy(FieldPath::documentId(), Direction::Descending);
  if (request.beforeCreatedAtIso8601) {
    // The cursor text is parsed back to an instant because createdAt is stored as a timestamp, and
    // the comparison has to be between like kinds.
    const std::optional<Instant> before = parseIso8601(text::trim(*request.beforeCreatedAtIso8601));
    if (!before) fail("unknown", operation, "The run cursor timestamp is invalid.");
    query = query.startAfter({BackendValue(*before), BackendValue(RivuFoundationPaths::identifier(
                                                         *request.beforeRunId, "beforeRunId"))});
  }
  // Out-of-range sizes are adjusted, not refused: 0 becomes 1 and 200 becomes 50.
  const int limit = std::clamp(request.limit, 1, kMaximumRunHistoryLimit);
  // One extra document is requested to learn whether more follow. With a limit of 20, 21 are asked
  // for; if the 21st arrives it sets hasMore and is left out of the page.
  QCoro::Task<QuerySnapshot> reading = RivuMeasuredFirestoreQuery::measuredGet(
      documents(), m_telemetry, query.limit(limit + 1), operation, std::string(kRunsPattern));
  const QuerySnapshot snapshot = co_await std::move(reading);
  RivuTicketRunPage page;
  // Stays null for an empty page, which then carries no cursor.
  const DocumentSnapshot* last = nullptr;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    if (static_cast<int>(page.runs.size()) == limit) {
      page.hasMore = true;
      break;
    }
    Value map = RivuFoundationFamily::normalizeTimestamps(document.data());
    map["id"] = document.id();
    map["organizationId"] = organizationId;
    map["projectId"] = projectId;
    page.runs.push_back(RivuRun::fromMap(map));
    last = &document;
  }
  // The cursor comes from the last run kept, not from the extra one, so the next page begins with
  // the run dropped here. It is filled in even when hasMore is false.
  if (last) {
    const auto created = last->data().find("createdAt");
    // Without a real timestamp there is no point to resume from, so the whole page fails.
    if (created == last->data().end() || created->second.kind() != BackendValue::Kind::Timestamp) {
      fail("data-loss", operation, "The run history has an invalid creation timestamp.");
    }
    page.beforeCreatedAtIso8601 = created->second.asTimestamp().toIso8601();
    page.beforeRunId = last->id();
  }
  co_return page;
}

}  // namespace trevix
