#pragma once

// The coordinator's cleanups and liveness: the completed-lane and review discard drains over its
// gateways, git orchestrator and source-work reservations, recovered after each registration;
// and this host's presence, published while hosting is on, whose reconnection sends the host's
// state again and resumes pending work.
//
// Lifetime: owned by the host coordinator; the drains and the presence callbacks hold the
// coordinator weakly. Runs on the engine's event loop.

#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace trevix {

class AgentHostCoordinator;
class FoundationLaneCleanupDrains;
class RivuHostPresencePublisher;

class AgentHostCleanups {
 public:
  explicit AgentHostCleanups(AgentHostCoordinator& host);
  ~AgentHostCleanups();
  AgentHostCleanups(const AgentHostCleanups&) = delete;
  AgentHostCleanups& operator=(const AgentHostCleanups&) = delete;

  // Lane cleanups; made once by the coordinator's create(): the drains read the coordinator
  // through weak callbacks.
  void createLaneCleanupDrains();
  const std::shared_ptr<FoundationLaneCleanupDrains>& laneCleanups() const {
    return m_laneCleanupDrains;
  }

  // Liveness
  void publishReachability(RivuHostLaunchIdentity identity);
  void beginUnreachableFallbackReports();
  void handleReachabilityConnected();
  void recoverPendingWork();
  QCoro::Task<void> stopPresence();
  // The next connection counts as the first again, as after a retired session.
  void forgetReachability() { m_reachabilityConnectedOnce.reset(); }
  void disposePresence();

 private:
  AgentHostCoordinator& m_host;
  std::shared_ptr<RivuHostPresencePublisher> m_presencePublisher;
  std::optional<bool> m_reachabilityConnectedOnce;
  // The completed-lane and review discard drains, with their chains and generations.
  std::shared_ptr<FoundationLaneCleanupDrains> m_laneCleanupDrains;
};

}  // namespace trevix
