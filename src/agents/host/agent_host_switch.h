#pragma once

// The coordinator's hosting switch and quitting: turning hosting on (registering if needed) and
// off (no claim in flight, active work stopped and settled, then client mode, every wait bounded
// and rolled back when one runs out), pausing and resuming the claiming of queued work, and the
// program's quit hook, which checkpoints and releases the active work and ends the provider
// processes once.
//
// Lifetime: owned by the host coordinator; its coroutines hold the coordinator weakly and end
// quietly once it is gone. The quit hook's handler holds it weakly too and is removed at
// disposal. Runs on the engine's event loop.

#include "base/async/future.h"
#include "base/clock.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class AgentHostCoordinator;
class ChannelHub;

class AgentHostSwitch {
 public:
  static constexpr std::string_view kLifecycleChannel = "velmora/host_lifecycle";
  static constexpr std::string_view kPrepareForTermination = "prepareForTermination";
  static constexpr std::string_view kUnknownLifecycleOperation =
      "Unknown host lifecycle operation.";
  static constexpr std::string_view kAccountClosed = "This account is closed.";
  static constexpr std::string_view kStillAcceptingWork = "This Mac is still accepting work.";
  static constexpr Duration kSwitchOffPoll = std::chrono::milliseconds(100);
  static constexpr Duration kSwitchOffWait = std::chrono::seconds(30);

  explicit AgentHostSwitch(AgentHostCoordinator& host);
  ~AgentHostSwitch();
  AgentHostSwitch(const AgentHostSwitch&) = delete;
  AgentHostSwitch& operator=(const AgentHostSwitch&) = delete;

  // Hosting switch
  QCoro::Task<void> setHostingEnabled(bool enabled);
  // Claiming of queued work; resuming asks every scheduler to resume its pending work.
  QCoro::Task<void> setQueueClaimingPaused(bool paused);

  // Quitting
  void installHostLifecycleHandler();
  // Removes the handler, at disposal.
  void uninstallHostLifecycleHandler();
  Future<> prepareForTermination();
  QCoro::Task<void> checkpointActiveRuns();
  QCoro::Task<void> releaseRecoverableRunLeases();
  QCoro::Task<void> waitForActiveRunsToSettle();
  QCoro::Task<void> terminateProviderProcesses(Duration grace);

 private:
  QCoro::Task<void> switchHostingOn();
  QCoro::Task<void> switchHostingOff();
  QCoro::Task<void> waitUntilNoClaimInFlight(Instant deadline);
  bool claimInFlight() const;
  QCoro::Task<void> stopWorkForClientMode();
  QCoro::Task<void> finishClientMode();
  void rollBackSwitchOff();
  QCoro::Task<void> prepareForTerminationOnce();

  AgentHostCoordinator& m_host;
  // The hub the lifecycle handler is registered on, once installed.
  std::shared_ptr<ChannelHub> m_lifecycleChannel;
  std::optional<Future<>> m_terminationPreparation;
};

}  // namespace trevix
