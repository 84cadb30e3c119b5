#pragma once

// The run family of the foundation gateway: a run read or observed, and a ticket's run history.
// See RivuFoundationFamily for its lifetime.

#include "base/async/stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationRuns : public RivuFoundationFamily {
 public:
  RivuFoundationRuns(std::shared_ptr<Backend> backend, Clock& clock,
                     std::shared_ptr<RivuReadTelemetry> telemetry);

  // A stored run as RivuRun reads it: identity from the path, a phase for runs stored with only a
  // state, the requester and priority filled in, a lone latest checkpoint as the list.
  static RivuRun decodeRunDocument(const std::string& runId, Value map,
                                   const std::string& organizationId);

  Stream<std::optional<RivuRun>> observeRun(std::string organizationId, std::string runId);
  QCoro::Task<std::optional<RivuRun>> readRun(std::string organizationId, std::string runId);
  QCoro::Task<RivuTicketRunPage> readTicketRunHistory(RivuTicketRunHistoryRequest request);
};

}  // namespace trevix
