#pragma once

// The host gateway's lane cleanups: claiming and completing the retirement of completed tickets'
// candidate lanes and of discarded reviews.
//
// Lifetime: held by RivuHostGatewayImpl; keeps no state of its own, and each call copies the
// service it uses before its first suspension, so a call in flight survives it. Runs on the
// engine's event loop.

#include "gateway/host/rivu_host_gateway.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class CallableFunctions;

class RivuLaneCleanups {
 public:
  explicit RivuLaneCleanups(std::shared_ptr<CallableFunctions> functions);

  QCoro::Task<std::optional<RivuCompletedTicketLaneCleanupLease>> claimCompletedTicketLaneCleanup(
      RivuHostLaunchIdentity identity, RivuCompletedLaneCleanupClaim claim);
  QCoro::Task<void> completeCompletedTicketLaneCleanup(RivuHostLaunchIdentity identity,
                                                       RivuCompletedTicketLaneCleanupLease lease,
                                                       RivuRetiredCandidate retired);
  QCoro::Task<std::optional<RivuTicketReviewDiscardCleanupLease>> claimTicketReviewDiscardCleanup(
      RivuHostLaunchIdentity identity, RivuReviewDiscardCleanupClaim claim);
  QCoro::Task<RivuTicketReviewDiscard> completeTicketReviewDiscard(
      RivuHostLaunchIdentity identity, RivuTicketReviewDiscardCleanupLease lease,
      std::string previewRevision, RivuRetiredCandidate retired);

 private:
  std::shared_ptr<CallableFunctions> m_functions;
};

}  // namespace trevix
