/*
 * Takes a remote run's ticket lane away from this host once its pushed checkpoint is proven, and
 * rebuilds it there when the run needs it again. Retirement and rebuilding share three fields of
 * the run's lane state: remoteLaneRetired, remoteLaneRetirementPending and preparedRun. Retirement
 * sets the first, or leaves the second set when it fails; rebuilding acts only when the first is
 * set, and clears it once the new lane matches the checkpoint. Both compare commit ids before they
 * change the retired flag, so a lane at another commit is refused. The project folder is resolved
 * again after a rebuild, and a static helper does this for other callers too.
 */
#include "agents/runs/foundation_remote_lane_handoff.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_preparation.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/source/rivu_project_source_resolver.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <filesystem>
#include <utility>

namespace trevix {

namespace {

// The lane may name its branch as a full ref while the checkpoint is compared by its short name,
// so this prefix is cut off first.
constexpr std::string_view kLaneHeadsPrefix = "refs/heads/";

}  // namespace

FoundationRemoteLaneHandoff::FoundationRemoteLaneHandoff(
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator)
    : m_orchestrator(std::move(orchestrator)) {}

QCoro::Task<void> FoundationRemoteLaneHandoff::retireRemoteTicketLaneForCrossHostHandoff(
    Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared) {
  // A run without a remote connection leaves here with its lane flags untouched.
  if (!prepared.remoteConnected) co_return;
  const FoundationActiveRunState& state = access.state();
  // Cleared before the attempt, so that the flag is set afterwards only if this attempt failed.
  access.lane().remoteLaneRetirementPending = false;
  std::exception_ptr failure;
  try {
    // For example, a lane at "refs/heads/ticket-7" is compared as "ticket-7"; a name without the
    // prefix stays as it is.
    std::string branch = prepared.ticketLane.revisionRef();
    if (branch.starts_with(kLaneHeadsPrefix)) branch.erase(0, kLaneHeadsPrefix.size());
    // The run's latest checkpoint must be pushed, be the one passed in by both id and commit, and
    // lie on this lane's branch. If one of these fails, retiring the lane could drop work that the
    // remote does not hold.
    const bool exact = state.lane.latestCheckpointPushed && state.lane.latestCheckpoint &&
                       state.lane.latestCheckpoint->id == checkpoint.id &&
                       state.lane.latestCheckpoint->commitSha == checkpoint.commitSha &&
                       checkpoint.branch == branch;
    if (!exact) {
      throw PlatformStateError(
          "Trevix Rivu will not hand off a remote run without its exact pushed ticket "
          "checkpoint.");
    }
    QCoro::Task<RivuRepositoryOperationResult> retiring = m_orchestrator->retireTicketLane(
        prepared.descriptor, checkpoint.commitSha, prepared.ticketLane);
    const RivuRepositoryOperationResult retired = co_await std::move(retiring);
    // Success alone is not enough: a result with no revision, or with another one, also counts as
    // a failure.
    if (!retired.succeeded() || retired.revision() != checkpoint.commitSha) {
      throw PlatformStateError(retired.failureMessage().value_or(
          "Trevix Rivu could not retire the exact remote ticket lane before cross-host "
          "handoff."));
    }
    // Set only after git confirmed the commit; rematerializeRetiredRemoteTicketLane does nothing
    // until it is set.
    access.lane().remoteLaneRetired = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The refusal above and a failed git operation both end here, so the caller gets the original
    // exception and the lane state still shows the unfinished retirement.
    access.lane().remoteLaneRetirementPending = true;
    std::rethrow_exception(failure);
  }
}

QCoro::Task<FoundationPreparedRun>
FoundationRemoteLaneHandoff::rematerializeRetiredRemoteTicketLane(Run access,
                                                                  RivuRunCheckpoint checkpoint,
                                                                  FoundationPreparedRun prepared) {
  const FoundationActiveRunState& state = access.state();
  // A lane that was not retired is still in place, so there is nothing to fetch or rebuild.
  if (!state.lane.remoteLaneRetired) co_return prepared;
  if (!prepared.remoteConnected || !state.lane.latestCheckpointPushed) {
    throw PlatformStateError(
        "Only an exact pushed remote checkpoint can rematerialize a retired ticket lane.");
  }
  // The authenticated descriptor serves the refresh and the lane preparation only; the prepared
  // run returned below keeps its earlier descriptor.
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
      access.authenticatedRemoteDescriptor(prepared.descriptor);
  const RivuRepositoryMaterializationDescriptor remote = co_await std::move(authenticating);
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      m_orchestrator->refreshObjectStore(remote);
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  // The revision is required as well as success, because it is dereferenced to prepare the lane.
  if (!refreshed.succeeded() || !refreshed.revision()) {
    throw PlatformStateError(refreshed.failureMessage().value_or(
        "Trevix Rivu could not refresh the remote ticket checkpoint."));
  }
  // The lane is recreated on its branch, synchronized with the branch's pushed checkpoint.
  QCoro::Task<RivuRepositoryOperationResult> preparing =
      m_orchestrator->prepareTicketLane(*refreshed.revision(), remote, prepared.ticketLane);
  const RivuRepositoryOperationResult rebuilt = co_await std::move(preparing);
  if (!rebuilt.succeeded() || rebuilt.revision() != checkpoint.commitSha) {
    throw PlatformStateError(rebuilt.failureMessage().value_or(
        "The rematerialized ticket lane does not match its exact pushed checkpoint."));
  }
  QCoro::Task<std::string> resolving =
      resolveLaneProjectDirectory(access, prepared.ticketLane.sourceDirectory(),
                                  state.context.project.pathInRepository, prepared.attachment);
  const std::string projectDirectory = co_await std::move(resolving);
  // A missing or blank base in the checkpoint keeps the base revision that the run was prepared
  // with.
  const std::string base = text::trim(checkpoint.baseCommitSha.value_or(""));
  FoundationPreparedRun next = prepared;
  next.baseRevision = base.empty() ? prepared.baseRevision : base;
  next.projectDirectory = projectDirectory;
  // Written last: an exception in an earlier step leaves the lane marked as retired, so a later
  // call starts the rebuild again.
  access.lane().preparedRun = next;
  access.lane().remoteLaneRetired = false;
  co_return next;
}

QCoro::Task<std::string> FoundationRemoteLaneHandoff::resolveLaneProjectDirectory(
    FoundationRunHandle access, std::string laneFolder, std::string projectPath,
    std::optional<RivuLocalRepositoryAttachment> attachment, bool importLinkedSource) {
  const FoundationRunServices& services = access.services();
  // Both services are needed to resolve linked sources; without either one, the folder is computed
  // from the path alone.
  if (!services.repositoryAttachments || !services.runner) {
    const std::string root = RivuRepositoryAttachmentsImpl::normalizeProjectRoot(projectPath);
    // With the lane "/lanes/a", the root "apps/web" gives "/lanes/a/apps/web", while "." gives the
    // lane folder itself, without a trailing "/.".
    co_return root == "." ? laneFolder : (std::filesystem::path(laneFolder) / root).string();
  }
  RivuProjectSourceResolver resolver(services.repositoryAttachments, services.runner);
  QCoro::Task<std::string> resolving =
      resolver.resolve(std::move(laneFolder), std::move(projectPath),
                       RivuProjectSourceOptions{.attachment = std::move(attachment),
                                                .importLinkedSource = importLinkedSource});
  co_return co_await std::move(resolving);
}

}  // namespace trevix
