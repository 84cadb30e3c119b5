/*
 * Takes a checkpointed candidate to main: it validates the exact commit, integrates it, updates
 * the shared Preview, runs the delivery actions and retires the ticket lane.
 * validateAndIntegrate() takes the build slot twice, first for validation and then for
 * integration, and the validation record links the two. Integration goes by pull request when a
 * remote is connected and by integrateLocalCandidate() otherwise. Before a pull request is merged,
 * a pending steering instruction ends the delivery with false. completeVerifiedMerge() closes the
 * run at the host gateway; the lane clean-up after it logs its failures and cannot undo the
 * completion.
 */
#include "agents/runs/foundation_run_delivery.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_remote_lane_handoff.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_publication.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_worker_turns.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/turns/foundation_build_slot.h"
#include "base/async/cancellation.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/cache/rivu_cache_activity_lease.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

namespace {

constexpr std::string_view kDeliveryHeadsPrefix = "refs/heads/";
// Only branches below this prefix are accepted for lane clean-up; what follows it is the ticket
// branch's name.
constexpr std::string_view kManagedBranchPrefix = "refs/heads/trevix/";

// Asked anew before each further step, since an instruction can arrive during any co_await and an
// earlier answer no longer holds.
bool steeringPending(const FoundationActiveRunState& state) {
  return FoundationWorkerTurns::pendingSteeringInstruction(state).has_value();
}

// The backend's refusal of a validation id it holds with other results.
constexpr std::string_view kRecordedWithOtherResults = "already-exists";
constexpr std::size_t kValidationIdLimit = 160;

// "<checkpoint id>-main-preview-<digest of the evidence>", within the identifier bound.
std::string retriedValidationId(const std::string& checkpointId,
                                const RivuCandidateValidation& evidence) {
  // Summary and validation id are left out: the summary follows from the number of checks, and the
  // id is what is being made here.
  const Value held{{"checkResults", evidence.checkResults},
                   {"stepKeys", evidence.stepKeys},
                   {"validationLaneRevision", evidence.validationLaneRevision}};
  // The suffix is 14 characters of text and 16 of digest, 30 in all, so at most 130 of the
  // checkpoint id remain. An id of 150 is cut to 130 and gives exactly 160; the digest, which
  // tells the attempts apart, is never cut.
  const std::string suffix = "-main-preview-" + sha256Hex(toJson(held)).substr(0, 16);
  return text::utf16Prefix(checkpointId, kValidationIdLimit - suffix.size()) + suffix;
}

}  // namespace

// Turns the run's command cancellation into a token the build slot understands, so that a stop
// also reaches a run that is still waiting for its turn. Each use of the slot gets a token of its
// own.
CancellationToken FoundationRunDelivery::slotCancellation(const FoundationRunHandle& access) {
  CancellationSource stopping;
  // The callback holds its own copy of the source, because the local one is gone by the time a
  // stop arrives.
  access.commandCancellation().whenDone([stopping]() mutable { stopping.cancel(); });
  return stopping.token();
}

FoundationRunDelivery::FoundationRunDelivery(Services services) : m_services(std::move(services)) {}

std::string FoundationRunDelivery::validationSummary(std::size_t checkCount) {
  return "Validated the exact candidate revision, base ancestry, diff, clean validation lane, "
         "and " +
         std::to_string(checkCount) + " dependency/analysis operations.";
}

