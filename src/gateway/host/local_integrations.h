#pragma once

// The host gateway's local integrations: preparing, authorizing, recording and abandoning a
// squash of a run's candidate made on this host, and recovering a pending one.
//
// Lifetime: held by RivuHostGatewayImpl; keeps no state of its own, and each call copies the
// service it uses before its first suspension, so a call in flight survives it. Runs on the
// engine's event loop.

#include "gateway/host/rivu_host_gateway.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class CallableFunctions;

class RivuLocalIntegrations {
 public:
  explicit RivuLocalIntegrations(std::shared_ptr<CallableFunctions> functions);

  QCoro::Task<RivuCandidateReadiness> prepareLocalRunIntegration(RivuHostLaunchIdentity identity,
                                                                 RivuRunLease lease,
                                                                 RivuLocalIntegrationStep step);
  QCoro::Task<RivuLocalIntegrationAuthorization> authorizeLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationStep step);
  QCoro::Task<RivuLocalIntegrationResult> recordLocalRunIntegration(
      RivuHostLaunchIdentity identity, RivuRunLease lease, RivuLocalIntegrationRecord record);
  QCoro::Task<void> abandonLocalRunIntegration(RivuHostLaunchIdentity identity, RivuRunLease lease,
                                               RivuLocalIntegrationAuthorization authorization,
                                               RivuLocalIntegrationStep step);
  QCoro::Task<RivuLocalIntegrationRecoveryResult> invokeLocalRunIntegrationRecovery(
      RivuHostLaunchIdentity identity, RivuLocalIntegrationRecoveryRequest request);

 private:
  std::shared_ptr<CallableFunctions> m_functions;
};

}  // namespace trevix
