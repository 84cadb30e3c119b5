#pragma once

// The lane orchestrator's area that turns the complete current state of a source lane (ticket or
// Main Chat) into at most one commit on its branch, described by a RivuRepositoryCheckpoint, and
// pushes the branch when asked. It refuses when the lane no longer holds exactly what the caller
// inspected, or holds merge conflicts other than those the worker was asked to resolve.
//
// Lifetime: a member of RivuGitRepositoryOrchestrator over its GitLaneContext; the caller keeps
// the orchestrator alive until each task it started has finished. Runs on the event loop.

#include "platform/git/git_lane_requests.h"
#include "platform/git/rivu_repository_operation_result.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class GitLaneContext;

class LaneCheckpoints {
 public:
  using Result = RivuRepositoryOperationResult;

  explicit LaneCheckpoints(const GitLaneContext& context) : m_context(context) {}

  // A ticket lane's checkpoint (operation checkpointTicket). On success `paths` is the scope that
  // was committed.
  QCoro::Task<Result> checkpointTicket(CheckpointRequest request) const;
  // Any source lane (operation checkpointSourceLane); failures are worded for source lanes.
  QCoro::Task<Result> checkpointSourceLane(CheckpointRequest request) const;
  // The shared procedure, worded for tickets, under operation checkpointTicket.
  QCoro::Task<Result> checkpoint(CheckpointRequest request) const;

 private:
  struct Input;
  struct Progress;

  Input checkInput(CheckpointRequest request) const;
  // The steps of checkpoint(), in order. Each returns the refusal that ends the checkpoint.
  QCoro::Task<std::optional<Result>> probeLane(const Input& input, Progress& progress) const;
  QCoro::Task<std::optional<Result>> readLane(const Input& input, Progress& progress) const;
  QCoro::Task<std::optional<Result>> verifyBase(const Input& input, Progress& progress) const;
  QCoro::Task<std::optional<Result>> checkScope(const Input& input, Progress& progress) const;
  QCoro::Task<std::optional<Result>> stageLane(const Input& input, Progress& progress) const;
  QCoro::Task<std::optional<Result>> repairWhitespace(const Input& input, Progress& progress) const;
  QCoro::Task<std::optional<Result>> commitIfChanged(const Input& input, Progress& progress) const;
  QCoro::Task<std::optional<Result>> readCheckpoint(const Input& input, Progress& progress) const;
  QCoro::Task<Result> pushIfAsked(const Input& input, Progress& progress) const;

  const GitLaneContext& m_context;
};

}  // namespace trevix