// Throws on a refusal and otherwise gives the result of the integration. False from the steering
// check below means that neither validation nor integration has begun.
QCoro::Task<bool> FoundationRunDelivery::validateAndIntegrate(Run access,
                                                              RivuRunCheckpoint checkpoint,
                                                              FoundationPreparedRun prepared) {
  // From now on the run's next step is delivery, not implementation.
  access.delivery().integrationStageReached = true;
  // The delivery stage is already marked as reached, so it stays marked even when this check or a
  // later step throws.
  const std::string base = text::trim(checkpoint.baseCommitSha.value_or(""));
  if (base.empty()) throw PlatformStateError("The candidate checkpoint has no recorded base.");
  co_await access.renewPhase(RivuRunPhase::validating, kValidatingStep);
  co_await access.announceProgress(
      "checking",
      "The source changes are checkpointed. Trevix is validating that exact candidate before "
      "delivery.");
  if (steeringPending(access.state())) co_return false;
  // A candidate without changed paths may pass only if it owes delivery actions. It is refused
  // with the same code as a failed diff check, so both read as a fault of the candidate's source.
  if (checkpoint.paths.empty() &&
      !FoundationRunCheckpoints::isRequiredDeliveryOnlyCheckpoint(checkpoint)) {
    throw RivuPlatformFoundationException("candidate_source_invalid", kNoFileChanges);
  }
  // The authenticated descriptor serves the refresh alone; the slot's work below uses the plain
  // one in `prepared`.
  RivuRepositoryMaterializationDescriptor remote = prepared.descriptor;
  if (prepared.remoteConnected) {
    QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
        access.authenticatedRemoteDescriptor(prepared.descriptor);
    remote = co_await std::move(authenticating);
  }
  // Done before the slot is asked for, so that other builds do not wait for this refresh.
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      m_services.orchestrator->refreshObjectStore(std::move(remote));
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  if (!refreshed.succeeded()) {
    throw PlatformStateError(refreshed.failureMessage().value_or(
        "Trevix Rivu could not refresh the managed Git object store."));
  }
  // `this` is captured bare, so the delivery object has to outlive both the wait for the slot and
  // the work in it.
  std::function<QCoro::Task<RivuCandidateValidationRecord>(FoundationBuildSlot::Token)> validating =
      [this, access, checkpoint, prepared](FoundationBuildSlot::Token) {
        return validateInSlot(access, checkpoint, prepared);
      };
  QCoro::Task<RivuCandidateValidationRecord> holding =
      m_services.buildSlot->run<RivuCandidateValidationRecord>(
          slotCancellation(access), FoundationBuildSlot::Token(), std::move(validating));
  const RivuCandidateValidationRecord validation = co_await std::move(holding);
  // The slot is given back between validation and integration, and another build may run in the
  // gap. The record stays bound to its candidate revision, and integrateValidatedCandidate()
  // checks the authority again.
  std::function<QCoro::Task<bool>(FoundationBuildSlot::Token)> integrating =
      [this, access, checkpoint, prepared, validation](FoundationBuildSlot::Token) {
        return integrateValidatedCandidate(access, checkpoint, prepared, validation);
      };
  QCoro::Task<bool> delivering = m_services.buildSlot->run<bool>(
      slotCancellation(access), FoundationBuildSlot::Token(), std::move(integrating));
  co_return co_await std::move(delivering);
}

QCoro::Task<RivuCandidateValidationRecord> FoundationRunDelivery::validateInSlot(
    Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared) {
  // Policy: stop at the first refusal; the authority is checked before and after each step.
  access.assertDeliveryAuthority();
  // The cache folder is optional in a lane descriptor, but here it is required: both the activity
  // lease and the source validation work on it.
  const RivuRepositoryLaneDescriptor& validationLane = prepared.descriptor.validationLane();
  if (!validationLane.cacheDirectory()) {
    throw PlatformStateError("The warm validation lane has no managed cache.");
  }
  const std::string cacheFolder = *validationLane.cacheDirectory();
  // Held while the lane's cache is in use, so that pruning never removes it underneath.
  QCoro::Task<std::shared_ptr<RivuCacheActivityLease>> leasing =
      RivuCacheActivityLease::acquire(*m_services.clock, cacheFolder);
  const std::shared_ptr<RivuCacheActivityLease> cacheLease = co_await std::move(leasing);
  // A co_await is not allowed in a catch handler, so the error is kept, the lease released after
  // either outcome, and the error thrown on afterwards.
  std::exception_ptr failure;
  std::optional<RivuCandidateValidationRecord> record;
  try {
    QCoro::Task<RivuCandidateValidationRecord> checking =
        checkInLane(access, checkpoint, prepared, cacheFolder);
    record = co_await std::move(checking);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await cacheLease->release();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*record);
}

