#pragma once

// The host family of the foundation gateway: the account's hosts, their presence and the
// surface presence of its projects. See RivuFoundationFamily for its lifetime.

#include "base/async/stream.h"
#include "gateway/core/rivu_shared_replay_stream.h"
#include "gateway/foundation/foundation_family.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class RivuFoundationHosts : public RivuFoundationFamily {
 public:
  RivuFoundationHosts(std::shared_ptr<Backend> backend, Clock& clock,
                      std::shared_ptr<RivuReadTelemetry> telemetry);

  Stream<std::vector<RivuHostIdentity>> observeCurrentAccountHosts();
  QCoro::Task<std::vector<RivuHostIdentity>> readCurrentAccountHosts();
  QCoro::Task<void> refreshCurrentAccountHosts();
  Stream<RivuHostReachabilityMap> observeCurrentAccountHostReachability();
  Stream<RivuSurfaceActivityMap> observeSurfacePresence();

 private:
  RivuSharedReplayStreams<std::vector<RivuHostIdentity>> m_hosts;
  RivuSharedReplayStreams<RivuHostReachabilityMap> m_reachability;
  RivuSharedReplayStreams<RivuSurfaceActivityMap> m_surfacePresence;
};

}  // namespace trevix
