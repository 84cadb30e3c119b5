/*
 * Commits a ticket run's worktree, records that commit with its hand-off at the host gateway and,
 * for a pushed branch, finds or opens the draft pull request. checkpoint() queues its callers on
 * the lane's chain and passes each to performCheckpoint(), which inspects the lane, commits it and
 * goes on to recordCheckpoint(). The steps share the lane's state: they read the prepared run from
 * it and leave the latest checkpoint, the draft pull request and its failure there.
 * limitationAfterCheckpoint() turns that state into the reason, if there is one, to stop short of
 * delivery.
 */
#include "agents/runs/foundation_run_checkpoints.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runtimes/agent_client.h"
#include "base/async/copied.h"
#include "base/clock.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/foundation/rivu_git_hub_installation_token.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/code_host/rivu_git_hub_pull_request_service.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

// The outcome the claimed run's last checkpoint declared, when it declared one.
std::optional<std::string> declaredWorkerOutcome(const RivuRun& run) {
  // The last checkpoint alone counts: when it has no hand-off the answer is nothing, even if an
  // older checkpoint declared an outcome.
  if (run.checkpoints.empty() || !run.checkpoints.back().handoff) return std::nullopt;
  return run.checkpoints.back().handoff->workerOutcome;
}

// A requested stop outranks the worker's own report, and that report outranks what the claimed
// run's last checkpoint says. A worker that reported "ready" before a stop was asked is thus
// handed off as "stopped", which keeps isRequiredDeliveryOnlyCheckpoint() from accepting the
// checkpoint.
std::optional<std::string> handoffWorkerOutcome(const FoundationActiveRunState& state) {
  if (state.stopRequested()) return "stopped";
  if (state.worker.workerOutcome) return state.worker.workerOutcome->state;
  return declaredWorkerOutcome(state.context.run);
}

// The run's record of the checkpoint commit the lane made.
RivuRunCheckpoint checkpointOf(const RivuRepositoryCheckpoint& made,
                               const FoundationPreparedRun& prepared, const std::string& message,
                               const std::string& hostId, RivuRunHandoff handoff) {
  // The base is the revision the run was prepared from, so recordCheckpoint() can tell a branch
  // that moved from one that still stands on its base.
  return RivuRunCheckpoint{.id = made.id(),
                           .sequence = 0,
                           .branch = made.branchName(),
                           .commitSha = made.revision(),
                           .baseCommitSha = prepared.baseRevision,
                           .message = message,
                           .paths = made.paths(),
                           .createdByHostId = hostId,
                           .createdAtIso8601 = made.createdAt().toIso8601(),
                           .handoff = std::make_shared<const RivuRunHandoff>(std::move(handoff))};
}

}  // namespace

FoundationRunCheckpoints::FoundationRunCheckpoints(Services services)
    : m_services(std::move(services)) {}

QCoro::Task<RivuRunCheckpoint> FoundationRunCheckpoints::checkpoint(Run access, Request request) {
  const FoundationActiveRunState& state = access.state();
  // The old end of the chain is read and the new link installed before the first co_await. On the
  // one event loop no second caller can come between, so two checkpoints never wait for the same
  // predecessor.
  const Future<> previous = state.lane.checkpointChain;
  const Completer<> link;
  access.lane().checkpointChain = link.future();
  try {
    co_await previous;
  } catch (...) {
    // Policy: an earlier checkpoint's failure belongs to its own caller.
  }
  // The error is held back instead of leaving at once, because the link has to be completed first.
  std::exception_ptr failure;
  std::optional<RivuRunCheckpoint> made;
  try {
    QCoro::Task<RivuRunCheckpoint> performing = performCheckpoint(access, std::move(request));
    made = co_await std::move(performing);
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike. If A fails while B waits for A's link, B still starts
  // and only A's caller sees the error; a link left open would block every later checkpoint of the
  // run.
  link.tryComplete();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*made);
}