// Prepares the validation lane at the candidate, checks the preview declaration there, runs the
// source validation and records the evidence at the gateway. Runs under the cache lease that
// validateInSlot() holds.
QCoro::Task<RivuCandidateValidationRecord> FoundationRunDelivery::checkInLane(
    Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared,
    std::string cacheFolder) {
  const FoundationActiveRunState& state = access.state();
  const std::string base = text::trim(checkpoint.baseCommitSha.value_or(""));
  QCoro::Task<RivuRepositoryOperationResult> laning =
      m_services.orchestrator->prepareCandidateValidationLane(
          CandidateValidationRequest{.baseRevision = base,
                                     .candidateRevision = checkpoint.commitSha,
                                     .descriptor = prepared.descriptor});
  const RivuRepositoryOperationResult lane = co_await std::move(laning);
  // Success without a revision is refused too, because the evidence below names the revision the
  // lane stands on.
  if (!lane.succeeded() || !lane.revision()) {
    // Only this combination blames the candidate's source. The same failure code with a last exit
    // code of 128, say, becomes the plain state error below; the test for an empty list keeps
    // back() valid.
    const bool diffRefused = lane.failureCode() == "candidate_diff_check_failed" &&
                             !lane.commandResults().empty() &&
                             lane.commandResults().back().exitCode == 2;
    if (diffRefused) {
      throw RivuPlatformFoundationException(
          "candidate_source_invalid",
          lane.failureMessage().value_or(
              "The candidate has source formatting or conflict markers to repair."));
    }
    throw PlatformStateError(
        lane.failureMessage().value_or("The candidate did not pass warm-lane validation."));
  }
  co_await access.validatePreviewDeclaration(prepared.descriptor.validationLane());
  // The callback gets its own handle, so the source validation can ask for the authority at any
  // point of its run.
  const FoundationRunHandle authority = access;
  QCoro::Task<std::vector<Value>> checking =
      m_services.sourceValidation->run(FoundationSourceValidation::Inputs{
          .assertDeliveryAuthority = [authority] { authority.assertDeliveryAuthority(); },
          .baseRevision = base,
          .cacheFolder = cacheFolder,
          .cancellation = access.commandCancellation(),
          .candidateRevision = checkpoint.commitSha,
          .projectRoot = state.context.project.pathInRepository,
          .laneDirectory = prepared.descriptor.validationLane().sourceDirectory(),
          .laneJustVerified = *lane.revision() == checkpoint.commitSha});
  std::vector<Value> checks = co_await std::move(checking);
  // The lane's own steps come first and the static analysis last; the order is part of what
  // retriedValidationId() digests.
  std::vector<std::string> stepKeys = lane.validationStepKeys();
  stepKeys.push_back("source_static_analysis");
  // Counted before the checks are moved into the evidence, after which the vector can no longer be
  // relied on.
  const std::size_t checkCount = checks.size();
  // The first attempt uses a plain id: checkpoint "c1" is recorded as "c1-main-preview".
  RivuCandidateValidation evidence{.checkResults = std::move(checks),
                                   .stepKeys = std::move(stepKeys),
                                   .summary = validationSummary(checkCount),
                                   .validationId = checkpoint.id + "-main-preview",
                                   .validationLaneRevision = *lane.revision()};
  const std::shared_ptr<RivuHostGateway> hosts = access.services().hostGateway;
  try {
    // The evidence is passed as a copy, since a refusal below needs it a second time.
    QCoro::Task<RivuCandidateValidationRecord> recording = hosts->recordCandidateValidation(
        access.identity(), state.claim.lease, checkpoint, evidence);
    co_return co_await std::move(recording);
  } catch (const Error& error) {
    // Any other error goes to the caller. The second attempt stands after the handler because a
    // co_await cannot stand inside it.
    if (error.code() != kRecordedWithOtherResults) throw;
  }
  // A launch that ended after recording this checkpoint's validation left other results under its
  // id (their times; checks reused now): these are recorded under an id of their own, named by
  // what they hold, so that a repeat of this attempt is the same record.
  evidence.validationId = retriedValidationId(checkpoint.id, evidence);
  QCoro::Task<RivuCandidateValidationRecord> recording = hosts->recordCandidateValidation(
      access.identity(), state.claim.lease, checkpoint, std::move(evidence));
  co_return co_await std::move(recording);
}

