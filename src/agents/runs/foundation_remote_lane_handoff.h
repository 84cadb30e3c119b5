#pragma once

// The ticket lane of a run on a code host, handed to any machine: retired on this machine once
// its exact checkpoint is pushed (before pull-request delivery, or when the run goes back to the
// queue), and rebuilt at that checkpoint when this run has to work in it again.
//
// Lifetime: a component of the road, shared by std::shared_ptr; its tasks keep the run they were
// given (its access writes the lane alone) and the orchestrator until they end. Runs on the
// engine's event loop.

#include "agents/runs/foundation_run_access.h"
#include "models/rivu_local_repository_attachment.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class RivuGitRepositoryOrchestrator;
struct FoundationPreparedRun;
struct RivuRunCheckpoint;

class FoundationRemoteLaneHandoff {
 public:
  // The run it works on; it writes the lane.
  using Run = FoundationRunAccess<FoundationRunLaneState>;

  explicit FoundationRemoteLaneHandoff(std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator);

  // Nothing for a run that is not on a code host. Refuses anything but the exact pushed
  // checkpoint before git is touched; a failure leaves the retirement pending.
  QCoro::Task<void> retireRemoteTicketLaneForCrossHostHandoff(Run access,
                                                              RivuRunCheckpoint checkpoint,
                                                              FoundationPreparedRun prepared);
  // The prepared run unchanged unless the lane was retired; else the lane rebuilt exactly at the
  // pushed checkpoint, which becomes the run's prepared lane.
  QCoro::Task<FoundationPreparedRun> rematerializeRetiredRemoteTicketLane(
      Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared);
  // The absolute project folder inside a lane. Without the attachments and runner of the
  // run (a run the tests drive alone) the folder is the lane joined with the project path.
  static QCoro::Task<std::string> resolveLaneProjectDirectory(
      FoundationRunHandle access, std::string laneFolder, std::string projectPath,
      std::optional<RivuLocalRepositoryAttachment> attachment, bool importLinkedSource = false);

 private:
  std::shared_ptr<RivuGitRepositoryOrchestrator> m_orchestrator;
};

}  // namespace trevix
