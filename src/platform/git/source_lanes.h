#pragma once

// The lane orchestrator's area of ticket and Main Chat source lanes: worktrees on their own branch
// made to exist (from a base revision, the local branch or its remote checkpoint), brought up to
// their remote checkpoint and inspected. The ticket entries require a ticket lane; the source
// entries accept ticket and Main Chat lanes and word their failures for source lanes.
//
// Lifetime: a member of RivuGitRepositoryOrchestrator over its GitLaneContext; the caller keeps
// the orchestrator alive until each task it started has finished. Runs on the event loop.

#include "platform/git/rivu_repository_operation_result.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class GitLaneContext;
class RivuRepositoryLaneDescriptor;
class RivuRepositoryMaterializationDescriptor;

class SourceLanes {
 public:
  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Lane = RivuRepositoryLaneDescriptor;
  using Result = RivuRepositoryOperationResult;

  explicit SourceLanes(const GitLaneContext& context) : m_context(context) {}

  // Make the lane exist on its own branch (created at `baseRevision`, or at the branch's remote
  // checkpoint when only that exists) and bring an existing clean lane up to its checkpoint.
  // On success `revision` is the lane's HEAD.
  QCoro::Task<Result> prepareTicketLane(std::string baseRevision, Descriptor descriptor,
                                        Lane lane) const;
  QCoro::Task<Result> prepareSourceLane(std::string baseRevision, Descriptor descriptor,
                                        Lane lane) const;
  // Reconciles an existing lane with the remote-tracking copy of its branch: kept when equal or
  // ahead, fast-forwarded when behind and clean; diverged or dirty-and-behind fail untouched.
  // No `revision` when the branch has no remote checkpoint.
  QCoro::Task<Result> synchronizeExistingTicketLane(Descriptor descriptor, Lane lane) const;
  // Checks the lane is intact and reports HEAD and its changed paths (sorted); changes nothing.
  QCoro::Task<Result> inspectTicketLane(Descriptor descriptor, Lane lane) const;
  QCoro::Task<Result> inspectSourceLane(Descriptor descriptor, Lane lane) const;

  // The shared procedures behind both entries: ticket wording, any source lane.
  QCoro::Task<Result> prepare(std::string baseRevision, Descriptor descriptor, Lane lane) const;
  QCoro::Task<Result> inspect(Descriptor descriptor, Lane lane) const;

  // A copy under `operation` whose failure is worded for source lanes.
  static Result relabelSourceLaneResult(RivuRepositoryOperation operation, const Result& result);
  // The source-lane constant of a ticket-worded code (lane_failure::kSourceLaneWording); any
  // other code comes back unchanged.
  static std::optional<std::string> sourceLaneFailureCode(const std::optional<std::string>& code);
  static std::optional<std::string> sourceLaneFailureMessage(
      const std::optional<std::string>& message);

 private:
  using Trail = std::vector<RivuPlatformCommandResult>;

  // The steps of prepare(): a folder without a worktree gets one, an existing lane is checked and
  // synchronised. Both leave the lane's HEAD in `revision`.
  QCoro::Task<std::optional<Result>> createLane(std::string base, const Descriptor& d,
                                                const Lane& lane, std::string& revision,
                                                Trail& trail) const;
  QCoro::Task<std::optional<Result>> checkExistingLane(const RivuPlatformCommandResult& probe,
                                                       const Descriptor& d, const Lane& lane,
                                                       std::string& revision, Trail& trail) const;
  // The synchronisation. A lane known to stand on its branch has the branch's tip as HEAD, which
  // the listing of the branches tells: `head` then receives it, so that no one asks git again.
  struct Synchronized {
    Result result;
    std::optional<std::string> head;
  };
  QCoro::Task<Synchronized> synchronize(Descriptor descriptor, Lane lane, bool onItsBranch) const;

  const GitLaneContext& m_context;
};

}  // namespace trevix
