/*
 * Publishes a run's integrated main and moves the managed main lane to a verified tip. During
 * publication the orchestrator may call back with conflicts, which a worker turn then resolves in
 * a temporary lane. That turn borrows the run's own lane and worker state, so the state is saved
 * before and restored after it, whatever the outcome. Failures are sorted by code: those of an
 * attached default branch carry codes beginning with "attached_main_", while others keep their own
 * error or become a PlatformStateError. A stop requested by a control passes through as
 * FoundationRunControlHandled.
 */
#include "agents/runs/foundation_run_publication.h"

#include "agents/runs/foundation_active_run_executor.h"
#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_text.h"
#include "agents/runs/foundation_worker_turns.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <utility>

namespace trevix {

namespace {

using Fixed = FoundationRunText::Fixed;

// A code with this prefix is already specific enough and is passed on instead of a general one.
constexpr std::string_view kAttachedMainPrefix = "attached_main_";
// Used when publishing with an attached default branch fails without a more specific code.
constexpr const char* kPublicationPending = "attached_main_sync_publication_pending";
// The single code under which a conflict turn fails, apart from a handled control.
constexpr const char* kConflictRecoveryPending = "attached_main_sync_conflict_recovery_pending";

// The run's fields a publication conflict turn borrows, as they were before it.
struct BorrowedFields {
  // A field that runConflictTurn changes must appear here, in of() and in restore(). Otherwise the
  // temporary value stays with the run after the turn.
  std::optional<FoundationPreparedRun> preparedRun;
  std::optional<RivuRunCheckpoint> latestCheckpoint;
  bool latestCheckpointPushed = false;
  std::optional<std::string> threadId;
  std::optional<FoundationWorkerOutcome> workerOutcome;
  bool threadInstructionsCurrent = false;
  bool threadReady = false;
  bool resolvingPublicationConflicts = false;
  bool preservingLocalEdits = false;
  std::optional<std::string> publicationConflictContext;

