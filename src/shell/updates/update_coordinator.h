#pragma once

// Combines the native update service's snapshots with the backend's release policy, downloads or
// discards releases, and runs the drain-and-install sequences through the host actions: only the
// release the policy names is installed, and only after the host stopped taking work.
//
// Lifetime: made by create() and held by std::shared_ptr by the update controller, which calls
// dispose(). Its coroutines keep a weak guard and stop after each wait once it is disposed or
// gone; nothing is emitted after dispose(). Runs on the engine's event loop; the clock must
// outlive it.

#include "base/async/cancellation.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "models/rivu_app_release_policy.h"
#include "shell/updates/update_policy_evaluator.h"
#include "shell/updates/update_snapshot.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class UpdateBridge;
class UpdateHostActions;

enum class UpdateDecision { restartNow, waitForActiveRuns, installOnQuit, defer };

enum class UpdateCoordinationPhase {
  idle,
  readyToInstall,
  pausingClaims,
  waitingForActiveRuns,
  checkpointing,
  releasingLeases,
  stoppingProviders,
  installing,
  installOnQuit,
  deferred,
  failed,
};

struct UpdateCoordinatorSnapshot {
  UpdateSnapshot native = UpdateSnapshot::unavailable();
  UpdateRequirement requirement = UpdateRequirement::none;
  UpdateCoordinationPhase coordinationPhase = UpdateCoordinationPhase::idle;
  bool hostSessionEligible = true;
  std::optional<RivuAppReleasePolicy> policy{};
  std::optional<std::string> failure{};
};

class UpdateCoordinator final : public std::enable_shared_from_this<UpdateCoordinator> {
 public:
  static constexpr Duration kRequiredInstallGrace = std::chrono::seconds(15);
  static constexpr Duration kRestartNowGrace = std::chrono::seconds(30);

  static std::shared_ptr<UpdateCoordinator> create(std::shared_ptr<UpdateBridge> bridge,
                                                   std::shared_ptr<UpdateHostActions> actions,
                                                   Clock& clock);
  ~UpdateCoordinator();

  // Every snapshot emitted from now on.
  Stream<UpdateCoordinatorSnapshot> observe() const;
  const UpdateCoordinatorSnapshot& snapshot() const { return m_current; }

  // Follows the native snapshots and configures the native service; a failure shows as `failed`.
  QCoro::Task<void> initialize();
  QCoro::Task<void> applyPolicy(std::optional<RivuAppReleasePolicy> policy);
  // Only for a standard update; every decision but `defer` needs an installable release.
  QCoro::Task<void> choose(UpdateDecision decision);
  QCoro::Task<void> dispose();
  bool isDisposed() const { return m_disposed; }

  void handleNativeSnapshot(UpdateSnapshot native);
  void handleNativeError(std::exception_ptr error);

  // Twelve values of the policy joined by the unit separator; absent without a policy.
  static std::optional<std::string> policyIdentity(
      const std::optional<RivuAppReleasePolicy>& policy);
  // The native service holds something a policy that asks for nothing must have discarded.
  static bool nativeNeedsDiscard(const UpdateSnapshot& native);
  // Why the selected release may not be installed now, or absent.
  std::optional<std::string> selectedReleaseBindingFailure() const;

 private:
  UpdateCoordinator(std::shared_ptr<UpdateBridge> bridge,
                    std::shared_ptr<UpdateHostActions> actions, Clock& clock);

  QCoro::Task<void> reconcilePolicyUpdate();
  QCoro::Task<void> reconcileSteps();
  QCoro::Task<void> performRequiredInstall();
  QCoro::Task<void> performForcedDrainAndInstall(Duration grace);
  QCoro::Task<void> performWaitForRunsAndInstall();
  QCoro::Task<void> performInstallOnQuit();
  QCoro::Task<void> performDefer();
  // Handles the native answer and enters `phase`, or shows the call's failure.
  QCoro::Task<void> answerThenEnter(QCoro::Task<UpdateSnapshot> call,
                                    UpdateCoordinationPhase phase);
  void clearRejectedPolicy();
  void emit(UpdateCoordinatorSnapshot snapshot);
  void emitPhase(UpdateCoordinationPhase phase, std::optional<std::string> failure = std::nullopt);

  std::shared_ptr<UpdateBridge> m_bridge;
  std::shared_ptr<UpdateHostActions> m_actions;
  Clock& m_clock;
  StreamController<UpdateCoordinatorSnapshot> m_snapshots{StreamKind::Broadcast};
  UpdateCoordinatorSnapshot m_current;
  StreamSubscription m_native;
  bool m_draining = false;
  bool m_reconciling = false;
  std::optional<std::string> m_rejectedPolicyIdentity;
  std::optional<std::string> m_rejectionFailure;
  // Ends the wait for active runs when the user defers meanwhile.
  std::optional<CancellationSource> m_drainWait;
  bool m_disposed = false;
};

}  // namespace trevix