QCoro::Task<bool> FoundationRunDelivery::integrateValidatedCandidate(
    Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared,
    RivuCandidateValidationRecord validation) {
  // The run may have waited for the slot since its validation, so its right to deliver is checked
  // before either path changes anything.
  access.assertDeliveryAuthority();
  if (!prepared.remoteConnected) {
    co_return co_await integrateLocalCandidate(access, std::move(checkpoint), std::move(prepared),
                                               std::move(validation));
  }
  co_return co_await integratePullRequest(access, std::move(checkpoint), std::move(prepared),
                                          std::move(validation));
}

// Retires the remote ticket lane, has the server prepare and then integrate the pull request, and
// follows the merge with main lane, preview and completion. Steering can end it only before the
// integration call; once merged, the change is on the default branch and the run is carried
// through.
QCoro::Task<bool> FoundationRunDelivery::integratePullRequest(
    Run access, RivuRunCheckpoint checkpoint, FoundationPreparedRun prepared,
    RivuCandidateValidationRecord validation) {
  const FoundationActiveRunState& state = access.state();
  const std::shared_ptr<RivuHostGateway> hosts = access.services().hostGateway;
  co_await access.renewPhase(RivuRunPhase::reviewing, kPreparingPullRequestStep);
  if (steeringPending(access.state())) co_return false;
  // Any machine may take the branch over from here on.
  co_await m_services.handoff->retireRemoteTicketLaneForCrossHostHandoff(access, checkpoint,
                                                                         prepared);
  if (steeringPending(access.state())) co_return false;
  QCoro::Task<RivuCandidateReadiness> preparing = hosts->prepareRunPullRequest(
      access.identity(), state.claim.lease, validation.candidateReadyKey(),
      RivuRetiredCandidate{.branch = checkpoint.branch, .revision = checkpoint.commitSha},
      validation);
  const RivuCandidateReadiness readiness = co_await std::move(preparing);
  // Checked before the disposition is read, so that an answer about another candidate can neither
  // park this run for review nor merge it.
  validateReadiness(state, readiness, validation);
  // True although nothing is merged: the run now waits for review, and the delivery has no more to
  // do here.
  if (readiness.disposition == RivuCandidateDeliveryDisposition::review) {
    co_await finishAwaitingReview(access);
    co_return true;
  }
  // The lease is renewed and steering asked for the last time just before the step that cannot be
  // taken back.
  co_await access.renewCurrentLease();
  if (steeringPending(access.state())) co_return false;
  co_await access.announceProgress(
      "publishing",
      "Candidate validation passed. Trevix is applying the saved Review or integration policy to "
      "the verified revision.");
  QCoro::Task<RivuRunIntegrationOutcome> integrating = hosts->integrateRunPullRequest(
      access.identity(), state.claim.lease, validation.integrationKey(), validation);
  const RivuRunIntegrationOutcome outcome = co_await std::move(integrating);
  // The integration call can also answer that a review is due, even after the preparation did not
  // ask for one; both end alike.
  if (outcome.isWaitingForReview()) {
    co_await finishAwaitingReview(access);
    co_return true;
  }
  if (!outcome.result()) throw PlatformStateError("The server returned no verified merge result.");
  const RivuRunIntegrationResult merged = *outcome.result();
  // Stored before the steps that follow, each of which can throw, so the run's state shows the
  // merge even when one of them fails.
  access.delivery().integrationResult = merged;
  co_await access.renewPhase(RivuRunPhase::integrating, kAdvancingMainStep);
  QCoro::Task<std::string> advancing = m_services.publication->advanceManagedMainLane(
      access, prepared.descriptor, merged.defaultBranchRevision);
  const std::string mainLane = co_await std::move(advancing);
  co_await prepareIntegratedPreview(access, prepared.descriptor, mainLane);
  // Two revisions go along: the default branch's, which the main lane has to equal, and the merge
  // commit, which is recorded as the integrated one.
  co_await completeVerifiedMerge(access, merged.defaultBranchRevision, mainLane,
                                 merged.mergeCommitSha, merged.mergeRecordId);
  co_return true;
}

