#pragma once

// The road of a claimed ticket run: the run's lane prepared, the provider thread and a first
// checkpoint of the lane (a resumed run of an attached checkout takes in newer committed main
// first), the worker's source turns with their checkpoints (a worker that ends without a ready outcome fails the run there), then the
// reconciliation loop, which keeps the ticket branch up to date with main and delivers the
// candidate: through its pull request for a repository on a code host, squashed into the managed
// default branch for one attached from a checkout on this machine. A limitation after a
// checkpoint releases the lease with a plain reason.
//
// Lifetime: shared by std::shared_ptr with the executors it serves; each task keeps the executor
// it was given and the services until it ends, and hands each part of the road an access to the
// run with the slices that part writes. Runs on the engine's event loop.

#include "agents/runs/foundation_active_run_executor.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class Clock;
class FoundationBuildSlot;
class FoundationRemoteLaneHandoff;
class FoundationRunCheckpoints;
class FoundationRunDelivery;
class FoundationRunPublication;
class FoundationRunReconciliation;
class FoundationSourceValidation;
class FoundationRunPreparation;
class FoundationWorkerTurns;
class RivuGitRepositoryOrchestrator;

class FoundationTicketRunRoad final : public FoundationRunRoad {
 public:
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
  QCoro::Task<bool> recover(std::shared_ptr<FoundationActiveRunExecutor> executor) override;
  QCoro::Task<void> checkpoint(std::shared_ptr<FoundationActiveRunExecutor> executor,
                               std::string nextAction, std::string summary) override;
  QCoro::Task<void> rollbackUnrecordedLocalIntegration(
      std::shared_ptr<FoundationActiveRunExecutor> executor) override;
  QCoro::Task<bool> beginSourceWork(std::shared_ptr<FoundationActiveRunExecutor> executor) override;
  QCoro::Task<void> retireRemoteLane(std::shared_ptr<FoundationActiveRunExecutor> executor) override;

  static constexpr const char* kResumeNextAction = "Resume the worker from this ticket and branch.";

  // Gives the lease back with `reason`; the run waits for another pass. Nothing when it ended.
  static QCoro::Task<void> release(FoundationRunHandle run, std::string reason);

 private:
  Services m_services;
  std::shared_ptr<FoundationWorkerTurns> m_workerTurns;
  std::shared_ptr<FoundationRemoteLaneHandoff> m_handoff;
  std::shared_ptr<FoundationRunPublication> m_publication;
  std::shared_ptr<FoundationRunDelivery> m_delivery;
  std::shared_ptr<FoundationRunReconciliation> m_reconciliation;
};

}  // namespace trevix
