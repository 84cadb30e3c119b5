#pragma once

// Metered reads of a document-store query: every gateway reads queries through these, so each
// read counts under its feed and its failures arrive as RivuFoundationException labelled with
// the feed name.

#include "backend/api/document_store.h"
#include "base/async/stream.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class RivuReadTelemetry;

class RivuMeasuredFirestoreQuery {
 public:
  // The query's snapshots; each listener opens its own store listener when it starts listening.
  // Records: the documents of the first snapshot, the changes of each later one.
  static Stream<QuerySnapshot> measuredSnapshots(std::shared_ptr<DocumentStore> store,
                                                 std::shared_ptr<RivuReadTelemetry> telemetry,
                                                 Query query, std::string feed, std::string pattern,
                                                 bool includeMetadataChanges = false);

  // One read from the server only, never from the local cache; counted once it succeeded.
  static QCoro::Task<QuerySnapshot> measuredGet(std::shared_ptr<DocumentStore> store,
                                                std::shared_ptr<RivuReadTelemetry> telemetry,
                                                Query query, std::string feed, std::string pattern);
};

}  // namespace trevix