void FoundationRunDelivery::validateReadiness(const FoundationActiveRunState& state,
                                              const RivuCandidateReadiness& readiness,
                                              const RivuCandidateValidationRecord& validation) {
  const FoundationRunContext& context = state.context;
  // Run, ticket, validation and revision all have to be the ones asked about, and both server ids
  // must hold more than blanks. An answer for the same run but an earlier validation is refused.
  if (readiness.runId != context.run.id || readiness.ticketId != context.ticket.ticket.id ||
      readiness.candidateValidationId != validation.candidateValidationId ||
      readiness.candidateRevision != validation.candidateRevision ||
      text::trim(readiness.candidateReadyId).empty() ||
      text::trim(readiness.integrationVerificationId).empty()) {
    throw PlatformStateError("The server prepared a different candidate for delivery.");
  }
}

QCoro::Task<void> FoundationRunDelivery::finishAwaitingReview(Run access) {
  // No release: the backend keeps the run waiting for review, and the scheduler leaves it
  // blocked until its dependency signal changes.
  access.end().markReleased();
  co_await access.clearTicketRuntime();
  // Comes last, once the ticket runtime is cleared; if clearing throws, the run is not settled
  // here.
  access.end().settle();
}

QCoro::Task<void> FoundationRunDelivery::prepareIntegratedPreview(
    Run access, RivuRepositoryMaterializationDescriptor descriptor, std::string revision) {
  co_await access.renewPhase(RivuRunPhase::previewing, kPreviewStep);
  co_await access.announceProgress(
      "preview",
      "The verified revision is integrated into main. Trevix is updating the shared Preview "
      "before marking the ticket complete.");
  const std::shared_ptr<AgentPreviewAccess> preview = access.services().preview;
  // Without a preview service the phase and the progress message are still reported and the
  // delivery goes on. With one, a failed update throws and keeps the ticket from being completed.
  if (!preview) co_return;
  const FoundationRunContext& context = access.state().context;
  QCoro::Task<void> advancing = preview->advanceManagedMain(
      std::move(descriptor), context.project, context.repository, std::move(revision));
  co_await std::move(advancing);
}

QCoro::Task<void> FoundationRunDelivery::completeVerifiedMerge(Run access,
                                                               std::string verifiedRevision,
                                                               std::string mainLaneRevision,
                                                               std::string mergeCommit,
                                                               std::string mergeRecordId) {
  // The main lane has to stand on exactly the verified revision. The check comes before publishing
  // and delivery, so a mismatch leaves both undone.
  if (mainLaneRevision != verifiedRevision) {
    throw PlatformStateError("Trevix Rivu will not complete a run from an unverified main lane.");
  }
  const FoundationActiveRunState& state = access.state();
  // Obtained first because it throws when the lane cannot be identified, and that must happen
  // before anything is published. It is also sent with the completion, so the clean-up does not
  // depend on this process.
  const RivuCompletedTicketLaneCleanupContext cleanup = completedTicketLaneCleanupContext(access);
  co_await m_services.publication->publishIntegratedMain(access, cleanup.materializationDescriptor);
  QCoro::Task<std::vector<Value>> delivering =
      deliver(access, cleanup.materializationDescriptor, mainLaneRevision);
  std::vector<Value> receipts = co_await std::move(delivering);
  // Publishing and delivery suspend, so the authority is asked again before the run is completed
  // with the receipts.
  access.assertDeliveryAuthority();
  QCoro::Task<RivuRunTerminalResult> completing = access.services().hostGateway->completeRun(
      access.identity(), state.claim.lease,
      RivuRunCompletion{.completionCleanupContext = cleanup,
                        .deliveryReceipts = std::move(receipts),
                        .integratedRevision = mergeCommit,
                        .mainLaneRevision = mainLaneRevision,
                        .mergeRecordId = mergeRecordId});
  const RivuRunTerminalResult terminal = co_await std::move(completing);
  // Set as soon as the gateway has accepted the completion, before the clearing and clean-up that
  // follow.
  access.end().markFinished();
  co_await access.clearTicketRuntime();
  co_await retireCompletedTicketLane(access, terminal);
}

