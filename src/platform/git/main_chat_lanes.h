#pragma once

// The lane orchestrator's area of Main Chat lanes: the persistent worktree of a project that
// stands on the branch of its current delivery generation, with lane-state.json beside it as its
// crash-recovery record. Checkpoints record the new head; realignment moves the worktree onto the
// next generation; recovery brings it onto the cloud's generation. Git is touched only while the
// stored record is the one the caller holds.
//
// Lifetime: a member of RivuGitRepositoryOrchestrator over its GitLaneContext; the caller keeps
// the orchestrator alive until each task it started has finished. Runs on the event loop.

#include "platform/git/git_lane_requests.h"
#include "platform/git/rivu_main_chat_lane_result.h"
#include "platform/git/rivu_repository_integration_lock.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class GitLaneContext;
class LaneCheckpoints;
class LaneMaterialization;
class SourceLanes;

class MainChatLanes {
 public:
  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Trail = std::vector<RivuPlatformCommandResult>;

  // What a Main Chat failure carries besides its code and sentence.
  struct FailureDetails {
    Trail commandResults;
    std::vector<std::string> paths;
    std::optional<RivuMainChatLaneState> state;
  };

  MainChatLanes(const GitLaneContext& context, const LaneMaterialization& materialization,
                const SourceLanes& sourceLanes, const LaneCheckpoints& checkpoints)
      : m_context(context),
        m_materialization(materialization),
        m_sourceLanes(sourceLanes),
        m_checkpoints(checkpoints) {}

  // Throws unless the Main Chat lane lies inside this repository's materialisation.
  static void validateMainChatLaneOwner(const Descriptor& descriptor,
                                        const RivuMainChatLaneDescriptor& laneDescriptor);
  // A failed result with the given lane and state; it never counts as a changed record.
  static RivuMainChatLaneResult mainChatFailure(RivuMainChatLaneDescriptor laneDescriptor,
                                                std::string_view failureCode,
                                                std::string failureMessage,
                                                RivuRepositoryOperation operation,
                                                FailureDetails details = {});

  // Checkpoints the lane's work and moves the recorded head and checkpoint id. No git command
  // runs unless lane-state.json still holds `expectedState`.
  QCoro::Task<RivuMainChatLaneResult> checkpointMainChatLane(
      MainChatCheckpointRequest request) const;
  // Moves the persistent worktree onto the next generation's fresh branch at the verified
  // default revision and rotates lane-state.json. Resumable after a crash at any step.
  QCoro::Task<RivuMainChatLaneResult> realignMainChatLaneAfterIntegration(
      MainChatRealignRequest request, IntegrationLockContext context) const;
  // As above after a discard: a conflicted merge is aborted first and the discarded branch is
  // deleted locally afterwards, only at its recorded head.
  QCoro::Task<RivuMainChatLaneResult> realignMainChatLaneAfterDiscard(
      MainChatRealignRequest request, IntegrationLockContext context) const;
  // Brings the worktree onto the cloud's generation and writes a fresh record; whenever cloud,
  // record and branch disagree it leaves the lane untouched and fails.
  QCoro::Task<RivuMainChatLaneResult> recoverMainChatLane(
      Descriptor descriptor, RivuMainChatLaneState expectedState,
      RivuMainChatLaneDescriptor laneDescriptor) const;
  // Records the generation's draft pull request in lane-state.json; throws on every failure.
  QCoro::Task<RivuMainChatLaneState> recordMainChatPullRequestMirror(
      MainChatPullRequestMirror mirror) const;

 private:
  struct Realigning;
  struct Recovering;

  // Steps of the realignment, in order; each returns the failure that ends it.
  QCoro::Task<std::optional<RivuMainChatLaneResult>> verifyMainLine(
      Realigning& realigning, IntegrationLockContext context) const;
  QCoro::Task<std::optional<RivuMainChatLaneResult>> moveToNextBranch(Realigning& realigning) const;
  QCoro::Task<std::optional<RivuMainChatLaneResult>> verifyNextLane(Realigning& realigning) const;
  QCoro::Task<RivuMainChatLaneResult> rotateRecord(Realigning& realigning) const;
  // Steps of the discard around the realignment.
  QCoro::Task<std::optional<RivuMainChatLaneResult>> abortDiscardedMerge(
      const MainChatRealignRequest& request, const RivuMainChatLaneState& stored,
      Trail& trail) const;
  QCoro::Task<RivuMainChatLaneResult> retireDiscardedBranch(const MainChatRealignRequest& request,
                                                            RivuMainChatLaneResult realigned,
                                                            Trail trail) const;
  // Steps of the recovery.
  QCoro::Task<std::optional<RivuMainChatLaneResult>> verifyRecoveredHead(
      Recovering& recovering) const;
  QCoro::Task<RivuMainChatLaneResult> writeRecoveredRecord(Recovering& recovering) const;

  const GitLaneContext& m_context;
  const LaneMaterialization& m_materialization;
  const SourceLanes& m_sourceLanes;
  const LaneCheckpoints& m_checkpoints;
};

}  // namespace trevix
