/*
 * Reads queries as a live stream or once, labelling failures with the feed and reporting the
 * number of records to the telemetry. The stream hands its opening and counting closures to
 * measure, while the single read reports for itself.
 */
#include "gateway/core/rivu_measured_firestore_query.h"

#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_read_telemetry.h"

#include <utility>

namespace trevix {

Stream<QuerySnapshot> RivuMeasuredFirestoreQuery::measuredSnapshots(
    std::shared_ptr<DocumentStore> store, std::shared_ptr<RivuReadTelemetry> telemetry, Query query,
    std::string feed, std::string pattern, bool includeMetadataChanges) {
  auto open = [store = std::move(store), query = std::move(query), feed, includeMetadataChanges] {
    return RivuFailures::protectStream(
        store->snapshots(query, ListenOptions{.includeMetadataChanges = includeMetadataChanges}),
        feed);
  };
  auto count = [](const QuerySnapshot& snapshot, bool first) -> std::int64_t {
    // A first snapshot of 40 documents counts 40; a later one with 2 changes counts 2, and one
    // without changes counts 0.
    return static_cast<std::int64_t>(first ? snapshot.size() : snapshot.changes().size());
  };
  return telemetry->measure<QuerySnapshot>(std::move(open), std::move(feed), std::move(pattern),
                                           std::move(count));
}

QCoro::Task<QuerySnapshot> RivuMeasuredFirestoreQuery::measuredGet(
    std::shared_ptr<DocumentStore> store, std::shared_ptr<RivuReadTelemetry> telemetry, Query query,
    std::string feed, std::string pattern) {
  auto read = [store, query]() { return store->get(query, Source::Server); };
  QCoro::Task<QuerySnapshot> reading = RivuFailures::protect(feed, std::move(read));
  // A failed read leaves by exception here, so recordOnce is not reached.
  QuerySnapshot snapshot = co_await std::move(reading);
  telemetry->recordOnce(feed, pattern, static_cast<std::int64_t>(snapshot.size()));
  co_return snapshot;
}

}  // namespace trevix
