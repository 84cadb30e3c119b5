#pragma once

// The coordinator's side of a self-update: on the old host, the single-flight hand-off that
// drains this host (no new claims, the other runs preserved, the Main Chat change checkpointed,
// the conversation turn released), starts the update supervisor of the delivered source and
// waits to be replaced, restoring every hold and pause when anything fails; on the new host, the
// readiness proof written at registration.
//
// Lifetime: owned by the host coordinator; its coroutines hold the coordinator weakly and end
// once it is gone; the default drain reads the coordinator's schedulers weakly at each call.
// Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/clock.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class AgentHostCoordinator;
class HostDeliveryDrain;

class AgentHostSelfUpdate {
 public:
  static constexpr std::string_view kNoDeliveryOwner =
      "The Mac update has no active delivery owner.";
  static constexpr std::string_view kChatStillAccepting =
      "Chat is still accepting a message. The Mac update will retry; the current host remains "
      "available.";
  static constexpr Duration kDeliveryPoll = std::chrono::seconds(2);
  static constexpr Duration kConversationClaimDeadline = std::chrono::seconds(30);

  explicit AgentHostSelfUpdate(AgentHostCoordinator& host);
  ~AgentHostSelfUpdate();
  AgentHostSelfUpdate(const AgentHostSelfUpdate&) = delete;
  AgentHostSelfUpdate& operator=(const AgentHostSelfUpdate&) = delete;

  // One hand-off at a time: while one runs, every call gives its completion, whatever its
  // arguments. Failures reach the caller.
  Future<> performHostDelivery(std::string jobPath, std::string runId, std::string revision);
  // Never succeeds; every failure first restores the delivery holds and the queue pause as they
  // were.
  QCoro::Task<void> coordinateHostDelivery(std::string jobPath, std::string runId,
                                           std::string revision);
  // Writes the readiness file of a host started by the update supervisor; a failure is logged.
  QCoro::Task<void> publishHostDeliveryReadiness(RivuHostLaunchIdentity launch);
  // Preserves every active run but the delivering one, all at once; fails (after all ended) when
  // a run resisted past FoundationHostDelivery::kHandOffDeadline, and the caller then lifts the
  // pauses it set for the update.
  QCoro::Task<void> handOffActiveRunsForHostDelivery(std::string deliveringRunId);

  // The run whose update the supervisor is launching, or none.
  const std::optional<std::string>& deliveringRunId() const { return m_selfUpdateLaunch; }
  void setSelfUpdateLaunch(std::optional<std::string> runId) {
    m_selfUpdateLaunch = std::move(runId);
  }

 private:
  std::shared_ptr<HostDeliveryDrain> hostDeliveryDrain();
  // Steps of a hand-off after the holds were set; see coordinateHostDelivery.
  QCoro::Task<void> drainForHostDelivery(std::shared_ptr<HostDeliveryDrain> drain,
                                         std::string runId);

  AgentHostCoordinator& m_host;
  std::optional<Future<>> m_hostDelivery;
  std::uint64_t m_hostDeliveryGeneration = 0;
  std::optional<std::string> m_selfUpdateLaunch;
};

}  // namespace trevix
