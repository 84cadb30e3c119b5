#pragma once

// Metered reads of one document: one record per delivery, failures as RivuFoundationException
// labelled with the feed name.

#include "backend/api/document_store.h"
#include "base/async/stream.h"

#include <memory>
#include <string>

namespace trevix {

class RivuReadTelemetry;

class RivuMeasuredFirestoreDocument {
 public:
  // Each listener opens its own store listener when it starts listening.
  static Stream<DocumentSnapshot> measuredSnapshots(std::shared_ptr<DocumentStore> store,
                                                    std::shared_ptr<RivuReadTelemetry> telemetry,
                                                    DocumentReference document, std::string feed,
                                                    std::string pattern,
                                                    bool includeMetadataChanges = false);
};

}  // namespace trevix