QCoro::Task<void> FoundationRunDelivery::retireCompletedTicketLane(Run access,
                                                                   RivuRunTerminalResult terminal) {
  const FoundationActiveRunState& state = access.state();
  const std::string runId = state.context.run.id;
  const std::shared_ptr<RivuHostGateway> hosts = access.services().hostGateway;
  // Policy: never fails; the host's recovery of completed-lane cleanups retries what fails here.
  try {
    const std::string cleanupId = text::trim(terminal.completionCleanupId.value_or(""));
    const std::string cleanupState = terminal.completionCleanupState.value_or("");
    // A clean-up already done needs no id. Any other state than "pending", or a blank id, throws
    // to the handler below, where it is logged.
    if (cleanupState == "completed") co_return;
    if (cleanupId.empty() || cleanupState != "pending") {
      throw PlatformStateError("The completed run did not return its durable lane cleanup.");
    }
    // The key joins clean-up and session, as in "completed-lane:k1:s1": a repeat in this launch
    // sends the same key, a later launch a different one.
    QCoro::Task<std::optional<RivuCompletedTicketLaneCleanupLease>> claiming =
        hosts->claimCompletedTicketLaneCleanup(
            access.identity(),
            RivuCompletedLaneCleanupClaim{.idempotencyKey = "completed-lane:" + cleanupId + ":" +
                                                            access.identity().sessionId(),
                                          .organizationId = state.context.run.organizationId,
                                          .runId = runId,
                                          .cleanupId = cleanupId});
    const std::optional<RivuCompletedTicketLaneCleanupLease> lease = co_await std::move(claiming);
    // Another machine holds the cleanup, or it is done.
    if (!lease) co_return;
    // The context that comes with the lease is preferred; the one this run remembered is used only
    // when the lease has none.
    const std::optional<RivuCompletedTicketLaneCleanupContext> context =
        lease->cleanupContext ? std::optional(*lease->cleanupContext)
                              : access.state().delivery.completedLaneCleanupContext;
    // Lease, context and this run must agree on run, ticket, branch and revision before the lane
    // is touched, as retiring the wrong lane would hit another ticket's work.
    if (!context || lease->runId != runId || lease->ticketId != state.context.ticket.ticket.id ||
        lease->candidateBranch != context->candidateBranch ||
        lease->candidateRevision != context->candidateRevision || context->runId != lease->runId ||
        context->ticketId != lease->ticketId) {
      throw PlatformStateError("The durable cleanup does not match this completed source lane.");
    }
    // The lane is retired before the gateway is told. If retiring fails, the clean-up is not
    // reported as complete and can be taken up again.
    QCoro::Task<RivuRepositoryOperationResult> retiring = m_services.orchestrator->retireTicketLane(
        context->materializationDescriptor, context->candidateRevision, context->ticketLane);
    const RivuRepositoryOperationResult retired = co_await std::move(retiring);
    if (!retired.succeeded()) {
      throw PlatformStateError(retired.failureMessage().value_or(
          "Trevix Rivu could not retire the completed ticket lane."));
    }
    QCoro::Task<void> completing = hosts->completeCompletedTicketLaneCleanup(
        access.identity(), *lease,
        RivuRetiredCandidate{.branch = lease->candidateBranch,
                             .revision = lease->candidateRevision});
    co_await std::move(completing);
  } catch (...) {
    // The error ends here whether or not there is a log, because the run itself is already
    // complete.
    if (const std::shared_ptr<DebugLog>& log = access.services().log) {
      log->failure(
          "Trevix Rivu completed " + runId + "; its durable ticket-lane cleanup will retry",
          std::current_exception());
    }
  }
}

