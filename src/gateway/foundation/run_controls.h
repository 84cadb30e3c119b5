#pragma once

// The run control family of the foundation gateway, beside the backend's run control
// callables: pausing, resuming and cancelling a ticket's run, merge authorisation and the
// reconciliations of merged reviews and silent hosts. See RivuFoundationFamily for its
// lifetime.

#include "base/async/stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationRunControls : public RivuFoundationFamily {
 public:
  RivuFoundationRunControls(std::shared_ptr<Backend> backend, Clock& clock,
                            std::shared_ptr<RivuReadTelemetry> telemetry);

  QCoro::Task<RivuTicketRunControlTransition> controlTicketRun(RivuTicketRunControl control);
  QCoro::Task<RivuTicketMergeAuthorization> authorizeTicketMerge(RivuTicketMergeRequest request);
  QCoro::Task<bool> reconcileExternallyMergedTicketReview(
      RivuExternalMergeReconciliation reconciliation);
  QCoro::Task<void> reconcileStaleHostRuns(std::string hostId, std::string sessionId,
                                           std::string observedLastSeenAtIso8601);
};

}  // namespace trevix
