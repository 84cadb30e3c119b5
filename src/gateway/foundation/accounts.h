#pragma once

// The account family of the foundation gateway: the organizations the account belongs to, its
// profile and the projects it opened. See RivuFoundationFamily for its lifetime.

#include "base/async/stream.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <string>
#include <vector>

namespace trevix {

class RivuFoundationAccounts : public RivuFoundationFamily {
 public:
  RivuFoundationAccounts(std::shared_ptr<Backend> backend, Clock& clock,
                         std::shared_ptr<RivuReadTelemetry> telemetry);

  Stream<std::vector<RivuOrganizationAccess>> observeAccessibleOrganizations();
  QCoro::Task<void> updateAccountProfile(std::string displayName);
  QCoro::Task<void> markProjectOpened(std::string projectId);

 private:
  RivuSharedReplayStreams<std::vector<RivuOrganizationAccess>> m_organizations;
};

}  // namespace trevix