// Gives the context already remembered for this run, or makes and remembers it from the prepared
// run and the latest checkpoint. Being const covers only this object: the run's delivery state is
// written through `access`.
RivuCompletedTicketLaneCleanupContext FoundationRunDelivery::completedTicketLaneCleanupContext(
    const Run& access) const {
  const FoundationActiveRunState& state = access.state();
  if (state.delivery.completedLaneCleanupContext)
    return *state.delivery.completedLaneCleanupContext;
  if (state.lane.preparedRun && state.lane.latestCheckpoint) {
    return rememberCompletedTicketLaneCleanupContext(access, *state.lane.latestCheckpoint,
                                                     state.lane.preparedRun->descriptor);
  }
  throw PlatformStateError("Trevix Rivu cannot complete without its exact ticket lane context.");
}

// Builds the clean-up context from the checkpoint's branch and the descriptor, checks that the two
// belong together, and stores it in the run's delivery state.
RivuCompletedTicketLaneCleanupContext
FoundationRunDelivery::rememberCompletedTicketLaneCleanupContext(
    const Run& access, const RivuRunCheckpoint& checkpoint,
    const RivuRepositoryMaterializationDescriptor& descriptor) const {
  const FoundationActiveRunState& state = access.state();
  // Short and full names are brought to one form: "trevix/ab-12" and "refs/heads/trevix/ab-12"
  // both become the latter, with the name "ab-12". "feature/x" becomes "refs/heads/feature/x" and
  // is refused.
  std::string branch = text::trim(checkpoint.branch);
  if (!branch.starts_with(kDeliveryHeadsPrefix))
    branch = std::string(kDeliveryHeadsPrefix) + branch;
  if (!branch.starts_with(kManagedBranchPrefix)) {
    throw PlatformStateError("The completion checkpoint is not on its managed ticket branch.");
  }
  const std::string name = branch.substr(kManagedBranchPrefix.size());
  if (name.empty())
    throw PlatformStateError("The completion checkpoint has no ticket branch name.");
  const FoundationRunContext& context = state.context;
  // The lane is derived again from name, ticket and run instead of being taken from the prepared
  // run. If its ref equals the branch, the checkpoint lies on this run's own lane.
  const RivuRepositoryLaneDescriptor lane =
      descriptor.ticketLane(name, context.ticket.ticket.id, context.run.id);
  if (lane.revisionRef() != branch) {
    throw PlatformStateError(
        "The completion checkpoint does not match its deterministic ticket lane.");
  }
  // The lane lives on this machine: its cleanup names this host, its account and this launch.
  const RivuCompletedTicketLaneCleanupContext made{
      .organizationId = context.run.organizationId,
      .projectId = context.project.id,
      .repositoryId = context.repository.id,
      .workspaceId = descriptor.workspaceId(),
      .ticketId = context.ticket.ticket.id,
      .runId = context.run.id,
      .sourceControlProvider = descriptor.usesLocalDefaultBranch() ? "local" : "github",
      .defaultBranch = descriptor.defaultBranchName(),
      .candidateBranch = text::trim(checkpoint.branch),
      .candidateRevision = text::trim(checkpoint.commitSha),
      .materializationDescriptor = descriptor,
      .ticketLane = lane,
      .cleanupHostAccountId = m_services.hostAccountId,
      .cleanupHostId = access.identity().hostId(),
      .completionHostSessionId = access.identity().sessionId()};
  if (!made.isValid()) {
    throw PlatformStateError(
        "Trevix Rivu will not persist an inconsistent ticket cleanup context.");
  }
  // Written once: making the same context again is accepted, a different one throws and leaves the
  // stored one in place. The two are compared through their serialized maps, so every field in the
  // map counts.
  if (state.delivery.completedLaneCleanupContext &&
      state.delivery.completedLaneCleanupContext->toMap().dump() != made.toMap().dump()) {
    throw PlatformStateError("Trevix Rivu will not replace the exact ticket cleanup context.");
  }
  access.delivery().completedLaneCleanupContext = made;
  return made;
}

}  // namespace trevix
