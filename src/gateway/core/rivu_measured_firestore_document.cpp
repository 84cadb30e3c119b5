/*
 * Opens a listener on one document with its failures labelled and its deliveries metered.
 * measuredSnapshots only prepares two closures for the telemetry; the store is first used when
 * open runs.
 */
#include "gateway/core/rivu_measured_firestore_document.h"

#include "gateway/core/rivu_failures.h"
#include "gateway/core/rivu_read_telemetry.h"

#include <utility>

namespace trevix {

Stream<DocumentSnapshot> RivuMeasuredFirestoreDocument::measuredSnapshots(
    std::shared_ptr<DocumentStore> store, std::shared_ptr<RivuReadTelemetry> telemetry,
    DocumentReference document, std::string feed, std::string pattern,
    bool includeMetadataChanges) {
  // Copies feed, because the name itself is moved into measure below.
  auto open = [store = std::move(store), document = std::move(document), feed,
               includeMetadataChanges] {
    return RivuFailures::protectStream(
        store->snapshots(document, ListenOptions{.includeMetadataChanges = includeMetadataChanges}),
        feed);
  };
  // Ignores both arguments: even a snapshot of an absent document counts as one.
  auto count = [](const DocumentSnapshot&, bool) -> std::int64_t { return 1; };
  return telemetry->measure<DocumentSnapshot>(std::move(open), std::move(feed), std::move(pattern),
                                              std::move(count));
}

}  // namespace trevix