  // Copies each value, so writes made during the turn cannot reach the saved ones.
  static BorrowedFields of(const FoundationActiveRunState& state) {
    return BorrowedFields{.preparedRun = state.lane.preparedRun,
                          .latestCheckpoint = state.lane.latestCheckpoint,
                          .latestCheckpointPushed = state.lane.latestCheckpointPushed,
                          .threadId = state.worker.threadId,
                          .workerOutcome = state.worker.workerOutcome,
                          .threadInstructionsCurrent = state.worker.threadInstructionsCurrent,
                          .threadReady = state.worker.threadReady,
                          .resolvingPublicationConflicts = state.lane.resolvingPublicationConflicts,
                          .preservingLocalEdits = state.lane.preservingLocalEdits,
                          .publicationConflictContext = state.lane.publicationConflictContext};
  }
  // Empty values are written back as well: a run that had no thread id before the turn has none
  // after it, even though the turn started a thread.
  void restore(FoundationRunLaneState& lane, FoundationRunWorkerState& worker) const {
    lane.preparedRun = preparedRun;
    lane.latestCheckpoint = latestCheckpoint;
    lane.latestCheckpointPushed = latestCheckpointPushed;
    worker.threadId = threadId;
    worker.workerOutcome = workerOutcome;
    worker.threadInstructionsCurrent = threadInstructionsCurrent;
    worker.threadReady = threadReady;
    lane.resolvingPublicationConflicts = resolvingPublicationConflicts;
    lane.preservingLocalEdits = preservingLocalEdits;
    lane.publicationConflictContext = publicationConflictContext;
  }
};

}  // namespace

FoundationRunPublication::FoundationRunPublication(Services services)
    : m_services(std::move(services)) {}

// Rethrows the stored error to learn its type. A platform exception with an attached main code
// keeps that code; anything else gets the fallback. The readable text comes from the original
// error in both cases.
RivuPlatformFoundationException FoundationRunPublication::attachedMainFailure(
    const std::exception_ptr& error, const char* fallback) {
  std::string code = fallback;
  try {
    std::rethrow_exception(error);
  } catch (const RivuPlatformFoundationException& failure) {
    if (failure.code().starts_with(kAttachedMainPrefix)) code = failure.code();
  } catch (...) {
  }
  return RivuPlatformFoundationException(std::move(code), FoundationRunFailure::readable(error));
}

// Returns normally only when the orchestrator reports success with a revision. Any other result
// leaves as an exception, so the caller cannot take an unfinished publication for a finished one.
QCoro::Task<void> FoundationRunPublication::publishIntegratedMain(
    Run access, RivuRepositoryMaterializationDescriptor descriptor) {
  const bool attached = descriptor.usesLocalDefaultBranch();
  co_await access.announceProgress(
      "publishing", attached ? "Integrated main is ready. Trevix is publishing it and updating the "
                               "attached default branch before marking the ticket complete."
                             : "Integrated main is ready. Trevix is publishing it to the "
                               "repository's configured origin before marking the ticket "
                               "complete.");
  const FoundationRunContext& context = access.state().context;
  // Copied because the resolver captures them by value and runs later, inside the orchestrator's
  // publication.
  const std::string runId = context.run.id;
  const std::string ticketId = context.ticket.ticket.id;
  // Empty when the run has no publication commit; the conflict turn then gets an empty incoming
  // revision.
  const std::string publication = context.run.publicationCommitSha.value_or("");
  // The orchestrator calls this while it holds the repository's integration lock for the whole
  // publication: on purpose, the worker's conflict turn runs under that lock, so no other
  // integration or publication of the repository can interleave with it.
  PublicationConflictResolver resolver =
      [this, access, descriptor, runId, ticketId, publication](
          std::string directory, std::vector<std::string> conflictPaths, std::string stage) {
        // The directory is the one handed over by the orchestrator; the names come from the run.
        // Run r7 gets the lane "attached-changes-r7" and the ref
        // "refs/heads/trevix/attached-changes-r7", apart from its own ticket lane.
        RivuRepositoryLaneDescriptor lane(RivuRepositoryLaneDescriptor::Fields{
            .id = "attached-changes-" + runId,
            .kind = RivuRepositoryLaneKind::ticket,
            .sourceDirectory = std::move(directory),
            .revisionRef = "refs/heads/trevix/attached-changes-" + runId,
            .ticketId = ticketId});
        // The stage is filled in on this path, so the turn is treated as one that preserves local
        // edits and keeps the latest checkpoint.
        return resolvePublicationConflicts(access,
                                           ConflictTurn{.conflictPaths = std::move(conflictPaths),
                                                        .incomingRevision = publication,
                                                        .publicationCommitRevision = publication,
                                                        .localChangesStage = std::move(stage)},
                                           descriptor, std::move(lane));
      };
  std::optional<RivuRepositoryOperationResult> published;
  std::exception_ptr failure;
  try {
    QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
        access.authenticatedRemoteDescriptor(descriptor);
    RivuRepositoryMaterializationDescriptor remote = co_await std::move(authenticating);
    QCoro::Task<RivuRepositoryOperationResult> publishing =
        m_services.orchestrator->publishManagedMainLane(std::move(remote), std::move(resolver));
    published = co_await std::move(publishing);
  } catch (const FoundationRunControlHandled&) {
    // A handled control is not a publication failure and must not be given an attached main code.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Without an attached branch the original exception goes up unchanged.
    if (!attached) std::rethrow_exception(failure);
    // Authority is checked before the failure is reported. If it is gone, that exception leaves
    // here in place of the publication's.
    access.assertDeliveryAuthority();
    throw attachedMainFailure(failure, kPublicationPending);
  }
  if (published->succeeded() && published->revision()) {
    // An unknown push state counts as not pushed. The publication still succeeds, and only the
    // progress text differs.
    const bool pushed = published->publishedToRemote().value_or(false);
    co_await access.announceProgress(
        "publishing",
        !pushed    ? "Synchronized the local default branch; this repository has no configured "
                     "origin."
        : attached ? "Published integrated main and synchronized the attached default branch."
                   : "Published integrated main to the repository origin.");
    co_return;
  }
  // The order of the three exits matters: a specific attached main code wins, then the general
  // pending code for attached branches, and last a plain state error.
  const std::string code = published->failureCode().value_or("");
  if (code.starts_with(kAttachedMainPrefix)) {
    throw RivuPlatformFoundationException(
        code, published->failureMessage().value_or(
                  "The attached default branch is still being synchronized."));
  }
  if (attached) {
    throw RivuPlatformFoundationException(
        kPublicationPending, published->failureMessage().value_or(
                                 "Publication must finish before the attached default branch "
                                 "can synchronize."));
  }
  throw PlatformStateError(published->failureMessage().value_or(
      "Trevix Rivu could not publish the integrated main revision to its configured origin."));
}

// Chooses the wording and leaves the work to runConflictTurn. A validation failure comes before a
// local changes stage when both are set, and committed conflicts are the remaining case.
QCoro::Task<void> FoundationRunPublication::resolvePublicationConflicts(
    Run access, ConflictTurn turn, RivuRepositoryMaterializationDescriptor descriptor,
    RivuRepositoryLaneDescriptor lane) {
  std::string instruction;
  if (turn.validationFailure) {
    instruction =
        FoundationRunText::fixed(Fixed::publicationValidationInstruction) + *turn.validationFailure;
  } else if (turn.localChangesStage) {
    instruction = FoundationRunText::filled(Fixed::publicationLocalEditsInstruction,
                                            {*turn.localChangesStage});
  } else {
    instruction = FoundationRunText::fixed(Fixed::publicationConflictsInstruction);
  }
  co_await runConflictTurn(access, std::move(turn), std::move(descriptor), std::move(lane),
                           std::move(instruction));
}

// Works in three parts: save and replace the run's state, run one worker turn, then restore and
// sort the error. The instruction serves both as the stored conflict context and as the start of
// the prompt.
QCoro::Task<void> FoundationRunPublication::runConflictTurn(
    Run access, ConflictTurn turn, RivuRepositoryMaterializationDescriptor descriptor,
    RivuRepositoryLaneDescriptor lane, std::string instruction) {
  const FoundationActiveRunState& state = access.state();
  // Must come before the first change. state is a live reference and shows the temporary values
  // once they are written.
  const BorrowedFields saved = BorrowedFields::of(state);
  const FoundationRunContext& context = state.context;
  std::optional<RivuLocalRepositoryAttachment> attachment;
  // The attachment service is optional here; without it the turn runs with no attachment.
  if (const auto& attachments = access.services().repositoryAttachments) {
    QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> reading =
        attachments->read(context.run.organizationId, context.repository.id);
    attachment = co_await std::move(reading);
  }
  // The worker is given the whole lane directory, not the project's folder within it, and is
  // compared against the publication commit instead of the run's base.
  const FoundationPreparedRun isolated{.context = context,
                                       .attachment = attachment,
                                       .descriptor = descriptor,
                                       .ticketLane = lane,
                                       .baseRevision = turn.publicationCommitRevision,
                                       .projectDirectory = lane.sourceDirectory(),
                                       .client = access.services().client,
                                       .remoteConnected = false};
  std::exception_ptr failure;
  try {
    // Inside the try block, so a refusal takes the same route through restore and the error
    // sorting as a failed turn.
    access.assertDeliveryAuthority();
    const bool localEdits = turn.localChangesStage.has_value();
    access.lane().preparedRun = isolated;
    // With local edits the run's latest checkpoint stays visible to the turn. In the other cases
    // it would describe work from a different lane.
    if (!localEdits) access.lane().latestCheckpoint.reset();
    // The old thread belongs to the run's own lane. Its id and both flags are cleared together, so
    // none of them vouches for a thread that is no longer set.
    access.worker().threadId.reset();
    access.worker().threadInstructionsCurrent = false;
    access.worker().threadReady = false;
    access.lane().resolvingPublicationConflicts = true;
    access.lane().preservingLocalEdits = localEdits;
    access.lane().publicationConflictContext = instruction;
    co_await access.announceProgress(
        "attached-main-resolving",
        turn.validationFailure ? "Trevix is repairing validation findings in the combined source "
                                 "before synchronizing the attached default branch."
        : localEdits ? "Trevix is preserving and reconciling local edits while updating the "
                       "attached default branch."
                     : "Trevix is resolving overlapping committed changes before synchronizing "
                       "the attached default branch.");
    // A fresh provider thread, never the run's own.
    co_await m_services.workerTurns->startAgentThread(access, isolated, false);
    std::string paths;
    // Joins without a leading separator: "a.txt" and "b.txt" become "a.txt, b.txt".
    for (const std::string& path : turn.conflictPaths) paths += (paths.empty() ? "" : ", ") + path;
    const std::string prompt = instruction + "\nIncoming revision: " + turn.incomingRevision +
                               "\nConflicted paths: " + paths;
    QCoro::Task<FoundationAgentTurnResult> turning =
        m_services.workerTurns->runWorkerTurnOnce(access, isolated, prompt, true, true);
    const FoundationAgentTurnResult result = co_await std::move(turning);
    // Comes before the result is judged. A run stopped during the turn would otherwise be reported
    // as a failed conflict recovery.
    if (state.isFinishedOrStopping()) throw FoundationRunControlHandled{};
    // A completed status alone is not enough: the worker must also have left an outcome, and that
    // outcome must be ready.
    if (result.status != "completed" || !state.worker.workerOutcome ||
        !state.worker.workerOutcome->isReady()) {
      // The provider's own error is preferred; without one the text explains why the worker is not
      // ready.
      throw RivuPlatformFoundationException(
          kConflictRecoveryPending,
          result.error.value_or(FoundationWorkerTurns::workerReadinessFailure(access.state())));
    }
  } catch (...) {
    // Holding the error here lets success and failure share the one restore below.
    failure = std::current_exception();
  }
  // Strictly bracketed: the run leaves with the lane, checkpoint, thread and outcome it had.
  saved.restore(access.lane(), access.worker());
  // Success returns no value. The resolver's normal completion is the only answer the orchestrator
  // gets.
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const FoundationRunControlHandled&) {
    throw;
  } catch (const RivuPlatformFoundationException& pending) {
    // A failure that already has the recovery code keeps its own message. A platform exception
    // with any other code, even an attached main one, falls through and is wrapped.
    if (pending.code() == kConflictRecoveryPending) throw;
  } catch (...) {
  }
  // Gives the remaining errors the recovery code, with the cause kept as readable text.
  throw RivuPlatformFoundationException(kConflictRecoveryPending,
                                        FoundationRunFailure::readable(failure));
}

