#pragma once

// The checkpoints of one ticket run: the lane's whole change set committed on the ticket branch
// (pushed when the repository is on a code host), recorded with its hand-off on the run, and the
// draft pull request that keeps a pushed branch reviewable. Checkpoints of a run never overlap:
// each waits for the one before it, whatever that one's outcome.
//
// Lifetime: a component of the road, shared by std::shared_ptr; its tasks keep the run they were
// given (its access writes the lane alone) and the services until they end. Runs on the engine's
// event loop.

#include "agents/runs/foundation_run_access.h"
#include "base/error.h"
#include "models/rivu_run_checkpoint.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class RivuGitHubPullRequestService;
class RivuGitRepositoryOrchestrator;

// The checkpoint commit exists in the lane, but its exact branch did not reach the remote.
class CheckpointPushFailure : public Error {
 public:
  static constexpr std::string_view kCode = "checkpoint_push_failed";
  explicit CheckpointPushFailure(std::string message)
      : Error(std::string(kCode), std::move(message)) {}
};

class FoundationRunCheckpoints {
 public:
  static constexpr std::size_t kSummaryLimit = 3500;
  static constexpr std::size_t kNextActionLimit = 900;
  static constexpr std::size_t kLimitationLimit = 900;
  static constexpr std::size_t kTitleLimit = 256;
  static constexpr const char* kCheckpointingStep = "Creating a durable source checkpoint.";

  // The run it works on; it writes the lane and its checkpoints.
  using Run = FoundationRunAccess<FoundationRunLaneState>;

  struct Services {
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<RivuGitHubPullRequestService> pullRequests;
  };

  struct Request {
    std::string nextAction;
    std::string summary;
    std::optional<std::string> acknowledgedSteeringInstructionId = std::nullopt;
    std::vector<std::string> resolvedConflictPaths = {};
  };

  explicit FoundationRunCheckpoints(Services services);

  // One link of the run's checkpoint chain: starts once the checkpoints asked before it have
  // ended, and gives this checkpoint's own result or error.
  QCoro::Task<RivuRunCheckpoint> checkpoint(Run access, Request request);
  // Makes sure the pushed checkpoint's branch has its draft pull request, and records it; a
  // failure is remembered as the run's draft pull request failure, never thrown.
  QCoro::Task<void> ensureDraftPullRequest(Run access, RivuRunCheckpoint checkpoint);

  // Why the run may not go on to delivery after this checkpoint (at most 900 characters), or
  // nothing.
  static std::optional<std::string> limitationAfterCheckpoint(
      const FoundationActiveRunState& state, const RivuRunCheckpoint& checkpoint,
      const FoundationPreparedRun& prepared);
  // Changes no file but owes configured delivery actions after integration.
  static bool isRequiredDeliveryOnlyCheckpoint(const RivuRunCheckpoint& checkpoint);
  // "Trevix Rivu checkpoint for <code>. This draft pull request preserves …".
  static std::string draftPullRequestBody(const std::string& ticketCode);

 private:
  QCoro::Task<RivuRunCheckpoint> performCheckpoint(Run access, Request request);
  // The backend's record of the made checkpoint, its acknowledged steering and, once pushed,
  // its draft pull request.
  QCoro::Task<RivuRunCheckpoint> recordCheckpoint(Run access, Request request,
                                                  RivuRunCheckpoint checkpoint, bool pushed);

  Services m_services;
};

}  // namespace trevix