QCoro::Task<RivuRunCheckpoint> FoundationRunCheckpoints::performCheckpoint(Run access,
                                                                           Request request) {
  const FoundationActiveRunState& state = access.state();
  // While local edits are being preserved no new commit is made. The answer is the lane's latest
  // checkpoint, else the last one the claimed run came with, else a coded error that callers can
  // tell from a plain state error.
  if (state.lane.preservingLocalEdits) {
    if (state.lane.latestCheckpoint) co_return copied(*state.lane.latestCheckpoint);
    if (!state.context.run.checkpoints.empty()) co_return state.context.run.checkpoints.back();
    throw RivuPlatformFoundationException(
        "attached_main_sync_original_checkpoint_unavailable",
        "The accepted source checkpoint is unavailable during local-edit recovery.");
  }
  // A finished run answers with the checkpoint it already has and drops the new request's texts.
  // The claimed run's older checkpoints are not consulted here, unlike above.
  if (state.isFinished()) {
    if (state.lane.latestCheckpoint) co_return copied(*state.lane.latestCheckpoint);
    throw PlatformStateError("The run lease is no longer checkpointable.");
  }
  if (!state.lane.preparedRun)
    throw PlatformStateError("The ticket worktree is not ready to checkpoint.");
  // Taken by value because `state` refers to the live run and the steps below suspend several
  // times: descriptor, lane and base then all stem from one preparation.
  const FoundationPreparedRun prepared = *state.lane.preparedRun;
  // Read before renewPhase() is given the checkpointing step, so that the hand-off names the step
  // the run was on when the checkpoint was asked for.
  const std::string stepBefore = state.claim.currentStep;
  co_await access.renewPhase(RivuRunPhase::checkpointing, kCheckpointingStep,
                             /*allowDuringDrain=*/true);

  // Policy: stop at the first refusal; nothing reaches the backend before the commit stands.
  const RivuGitRepositoryOrchestrator& git = *m_services.orchestrator;
  QCoro::Task<RivuRepositoryOperationResult> inspecting =
      git.inspectTicketLane(prepared.descriptor, prepared.ticketLane);
  const RivuRepositoryOperationResult inspection = co_await std::move(inspecting);
  // A lane that cannot be read ends the attempt here, since the paths of this inspection become
  // the scope the commit is held to.
  if (!inspection.succeeded()) {
    throw PlatformStateError(
        inspection.failureMessage().value_or("The ticket worktree could not be read."));
  }
  // Only this copy is exchanged for the authenticated descriptor; `prepared` keeps the plain one.
  // A repository without a remote needs no authentication.
  RivuRepositoryMaterializationDescriptor descriptor = prepared.descriptor;
  if (prepared.remoteConnected) {
    QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
        access.authenticatedRemoteDescriptor(descriptor);
    descriptor = co_await std::move(authenticating);
  }
  const std::string message = FoundationRunText::threadName(state.context);
  // Commit and push are one request, so one result has to answer for both; the checks below tell
  // the two apart.
  CheckpointRequest checkpointRequest{.baseRevision = prepared.baseRevision,
                                      .descriptor = std::move(descriptor),
                                      .launchIdentity = access.identity(),
                                      .lane = prepared.ticketLane,
                                      .message = message,
                                      .expectedScope = inspection.paths(),
                                      .push = prepared.remoteConnected,
                                      .resolvedConflictPaths = request.resolvedConflictPaths};
  QCoro::Task<RivuRepositoryOperationResult> committing =
      git.checkpointTicket(std::move(checkpointRequest));
  const RivuRepositoryOperationResult result = co_await std::move(committing);
  // No checkpoint means that no commit was made, which is a plain state error and not a push
  // failure.
  if (!result.checkpoint()) {
    throw PlatformStateError(
        result.failureMessage().value_or("Trevix Rivu could not create a checkpoint."));
  }
  const RivuRepositoryCheckpoint& made = *result.checkpoint();
  // Here the commit exists. With a remote, a missing push time is a failure even if the operation
  // reports success; without a remote, it is the normal case. The throw comes before the lane's
  // latest checkpoint is set, so that still names the previous one.
  if (!result.succeeded() || (prepared.remoteConnected && !made.pushedAt())) {
    throw CheckpointPushFailure(result.failureMessage().value_or(
        "The checkpoint remains local because its exact branch was not pushed."));
  }

  // Summary and next action are cut to 3500 and 900; a run prepared without a client gets an empty
  // backend name.
  RivuRunHandoff handoff{
      .summary = FoundationRunFailure::bounded(request.summary, kSummaryLimit),
      .nextAction = FoundationRunFailure::bounded(request.nextAction, kNextActionLimit),
      .agentBackend = prepared.client ? prepared.client->backend() : std::string(),
      .createdAtIso8601 = access.services().clock->now().toIso8601(),
      .providerThreadId = state.worker.threadId,
      .currentStep = stepBefore,
      .workerOutcome = handoffWorkerOutcome(state),
      .remainingRequirements = std::nullopt,
      .requiredDeliveryActionIds = state.delivery.requiredDeliveryActionIds,
      // Live ticket output comes with its own part of the road: no assistant message is kept.
      .assistantMessages = std::nullopt};
  RivuRunCheckpoint checkpoint =
      checkpointOf(made, prepared, message, access.identity().hostId(), std::move(handoff));
  // A checkpoint made while publication conflicts are being resolved stays on the lane: the
  // gateway gets no record of it and no pull request is sought. It counts as not pushed here,
  // whatever its push time says.
  if (state.lane.resolvingPublicationConflicts) {
    access.lane().latestCheckpoint = checkpoint;
    access.lane().latestCheckpointPushed = false;
    co_return checkpoint;
  }
  co_return co_await recordCheckpoint(access, std::move(request), std::move(checkpoint),
                                      made.pushedAt().has_value());
}

