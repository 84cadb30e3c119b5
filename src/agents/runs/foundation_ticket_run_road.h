#pragma once

// The road of a claimed ticket run: the run's lane prepared, the worker's source turns with
// their checkpoints (a worker that ends without a ready outcome fails the run there), and, for a
// repository attached from a checkout on this Mac, the candidate validated in the warm
// validation lane with the project's own tools, inside the machine's build slot, and squashed into
// the managed default branch under the backend's authorization. Every other end (a limitation after
// the checkpoint, a repository on a code host) releases the lease with a plain reason. No recovery
// record is kept yet: an interrupted integration is left to the backend's own records.
//
// Lifetime: shared by std::shared_ptr with the executors it serves; each task keeps the executor
// it was given and the services until it ends. Runs on the engine's event loop.

#include "agents/runs/foundation_active_run_executor.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class Clock;
class FoundationBuildSlot;
class FoundationRunCheckpoints;
class FoundationSourceValidation;
class FoundationRunPreparation;
class FoundationWorkerTurns;
class RivuGitRepositoryOrchestrator;
struct RivuCandidateValidationRecord;
struct RivuRunCheckpoint;

class FoundationTicketRunRoad final : public FoundationRunRoad {
 public:
  static constexpr const char* kValidatingStep =
      "Validating the exact pushed candidate in the warm validation lane.";
  static constexpr const char* kAuthorizingStep =
      "Verifying proof and authorizing local integration on this Mac.";
  static constexpr const char* kSquashingStep =
      "Squashing the candidate into the managed local default branch.";
  static constexpr const char* kNextAction = "Validate and integrate the checkpointed candidate.";

  struct Services {
    std::shared_ptr<FoundationRunPreparation> preparation;
    std::shared_ptr<FoundationRunCheckpoints> checkpoints;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    // One validation or integration at a time on this machine, and the project's own checks.
    std::shared_ptr<FoundationBuildSlot> buildSlot;
    std::shared_ptr<FoundationSourceValidation> sourceValidation;
    // Bounds the cache activity lease held on the validation lane's cache while it is checked.
    Clock* clock = nullptr;
    // The account this Mac hosts for: the completed lane's cleanup stays with it.
    std::string hostAccountId;
  };

  explicit FoundationTicketRunRoad(Services services);

  QCoro::Task<void> prepare(std::shared_ptr<FoundationActiveRunExecutor> executor) override;
  QCoro::Task<bool> work(std::shared_ptr<FoundationActiveRunExecutor> executor) override;
  QCoro::Task<void> integrate(std::shared_ptr<FoundationActiveRunExecutor> executor) override;
  QCoro::Task<void> checkpoint(std::shared_ptr<FoundationActiveRunExecutor> executor,
                               std::string nextAction, std::string summary) override;

  // Gives the lease back with `reason`; the run waits for another pass. Nothing when it ended.
  static QCoro::Task<void> release(std::shared_ptr<FoundationActiveRunExecutor> executor,
                                   std::string reason);
  // "Validated the exact candidate revision, … and <n> dependency/analysis operations."
  static std::string validationSummary(std::size_t checkCount);

 private:
  QCoro::Task<RivuCandidateValidationRecord> validate(
      std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint);
  // The part of the validation that holds the build slot.
  QCoro::Task<RivuCandidateValidationRecord> validateInSlot(
      std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint);
  // The lane brought to the candidate, the project's checks and the evidence recorded.
  QCoro::Task<RivuCandidateValidationRecord> checkInLane(
      std::shared_ptr<FoundationActiveRunExecutor> executor, RivuRunCheckpoint checkpoint,
      std::string cacheFolder);
  QCoro::Task<void> integrateLocally(std::shared_ptr<FoundationActiveRunExecutor> executor,
                                     RivuRunCheckpoint checkpoint,
                                     RivuCandidateValidationRecord validation);

  Services m_services;
  std::shared_ptr<FoundationWorkerTurns> m_workerTurns;
};

}  // namespace trevix
