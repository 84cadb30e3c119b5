#pragma once

// Integrated main leaving this machine: pushed to the repository's origin and, for a repository
// attached from a checkout here, brought into that checkout with the user's uncommitted edits
// kept; a conflict there is resolved by the worker in an isolated lane, on a fresh thread, while
// the run's own thread, lane and checkpoint are set aside and restored afterwards. Also moves the
// managed main lane to the tip the backend verified after a pull-request merge.
//
// Lifetime: a component of the road, shared by std::shared_ptr; its tasks keep the run they were
// given and the services until they end. Runs on the engine's event loop.

#include "agents/runs/foundation_run_access.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class FoundationWorkerTurns;
class RivuGitRepositoryOrchestrator;
class RivuRepositoryLaneDescriptor;
class RivuRepositoryMaterializationDescriptor;

class FoundationRunPublication {
 public:
  // The run it publishes; it writes the lane, and its conflict turns write the worker's thread
  // and the source scope it follows.
  using Run = FoundationRunAccess<FoundationRunLaneState, FoundationRunWorkerState,
                                  FoundationRunConfigurationState>;

  struct Services {
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<FoundationWorkerTurns> workerTurns;
  };

  // What a publication conflict turn resolves, besides its paths.
  struct ConflictTurn {
    std::vector<std::string> conflictPaths;
    std::string incomingRevision;
    std::string publicationCommitRevision;
    // The attached checkout stage being replayed ("index" or "worktree"), when it is one.
    std::optional<std::string> localChangesStage = std::nullopt;
    std::optional<std::string> validationFailure = std::nullopt;
  };

  explicit FoundationRunPublication(Services services);

  // Throws "attached_main_…" platform failures for a repository with a local default branch, so
  // that the integration retry treats them as the attached checkout's recovery.
  QCoro::Task<void> publishIntegratedMain(Run access,
                                          RivuRepositoryMaterializationDescriptor descriptor);
  // Throws "attached_main_sync_conflict_recovery_pending" when the worker did not resolve them;
  // the run's stop unwinds with FoundationRunControlHandled.
  QCoro::Task<void> resolvePublicationConflicts(Run access, ConflictTurn turn,
                                                RivuRepositoryMaterializationDescriptor descriptor,
                                                RivuRepositoryLaneDescriptor lane);
  // The failure an attached repository reports for `error`: its own "attached_main_" code, else
  // `fallback`, with its readable sentence; retried as the attached default branch's recovery.
  static RivuPlatformFoundationException attachedMainFailure(const std::exception_ptr& error,
                                                             const char* fallback);
  // The verified revision, once the managed main lane stands exactly on it.
  QCoro::Task<std::string> advanceManagedMainLane(
      Run access, RivuRepositoryMaterializationDescriptor descriptor, std::string verifiedRevision);

 private:
  QCoro::Task<void> runConflictTurn(Run access, ConflictTurn turn,
                                    RivuRepositoryMaterializationDescriptor descriptor,
                                    RivuRepositoryLaneDescriptor lane, std::string instruction);

  Services m_services;
};

}  // namespace trevix