QCoro::Task<RivuRunCheckpoint> FoundationRunCheckpoints::recordCheckpoint(
    Run access, Request request, RivuRunCheckpoint checkpoint, bool pushed) {
  const FoundationActiveRunState& state = access.state();
  QCoro::Task<RivuRunCheckpointResult> recording = access.services().hostGateway->checkpointRun(
      access.identity(), state.claim.lease, request.acknowledgedSteeringInstructionId, checkpoint,
      pushed);
  // The gateway answers before any local state changes. If the call throws, the steering
  // instruction stays pending and the lane keeps its previous checkpoint.
  const RivuRunCheckpointResult recorded = co_await std::move(recording);
  if (request.acknowledgedSteeringInstructionId) {
    const std::string acknowledged = *request.acknowledgedSteeringInstructionId;
    access.lane().acknowledgedSteeringInstructionId = acknowledged;
    access.clearSteeringInstruction(acknowledged);
  }
  access.lane().latestCheckpoint = checkpoint;
  // Taken from the gateway's answer, which need not equal the `pushed` value sent to it.
  access.lane().latestCheckpointPushed = recorded.pushedToRemote;
  // A commit equal to its base has no change to review, and GitHub opens no pull request without
  // commits between base and head.
  if (pushed && checkpoint.commitSha != checkpoint.baseCommitSha) {
    co_await ensureDraftPullRequest(access, checkpoint);
  }
  co_return checkpoint;
}

