#pragma once

// The database family of the foundation gateway: an organization's documents read by relative
// path. See RivuFoundationFamily for its lifetime.

#include "base/async/stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationDatabase : public RivuFoundationFamily {
 public:
  RivuFoundationDatabase(std::shared_ptr<Backend> backend, Clock& clock,
                         std::shared_ptr<RivuReadTelemetry> telemetry);

  // A stored value as plain JSON: times as ISO-8601 text, references as their paths, bytes as
  // "<binary N bytes>".
  static Value jsonOfStoredValue(const BackendValue& value);
  // The organization's own path joined with the relative path, which must name a document (an
  // even number of segments, or none) or a collection (an odd number).
  static std::string confinedOrganizationPath(const std::string& organizationId,
                                              std::string_view relativePath, bool document);

  QCoro::Task<std::optional<Value>> readOrganizationDatabaseDocument(std::string organizationId,
                                                                     std::string relativePath);
  QCoro::Task<Value> listOrganizationDatabaseCollection(std::optional<std::string> cursorDocumentId,
                                                        std::string organizationId, int limit,
                                                        std::string relativePath);
};

}  // namespace trevix
