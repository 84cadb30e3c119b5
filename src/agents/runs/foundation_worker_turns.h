#pragma once

// The worker side of a ticket run: starts or resumes the run's provider thread, runs its source
// turns (the worker prompt, then each newer steering instruction), checkpoints after every turn,
// retries a turn that declared no outcome once, reconnects a lost provider twice (after 2 s and
// 4 s), replaces a thread the provider no longer knows, and interrupts a running turn once when
// a member accepts a newer instruction. A turn that ends without a ready outcome fails the run
// with the code of its situation.
//
// Lifetime: shared by std::shared_ptr with the road that owns it; each task keeps the run it was
// given until it ends, and the tool handler and authority callbacks it hands to the client
// hold the run weakly. Runs on the engine's event loop; timers go through the run's clock.

#include "agents/runs/foundation_run_access.h"
#include "agents/turns/foundation_agent_turn_result.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class FoundationRunCheckpoints;
struct FoundationPreparedRun;
struct RivuRunCheckpoint;
struct RivuWorkTierAssignment;

class FoundationWorkerTurns : public std::enable_shared_from_this<FoundationWorkerTurns> {
 public:
  static constexpr const char* kProviderHandOff =
      "The next accepted instruction will continue with its selected provider.";
  static constexpr const char* kNotReportedReady =
      "The source turn finished without reporting whether its work is ready for validation. "
      "Continue from the saved source and report its outcome.";

  // The run it works on; it writes the worker's thread and turns and the source scope they
  // follow, and its checkpoints write the lane.
  using Run = FoundationRunAccess<FoundationRunWorkerState, FoundationRunConfigurationState,
                                  FoundationRunLaneState>;

  struct Services {
    std::shared_ptr<FoundationRunCheckpoints> checkpoints;
    // Gives the run's lease back with a reason (the road's release).
    std::function<QCoro::Task<void>(FoundationRunHandle, std::string)> release;
  };

  // A member's newer instruction, as the current lease names it.
  struct SteeringInstruction {
    std::string id;
    std::string instruction;
    bool mergeWhenReady = false;
  };

  explicit FoundationWorkerTurns(Services services);

  // The loop of source turns; the last checkpoint it made, or none when the run failed, was
  // handed on or stops. With `requireFirstTurn` false only steering turns run.
  QCoro::Task<std::optional<RivuRunCheckpoint>> implementSourceTurns(
      Run access, bool requireFirstTurn, FoundationPreparedRun prepared);
  QCoro::Task<void> startAgentThread(Run access, FoundationPreparedRun prepared,
                                     bool recoverExisting = true);
  QCoro::Task<void> ensureAgentThread(Run access, FoundationPreparedRun prepared);
  // One turn, reconnected up to twice after a lost connection or an unresponsive provider.
  QCoro::Task<FoundationAgentTurnResult> runWorkerTurn(Run access, FoundationPreparedRun prepared,
                                                       std::string prompt);
  QCoro::Task<FoundationAgentTurnResult> runWorkerTurnOnce(Run access,
                                                           FoundationPreparedRun prepared,
                                                           std::string prompt,
                                                           bool retryMissingOutcome,
                                                           bool replaceMissingThread);

  static std::optional<SteeringInstruction> pendingSteeringInstruction(
      const FoundationActiveRunState& state);
  // Interrupts the running source turn for a newer instruction, at most once per turn.
  static void requestSteeringInterruptionIfNeeded(const Run& access);
  // "Still needed: …" for a declared remaining requirement, else the outcome's summary, else
  // kNotReportedReady.
  static std::string workerReadinessFailure(const FoundationActiveRunState& state);
  // The run's `workTier` as claimed, else the ticket's worker model: "simple", "normal" or
  // "complex".
  static std::string workTier(const FoundationActiveRunState& state);
  // The work profile's model and effort for the client's backend and the work tier, else the
  // catalog's default; resolved on the first call and kept.
  static const RivuWorkTierAssignment& workTierAssignment(const Run& access);
  // Renews the lease until the source scope revision the run asked for is applied: a transient
  // failure is tried again after 0.5 s and 1 s, the third failure is lease loss and is logged.
  static QCoro::Task<void> refreshSourceInstructions(Run access);
  // Records a newer source scope revision and starts the refresh unless one runs.
  static void requestSourceInstructionRefresh(const Run& access, std::int64_t revision);
  // The run carries the project configuration grant.
  static bool ownsProjectConfiguration(const FoundationActiveRunState& state);
  // The run's delivery instructions (the configured actions and the retained ids).
  static std::string configuredDeliveryInstructions(const FoundationActiveRunState& state);

 private:
  // The checkpoint of a turn that ended ready (or was interrupted for a newer instruction).
  QCoro::Task<RivuRunCheckpoint> checkpointTurn(Run access, FoundationAgentTurnResult turn,
                                                FoundationPreparedRun prepared, bool interrupted,
                                                std::optional<std::string> applied,
                                                std::optional<std::string> acknowledged);
  // Checkpoints a turn that did not end ready and fails the run with the code of its situation.
  QCoro::Task<void> checkpointAndFailTurn(Run access, FoundationAgentTurnResult turn,
                                          std::optional<std::string> blocker);
  QCoro::Task<void> restoreWorkerConnection(Run access, FoundationPreparedRun prepared);
  QCoro::Task<RivuRunCheckpoint> checkpoint(Run access, std::string nextAction, std::string summary,
                                            std::optional<std::string> acknowledged);

  Services m_services;
};

}  // namespace trevix