QCoro::Task<void> FoundationRunCheckpoints::ensureDraftPullRequest(Run access,
                                                                   RivuRunCheckpoint checkpoint) {
  const FoundationActiveRunState& state = access.state();
  const RivuRepository& repository = state.context.repository;
  const std::string repositoryId =
      repository.providerRepositoryId ? text::trim(*repository.providerRepositoryId) : "";
  // Without a provider id there is nothing to open, and no failure is remembered. For a
  // remote-connected checkpoint with changed paths, limitationAfterCheckpoint() still reports the
  // absent pull request.
  if (repositoryId.empty()) co_return;
  // Policy: any failure is remembered for the limitation check; the checkpoint itself stands.
  std::exception_ptr failure;
  try {
    QCoro::Task<RivuGitHubInstallationToken> minting = access.freshGitHubInstallationToken();
    const RivuGitHubInstallationToken token = co_await std::move(minting);
    const std::string code = text::trim(state.context.ticket.code);
    const std::string baseBranch =
        text::firstNonBlank({repository.defaultBranch}).value_or("main");
    // The title starts with the ticket code, as in "AB-12 - Fix login", so cutting it to the limit
    // costs the end of a long title and not the code.
    RivuGitHubPullRequestService::DraftRequest draft{
        .token = token.token,
        .providerRepositoryId = repositoryId,
        .baseBranch = baseBranch,
        .headBranch = checkpoint.branch,
        .headSha = checkpoint.commitSha,
        .title = text::utf16Prefix(code + " - " + state.context.ticket.ticket.title, kTitleLimit),
        .body = draftPullRequestBody(code)};
    QCoro::Task<RivuGitHubPullRequest> opening =
        m_services.pullRequests->findOrCreateDraft(std::move(draft));
    const RivuGitHubPullRequest pullRequest = co_await std::move(opening);
    QCoro::Task<RivuDraftPullRequestRecord> recording =
        access.services().hostGateway->recordDraftPullRequest(access.identity(), state.claim.lease,
                                                              checkpoint, pullRequest);
    access.lane().draftPullRequest = co_await std::move(recording);
    // Cleared only once the record stands, so an earlier checkpoint's failure stops blocking
    // delivery after a later one succeeds.
    access.lane().draftPullRequestFailure.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  // Covers each step from minting the token to recording the pull request. An already recorded
  // pull request stays in the lane, but limitationAfterCheckpoint() looks at the failure first.
  if (failure) {
    access.lane().draftPullRequestFailure =
        FoundationRunFailure::bounded(FoundationRunFailure::readable(failure), kLimitationLimit);
  }
}

std::string FoundationRunCheckpoints::draftPullRequestBody(const std::string& ticketCode) {
  return "Trevix Rivu checkpoint for " + ticketCode +
         ". This draft pull request preserves the ticket branch for review, validation, and "
         "later integration.";
}

bool FoundationRunCheckpoints::isRequiredDeliveryOnlyCheckpoint(
    const RivuRunCheckpoint& checkpoint) {
  const std::shared_ptr<const RivuRunHandoff>& handoff = checkpoint.handoff;
  // No paths, outcome "ready" and one owed action id give true; the same with outcome "stopped",
  // or with an empty list of ids, gives false.
  return checkpoint.paths.empty() && handoff && handoff->workerOutcome == "ready" &&
         handoff->requiredDeliveryActionIds && !handoff->requiredDeliveryActionIds->empty();
}

std::optional<std::string> FoundationRunCheckpoints::limitationAfterCheckpoint(
    const FoundationActiveRunState& state, const RivuRunCheckpoint& checkpoint,
    const FoundationPreparedRun& prepared) {
  // Without changed paths there is nothing to review, hence no limitation. The exception is a
  // delivery-only checkpoint whose commit differs from its base: it needs its pull request like a
  // source change.
  if (checkpoint.paths.empty()) {
    if (!isRequiredDeliveryOnlyCheckpoint(checkpoint)) return std::nullopt;
    if (checkpoint.commitSha == checkpoint.baseCommitSha) return std::nullopt;
  }
  if (!prepared.remoteConnected) return std::nullopt;
  // Asked before the check for a missing pull request, because the failure says why it is missing.
  // The failure text may itself be 900 long; then the cut removes its end and the closing
  // sentences.
  if (state.lane.draftPullRequestFailure) {
    return text::utf16Prefix(
        "The source checkpoint was pushed, but Trevix Rivu could not open or verify its draft "
        "pull request: " +
            *state.lane.draftPullRequestFailure +
            " Review, candidate validation, evidence, merge, and default-branch tip "
            "verification remain pending. Trevix Rivu did not report the ticket complete.",
        kLimitationLimit);
  }
  // A pull request recorded in this session or a number the run was claimed with is enough.
  if (!state.lane.draftPullRequest && !state.context.run.draftPullRequestNumber) {
    return "The source checkpoint was pushed, but no identity-matched draft pull request was "
           "recorded. Trevix Rivu did not integrate or report the ticket complete.";
  }
  return std::nullopt;
}

}  // namespace trevix
