#pragma once

// What a part of a ticket run's road holds of the run it works on. A FoundationRunHandle keeps
// the run alive, reads its context and state, and calls the executor's operations that the road
// may call (phases and the lease, progress and live output, credentials, releases and failure).
// A FoundationRunAccess adds the slices of state that its holder writes, named by its type:
// FoundationRunAccess<FoundationRunLaneState> writes the lane and its checkpoints alone. A part
// hands a narrower access on (the wider one converts); the road makes them from its executor.
//
// Lifetime: each copy holds the executor (one shared pointer); a part keeps one for as long as
// its task runs. Callbacks that must not keep the run alive hold `weak()` and make an access
// from it again while the run lives. Runs on the engine's event loop.

#include "agents/runs/foundation_active_run_state.h"
#include "agents/runs/foundation_worker_outcome.h"
#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace trevix {

class FoundationActiveRunExecutor;
class FoundationTicketProgress;
class RivuHostLaunchIdentity;
class RivuRepositoryLaneDescriptor;
class RivuRepositoryMaterializationDescriptor;
struct FoundationRunControlState;
struct FoundationRunServices;
struct RivuGitHubInstallationToken;

// What a lease release sends beside its reason.
struct FoundationRunReleaseOptions {
  std::optional<std::string> deliveryBlockedReason = std::nullopt;
  std::optional<std::string> nextAgentBackend = std::nullopt;
  bool paused = false;
  std::optional<std::string> providerUnavailableReason = std::nullopt;
  bool retainsLocalWork = false;
};

class FoundationRunHandle {
 public:
  FoundationRunHandle(std::shared_ptr<FoundationActiveRunExecutor> executor);

  const FoundationActiveRunState& state() const;
  const FoundationRunContext& context() const;
  const RivuHostLaunchIdentity& identity() const;
  const FoundationRunServices& services() const;
  // For callbacks that must not keep the run alive.
  std::weak_ptr<FoundationActiveRunExecutor> weak() const { return m_executor; }

  // The phases and the lease (FoundationActiveRunExecutor says what each does).
  QCoro::Task<void> renewPhase(RivuRunPhase phase, std::string step,
                               bool allowDuringDrain = false) const;
  QCoro::Task<void> renewCurrentLease(bool retryingSourceRefresh = false) const;
  void assertDeliveryAuthority() const;
  // The checkpoint acknowledged this steering instruction: the lease no longer carries it.
  void clearSteeringInstruction(const std::string& acknowledged) const;
  Future<> commandCancellation() const;
  void cancelOwnedCommands() const;
  // Releases and failure.
  QCoro::Task<void> releaseLease(std::string reason,
                                 FoundationRunReleaseOptions options = {}) const;
  QCoro::Task<void> failRun(std::string code, std::string message, bool cancelled = false) const;
  QCoro::Task<bool> recoverProviderFailure(std::exception_ptr error) const;
  // Progress and live output.
  QCoro::Task<void> announceProgress(std::string key, std::string text) const;
  FoundationTicketProgress* ticketProgress() const;
  void queueTicketRuntime(std::string state, std::string fragment) const;
  Future<> clearTicketRuntime() const;
  std::string visibleWorkerRuntimeFragment() const;
  // The worker's tools and what delivery checks of its work.
  FoundationWorkerTools::Hooks workerToolHooks() const;
  std::optional<std::string> projectConfigurationBlocker() const;
  QCoro::Task<void> validatePreviewDeclaration(RivuRepositoryLaneDescriptor lane) const;
  RivuRunCheckpoint completedTicketLaneCheckpointFromRun() const;
  // Credentials for the run's repository.
  QCoro::Task<RivuGitHubInstallationToken> freshGitHubInstallationToken() const;
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticatedRemoteDescriptor(
      RivuRepositoryMaterializationDescriptor descriptor) const;

 protected:
  FoundationRunLaneState& writableLane() const;
  FoundationRunWorkerState& writableWorker() const;
  FoundationRunDeliveryState& writableDelivery() const;
  FoundationRunConfigurationState& writableConfiguration() const;
  FoundationExecutionEnd& writableEnd() const;
  FoundationRunControlState& writableControl() const;
  void markStopRequested() const;

 private:
  std::shared_ptr<FoundationActiveRunExecutor> m_executor;
};

template <typename... Writes>
class FoundationRunAccess : public FoundationRunHandle {
 public:
  template <typename Slice>
  static constexpr bool kWrites = (std::is_same_v<Slice, Writes> || ...);

  FoundationRunAccess(std::shared_ptr<FoundationActiveRunExecutor> executor)
      : FoundationRunHandle(std::move(executor)) {}
  // A wider access hands on a narrower one.
  template <typename... Wider>
  requires(FoundationRunAccess<Wider...>::template kWrites<Writes>&&...)
      FoundationRunAccess(const FoundationRunAccess<Wider...>& wider)
      : FoundationRunHandle(wider) {}

  FoundationRunLaneState& lane() const requires kWrites<FoundationRunLaneState> {
    return writableLane();
  }
  FoundationRunWorkerState& worker() const requires kWrites<FoundationRunWorkerState> {
    return writableWorker();
  }
  FoundationRunDeliveryState& delivery() const requires kWrites<FoundationRunDeliveryState> {
    return writableDelivery();
  }
  FoundationRunConfigurationState& configuration()
      const requires kWrites<FoundationRunConfigurationState> {
    return writableConfiguration();
  }
  FoundationExecutionEnd& end() const requires kWrites<FoundationExecutionEnd> {
    return writableEnd();
  }
  FoundationRunControlState& control() const requires kWrites<FoundationRunControlState> {
    return writableControl();
  }
  // The holder took a member's control over: the run stops.
  void requestStop() const requires kWrites<FoundationRunControlState> { markStopRequested(); }
};

}  // namespace trevix