// Fetches first and prepares the main lane second, as the lane can reach the new tip only once its
// objects are in the store.
QCoro::Task<std::string> FoundationRunPublication::advanceManagedMainLane(
    Run access, RivuRepositoryMaterializationDescriptor descriptor, std::string verifiedRevision) {
  QCoro::Task<RivuRepositoryMaterializationDescriptor> authenticating =
      access.authenticatedRemoteDescriptor(descriptor);
  const RivuRepositoryMaterializationDescriptor remote = co_await std::move(authenticating);
  QCoro::Task<RivuRepositoryOperationResult> refreshing =
      m_services.orchestrator->refreshObjectStore(remote);
  const RivuRepositoryOperationResult refreshed = co_await std::move(refreshing);
  // A failed fetch stops before the lane is touched, so the lane is not rebuilt from old objects.
  if (!refreshed.succeeded()) {
    throw PlatformStateError(refreshed.failureMessage().value_or(
        "Trevix Rivu could not fetch the verified default-branch tip."));
  }
  QCoro::Task<RivuRepositoryOperationResult> preparing =
      m_services.orchestrator->prepareWarmLane(remote, remote.mainLane());
  const RivuRepositoryOperationResult lane = co_await std::move(preparing);
  // A lane prepared at another revision is a failure too. If abc was verified and the lane stands
  // at def, or reports no revision, the exception below is thrown.
  if (lane.succeeded() && lane.revision() == verifiedRevision) co_return verifiedRevision;
  throw PlatformStateError(lane.failureMessage().value_or(
      "The managed main lane does not match the server-verified tip."));
}

}  // namespace trevix
