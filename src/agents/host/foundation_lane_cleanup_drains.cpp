/*
 * Drains two kinds of cleanup work that the host gateway leases to this machine: lanes of
 * completed tickets and Review discards. A drain claims a lease, checks that it fits the current
 * identity, retires the ticket's lane through the git orchestrator, and only then reports
 * completion to the gateway. Each kind has its own chain slot, which keeps two of its passes from
 * running at once, and both kinds do their git work inside the source work coordinator's exclusive
 * section. A completed lease posts a new pass, so a drain goes on until a claim brings no lease or
 * a step fails. Coroutines copy the collaborators they need before waiting and reach the object
 * again through a weak guard.
 */
#include "agents/host/foundation_lane_cleanup_drains.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/turns/agent_preview_access.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/host/rivu_host_gateway.h"
#include "platform/git/rivu_git_repository_orchestrator.h"

#include <utility>
#include <vector>

namespace trevix {

namespace {

// The sentences from here on are fallbacks for cleanupStepFails: each becomes the error text only
// when the git result carries no message of its own.
constexpr std::string_view kCouldNotRetireCompletedLane =
    "Trevix Rivu could not retire the completed ticket lane.";
constexpr std::string_view kCouldNotMaterializeCompleted =
    "Trevix Rivu could not materialize the completed repository.";
constexpr std::string_view kCouldNotMaterializeIntegrated =
    "Trevix Rivu could not materialize the integrated repository.";
constexpr std::string_view kCouldNotRetireDiscarded =
    "Trevix Rivu could not retire the discarded ticket worktree.";
// Also covers a warm lane step that succeeded but reported no revision, since there is then
// nothing to compare with the lease.
constexpr std::string_view kCouldNotRestorePreviewSource =
    "Trevix Rivu could not restore the integrated preview source.";

// For refusals decided in this code rather than by a git step. The view is copied into an owned
// string, so the exception does not depend on the caller's storage.
[[noreturn]] void cleanupFails(std::string_view sentence) {
  throw AgentStateError(std::string(sentence));
}

// A git step's own sentence when it gave one, else the step's fallback.
[[noreturn]] void cleanupStepFails(const RivuRepositoryOperationResult& result,
                                   std::string_view fallback) {
  throw AgentStateError(result.failureMessage().value_or(std::string(fallback)));
}

// Names the holder of the exclusive section. Kind "review-discard", project "p1", item "d7" and
// fence 3 give "review-discard:p1:d7:3"; the same discard leased again under fence 4 gets a
// different owner name.
std::string cleanupOwner(std::string_view kind, const std::string& projectId,
                         const std::string& itemId, std::int64_t fence) {
  return std::string(kind) + ":" + projectId + ":" + itemId + ":" + std::to_string(fence);
}

}  // namespace

std::shared_ptr<FoundationLaneCleanupDrains> FoundationLaneCleanupDrains::create(
    Collaborators collaborators) {
  return std::shared_ptr<FoundationLaneCleanupDrains>(
      new FoundationLaneCleanupDrains(std::move(collaborators)));
}

FoundationLaneCleanupDrains::FoundationLaneCleanupDrains(Collaborators given)
    : collaborators(std::move(given)) {
  // Both are dereferenced later without a test, the clock in repositoryService() and the log in
  // recoverDrain(), so a null one is refused here rather than in the middle of a drain.
  if (!collaborators.clock || !collaborators.log) {
    throw std::invalid_argument("FoundationLaneCleanupDrains needs a clock and a debug log");
  }
}

// Asks the callback afresh on each call, and an unset callback counts as no identity. The
// completing steps call it again after the claim, so a lease is compared with the session that is
// current at that moment.
std::optional<RivuHostLaunchIdentity> FoundationLaneCleanupDrains::currentIdentity() const {
  return collaborators.identity ? collaborators.identity() : std::nullopt;
}

// Builds a new service for each call because it is bound to the identity passed in; a kept one
// would go on using an older session. This use supplies no tip gateway.
std::shared_ptr<FoundationMainChatRepositoryService> FoundationLaneCleanupDrains::repositoryService(
    const RivuHostLaunchIdentity& identity) const {
  return std::make_shared<FoundationMainChatRepositoryService>(
      FoundationMainChatRepositoryService::Services{
          .repositoryAttachments = collaborators.repositoryAttachments,
          .workspaceStorage = collaborators.workspaceStorage,
          .orchestrator = collaborators.orchestrator,
          .tipGateway = nullptr,
          .runner = collaborators.runner,
          .mintToken = collaborators.mintToken},
      identity, *collaborators.clock);
}

void FoundationLaneCleanupDrains::recoverAfterRegistration() {
  if (disposed) return;
  const WeakGuard<FoundationLaneCleanupDrains> guard = weakGuard(this);
  // One task runs both recoveries in turn, discards first. recoverDrain() logs a failure instead
  // of passing it on, so a failed discard pass does not keep the completed lanes from being tried.
  launch(
      [guard]() -> QCoro::Task<void> {
        // The task is made in one statement and awaited in the next, so a temporary from check()
        // ends here instead of staying in the coroutine frame during the wait. The same split is
        // used for the other guarded calls in this code.
        QCoro::Task<void> discards = guard.check()->recoverTicketReviewDiscardCleanup();
        co_await std::move(discards);
        QCoro::Task<void> lanes = guard.check()->recoverCompletedTicketLaneCleanup();
        co_await std::move(lanes);
      },
      "recover the host's lane cleanups");
}

// Does not cancel a pass that is waiting on a gateway or git; that pass meets the guard when it
// resumes. The flag also makes a pass already posted by restartDrain() return before it claims.
void FoundationLaneCleanupDrains::dispose() {
  disposed = true;
  laneCleanupChain.reset();
  reviewDiscardChain.reset();
}

// ---- Completed ticket lanes -------------------------------------------------------------------

QCoro::Task<void> FoundationLaneCleanupDrains::recoverCompletedTicketLaneCleanup() {
  return recoverDrain(Drain::completedLanes);
}

// Unlike the recover variant, this passes a failure of the drain on to its caller. It returns at
// once, without waiting, when a drain of this kind is already running.
QCoro::Task<void> FoundationLaneCleanupDrains::serializeCompletedTicketLaneCleanup() {
  return serializeDrain(Drain::completedLanes);
}

// Works on at most one lease, then posts the next pass. Without an identity or without a lease it
// ends quietly and posts nothing, which is how the drain stops.
QCoro::Task<void> FoundationLaneCleanupDrains::claimAndCompleteCompletedTicketLaneCleanup() {
  const WeakGuard<FoundationLaneCleanupDrains> guard = weakGuard(this);
  const std::optional<RivuHostLaunchIdentity> identity = currentIdentity();
  if (!identity) co_return;
  // The generation is advanced before the claim is sent, so a later pass cannot reuse this key
  // even if this one fails. At generation 4 the key ends in ":4" and the next pass sends ":5".
  const std::string key =
      "completed-lane-drain:" + identity->sessionId() + ":" + std::to_string(laneCleanupGeneration);
  ++laneCleanupGeneration;
  const std::shared_ptr<RivuHostGateway> hosts = collaborators.hostGateway;

  const std::optional<RivuCompletedTicketLaneCleanupLease> lease =
      co_await hosts->claimCompletedTicketLaneCleanup(
          *identity, RivuCompletedLaneCleanupClaim{.idempotencyKey = key});
  guard.check();
  if (!lease) co_return;

  // A lease with its context names its lane exactly; one without is found through the project.
  std::optional<RivuFoundationProject> project;
  std::optional<RivuRepository> repository;
  if (!lease->cleanupContext) {
    QCoro::Task<RivuFoundationProject> projectRead =
        guard.check()->resolveTicketDiscardProject(lease->organizationId, lease->projectId);
    project = co_await std::move(projectRead);
    QCoro::Task<RivuRepository> repositoryRead =
        guard.check()->resolveTicketDiscardRepository(lease->organizationId, lease->repositoryId);
    repository = co_await std::move(repositoryRead);
  }

  const std::string owner =
      cleanupOwner("completion-cleanup", lease->projectId, lease->cleanupId, lease->fence);
  // The lease, project and repository are copied into the closure, so the action does not refer to
  // this coroutine's locals. The constant true only satisfies the shared bool signature; failures
  // travel as exceptions.
  QCoro::Task<bool> exclusive = guard.check()->runSourceWorkExclusive(
      owner, [guard, lease = *lease, project, repository]() -> QCoro::Task<bool> {
        QCoro::Task<void> completing =
            guard.check()->completeClaimedCompletedTicketLaneCleanup(lease, project, repository);
        co_await std::move(completing);
        co_return true;
      });
  co_await std::move(exclusive);
  // Reached only when the lease was completed. A failure above leaves by exception, so a failing
  // lease is not claimed again in a tight loop.
  guard.check()->restartDrain(Drain::completedLanes);
}

// Compares the lease with this host and session, and the context with the lease field by field,
// before the context's descriptor and lane are used for git work. The claiming session must be the
// current one, while the completing session need only agree between lease and context, so a lane
// finished in an earlier session can still be cleaned up. The context's workspace id is matched
// against the lease's organization id.
bool FoundationLaneCleanupDrains::contextBelongsHere(
    const RivuCompletedTicketLaneCleanupLease& lease,
    const std::optional<RivuHostLaunchIdentity>& identity) const {
  if (!identity || !lease.isValid() || !lease.cleanupContext) return false;
  const RivuCompletedTicketLaneCleanupContext& context = *lease.cleanupContext;
  const std::string& account = collaborators.hostAccountId;
  return lease.cleanupHostAccountId == account && lease.cleanupHostId == identity->hostId() &&
         lease.claimedByHostSessionId == identity->sessionId() &&
         context.cleanupHostAccountId == account && context.cleanupHostId == identity->hostId() &&
         context.completionHostSessionId == lease.completionHostSessionId &&
         context.organizationId == lease.organizationId && context.projectId == lease.projectId &&
         context.repositoryId == lease.repositoryId && context.ticketId == lease.ticketId &&
         context.runId == lease.runId && context.workspaceId == lease.organizationId &&
         context.sourceControlProvider == lease.sourceControlProvider &&
         context.defaultBranch == lease.defaultBranch &&
         context.candidateBranch == lease.candidateBranch &&
         context.candidateRevision == lease.candidateRevision;
}

QCoro::Task<void> FoundationLaneCleanupDrains::completeClaimedCompletedTicketLaneCleanup(
    RivuCompletedTicketLaneCleanupLease lease, std::optional<RivuFoundationProject> project,
    std::optional<RivuRepository> repository) {
  const WeakGuard<FoundationLaneCleanupDrains> guard = weakGuard(this);
  const std::optional<RivuHostLaunchIdentity> identity = currentIdentity();
  const std::shared_ptr<RivuGitRepositoryOrchestrator> git = collaborators.orchestrator;
  const std::shared_ptr<RivuHostGateway> hosts = collaborators.hostGateway;
  // Reports the candidate branch exactly as the lease spells it; the shortened form from
  // ticketBranchName() serves only to find the lane on disk.
  const RivuRetiredCandidate retired{.branch = lease.candidateBranch,
                                     .revision = lease.candidateRevision};

  if (lease.cleanupContext) {
    // This also guarantees that an identity is present, because contextBelongsHere() refuses an
    // absent one; the dereference below relies on it.
    if (!contextBelongsHere(lease, identity)) cleanupFails(kContextElsewhere);
    const std::shared_ptr<const RivuCompletedTicketLaneCleanupContext> context =
        lease.cleanupContext;
    // The context brings both descriptor and lane, so this path needs neither project and
    // repository lists nor a materialized repository.
    const RivuRepositoryOperationResult retirement = co_await git->retireTicketLane(
        context->materializationDescriptor, lease.candidateRevision, context->ticketLane);
    guard.check();
    if (!retirement.succeeded()) cleanupStepFails(retirement, kCouldNotRetireCompletedLane);
    // Sent only after the lane was retired locally. In the other order, a git failure would leave
    // a lane behind that the gateway already counts as cleaned up.
    co_await hosts->completeCompletedTicketLaneCleanup(*identity, lease, retired);
    co_return;
  }

  // The presence tests come first because the later terms dereference identity, project and
  // repository; short-circuiting keeps an absent one from being read. Provider and default branch
  // must match too, so a repository whose settings differ from the lease is refused before any git
  // step.
  const bool belongsHere = identity && project && repository && lease.isValid() &&
                           lease.cleanupHostId == identity->hostId() &&
                           lease.claimedByHostSessionId == identity->sessionId() &&
                           lease.organizationId == project->organizationId &&
                           lease.projectId == project->id && lease.repositoryId == repository->id &&
                           lease.sourceControlProvider == repository->sourceControlProvider &&
                           lease.defaultBranch == repository->defaultBranch;
  if (!belongsHere) cleanupFails(kCleanupElsewhere);
  QCoro::Task<FoundationMainChatResolvedSource> materializing = guard.check()->materializedSource(
      *identity, {.project = *project, .repository = *repository}, kCouldNotMaterializeCompleted);
  const FoundationMainChatResolvedSource resolved = co_await std::move(materializing);
  // Retired through the plain descriptor: the lane's own commands need no credential.
  const RivuRepositoryLaneDescriptor lane =
      chooseTicketLane(resolved.descriptor, lease.candidateBranch, lease.ticketId, lease.runId);
  const RivuRepositoryOperationResult retirement =
      co_await git->retireTicketLane(resolved.descriptor, lease.candidateRevision, lane);
  guard.check();
  if (!retirement.succeeded()) cleanupStepFails(retirement, kCouldNotRetireCompletedLane);
  co_await hosts->completeCompletedTicketLaneCleanup(*identity, lease, retired);
}

// ---- Review discards --------------------------------------------------------------------------

QCoro::Task<void> FoundationLaneCleanupDrains::recoverTicketReviewDiscardCleanup() {
  return recoverDrain(Drain::reviewDiscards);
}

QCoro::Task<void> FoundationLaneCleanupDrains::serializeTicketReviewDiscardCleanup() {
  return serializeDrain(Drain::reviewDiscards);
}

QCoro::Task<void> FoundationLaneCleanupDrains::claimAndCompleteTicketReviewDiscard(
    std::optional<RivuFoundationProject> project, std::optional<RivuRepository> repository) {
  const WeakGuard<FoundationLaneCleanupDrains> guard = weakGuard(this);
  const std::optional<RivuHostLaunchIdentity> identity = currentIdentity();
  // A missing identity is an error here, whereas the completed lane drain just ends.
  if (!identity) cleanupFails(kStillConnecting);
  // One key for every claim of this pass: a claim repeated after a failed answer is the same one.
  const std::string key = "ticket-discard-drain:" + identity->sessionId() + ":" +
                          std::to_string(reviewDiscardGeneration);
  ++reviewDiscardGeneration;
  const std::shared_ptr<RivuHostGateway> hosts = collaborators.hostGateway;

  // The first claim carries only the key and so accepts whichever discard is offered. Claims after
  // an unfinished attempt name that discard.
  RivuReviewDiscardCleanupClaim claim{.idempotencyKey = key};
  // Counts the leases that ended with false. With a limit of 3, leases 0, 1 and 2 are worked on
  // and a fourth one fails the pass; the claim comes before the test, so a pass that gets no
  // further lease still ends normally.
  for (int worked = 0;; ++worked) {
    const std::optional<RivuTicketReviewDiscardCleanupLease> lease =
        co_await hosts->claimTicketReviewDiscardCleanup(*identity, claim);
    guard.check();
    if (!lease) co_return;
    // Each lease worked on ended with integrated main moved on: a further one is not started.
    if (worked == kReviewDiscardAttempts) cleanupFails(kMainKeptAdvancing);

    RivuFoundationProject leaseProject;
    // A project given by the caller is used for each lease of the pass, and the completing step
    // rejects a lease that belongs to another. serializeDrain() gives none, so its leases are
    // looked up one by one. The repository below is handled the same way.
    if (project) {
      leaseProject = *project;
    } else {
      QCoro::Task<RivuFoundationProject> projectRead =
          guard.check()->resolveTicketDiscardProject(lease->organizationId, lease->projectId);
      leaseProject = co_await std::move(projectRead);
    }
    RivuRepository leaseRepository;
    if (repository) {
      leaseRepository = *repository;
    } else {
      QCoro::Task<RivuRepository> repositoryRead =
          guard.check()->resolveTicketDiscardRepository(lease->organizationId, lease->repositoryId);
      leaseRepository = co_await std::move(repositoryRead);
    }

    const std::string owner =
        cleanupOwner("review-discard", lease->projectId, lease->discardId, lease->fence);
    QCoro::Task<bool> exclusive = guard.check()->runSourceWorkExclusive(
        owner, [guard, lease = *lease, leaseProject, leaseRepository]() -> QCoro::Task<bool> {
          QCoro::Task<bool> completing = guard.check()->completeClaimedTicketReviewDiscard(
              lease, leaseProject, leaseRepository);
          co_return co_await std::move(completing);
        });
    const bool completed = co_await std::move(exclusive);
    if (completed) {
      guard.check()->restartDrain(Drain::reviewDiscards);
      co_return;
    }
    // Asks for the same discard again by its ids, so that the retry gets a lease with a current
    // restore revision instead of moving on to other work.
    claim = RivuReviewDiscardCleanupClaim{.discardId = lease->discardId,
                                          .idempotencyKey = key,
                                          .organizationId = lease->organizationId,
                                          .projectId = lease->projectId,
                                          .runId = lease->runId,
                                          .ticketId = lease->ticketId};
  }
}

// Returns true when the gateway confirmed the discard and false when integrated main no longer
// matches the lease, which tells the caller to claim again. Other problems are thrown.
QCoro::Task<bool> FoundationLaneCleanupDrains::completeClaimedTicketReviewDiscard(
    RivuTicketReviewDiscardCleanupLease lease, RivuFoundationProject project,
    RivuRepository repository) {
  const WeakGuard<FoundationLaneCleanupDrains> guard = weakGuard(this);
  const std::optional<RivuHostLaunchIdentity> identity = currentIdentity();
  const bool valid = identity && lease.isValid() && lease.claimedByHostId == identity->hostId() &&
                     lease.claimedByHostSessionId == identity->sessionId() &&
                     lease.organizationId == project.organizationId &&
                     lease.projectId == project.id && lease.repositoryId == repository.id;
  if (!valid) cleanupFails(kDiscardLeaseInvalid);
  const std::shared_ptr<RivuGitRepositoryOrchestrator> git = collaborators.orchestrator;
  const std::shared_ptr<RivuHostGateway> hosts = collaborators.hostGateway;
  const std::shared_ptr<AgentPreviewAccess> preview = collaborators.preview;
  QCoro::Task<FoundationMainChatResolvedSource> materializing = guard.check()->materializedSource(
      *identity, {.project = project, .repository = repository}, kCouldNotMaterializeIntegrated);
  const FoundationMainChatResolvedSource resolved = co_await std::move(materializing);

  const RivuRepositoryMaterializationDescriptor& descriptor = resolved.descriptor;
  const RivuRepositoryLaneDescriptor lane =
      chooseTicketLane(descriptor, lease.candidateBranch, lease.ticketId, lease.runId);
  // Runs before the revision check, so a retry after false comes through here again for a lane
  // that the earlier attempt may already have retired.
  const RivuRepositoryOperationResult retirement =
      co_await git->retireTicketLane(descriptor, lease.candidateRevision, lane);
  guard.check();
  if (!retirement.succeeded()) cleanupStepFails(retirement, kCouldNotRetireDiscarded);

  // Prepares the main lane to learn which revision it now stands at; that value, not the lease's,
  // is compared, shown in the preview and reported.
  const RivuRepositoryOperationResult main =
      co_await git->prepareWarmLane(descriptor, descriptor.mainLane());
  guard.check();
  if (!main.succeeded() || !main.revision()) {
    cleanupStepFails(main, kCouldNotRestorePreviewSource);
  }
  const std::string revision = *main.revision();
  // Integrated main moved on since the discard was prepared: the backend must name the new one.
  if (revision != lease.previewRestoreRevision) co_return false;

  // The preview is moved to integrated main before the discard is reported, so a failure here
  // leaves the discard uncompleted at the gateway.
  co_await preview->advanceManagedMain(descriptor, project, repository, revision);
  guard.check();
  const RivuTicketReviewDiscard discard = co_await hosts->completeTicketReviewDiscard(
      *identity, lease, revision,
      RivuRetiredCandidate{.branch = lease.candidateBranch, .revision = lease.candidateRevision});
  guard.check();
  // The answer must describe this very discard and show its effect: the ticket back to planned and
  // the run cancelled. Anything else fails the pass, so no further one is posted.
  if (discard.discardId != lease.discardId || discard.ticketId != lease.ticketId ||
      discard.runId != lease.runId || discard.ticketState != RivuTicketLifecycle::planned ||
      discard.runPhase != RivuRunPhase::cancelled) {
    cleanupFails(kAnotherDiscard);
  }
  co_return true;
}

// ---- Shared steps -----------------------------------------------------------------------------

std::optional<Future<>>& FoundationLaneCleanupDrains::chainOf(Drain drain) {
  // Both operands are fields of the same type, so the conditional yields the field itself and
  // callers can set or reset it through the reference.
  return drain == Drain::completedLanes ? laneCleanupChain : reviewDiscardChain;
}

QCoro::Task<void> FoundationLaneCleanupDrains::recoverDrain(Drain drain) {
  // Copied before the wait because the object may be gone when the drain ends; the handlers below
  // touch only this copy and the parameter.
  const std::shared_ptr<DebugLog> log = collaborators.log;
  try {
    co_await serializeDrain(drain);
  } catch (const OwnerDisposed&) {
  } catch (...) {
    // OwnerDisposed is dropped without a log entry, as an expected end; other failures are logged
    // here and go no further, so the drain stops until something starts it again.
    log->couldNot(drain == Drain::completedLanes ? "recover a completed ticket lane cleanup"
                                                 : "recover a pending Review discard",
                  std::current_exception());
  }
}

QCoro::Task<void> FoundationLaneCleanupDrains::serializeDrain(Drain drain) {
  // A filled slot means a pass is running. The test and the assignment below have no suspension
  // between them, so on one event loop two callers cannot both get through.
  if (disposed || chainOf(drain)) co_return;
  const WeakGuard<FoundationLaneCleanupDrains> guard = weakGuard(this);
  Completer<> done;
  chainOf(drain) = done.future();
  std::exception_ptr failure;
  try {
    if (drain == Drain::completedLanes) {
      co_await claimAndCompleteCompletedTicketLaneCleanup();
    } else {
      co_await claimAndCompleteTicketReviewDiscard();
    }
  } catch (...) {
    // Kept rather than rethrown at once, so that the slot is cleared and the future completed on
    // failure as well as on success. A slot left filled would block later drains of this kind.
    failure = std::current_exception();
  }
  // Cleared before the future completes, so that whoever is woken by it finds the slot free. The
  // lock may fail, since the object can be gone by now; the future is completed all the same.
  if (const auto self = guard.lock()) self->chainOf(drain).reset();
  done.complete();
  if (failure) std::rethrow_exception(failure);
}

// Posted rather than called, because the caller is still inside the running pass and its slot is
// filled: a direct call would return from serializeDrain() without claiming. By the time the
// posted step runs, the pass can have unwound and cleared the slot.
void FoundationLaneCleanupDrains::restartDrain(Drain drain) {
  const WeakGuard<FoundationLaneCleanupDrains> guard = weakGuard(this);
  post([guard, drain] {
    if (const auto self = guard.lock()) {
      launch(self->recoverDrain(drain), "recover the host's lane cleanups");
    }
  });
}

// Resolves the source, brings the repository up to date locally and returns the descriptor without
// a credential. The parameters are taken by value because they are used after suspensions.
QCoro::Task<FoundationMainChatResolvedSource> FoundationLaneCleanupDrains::materializedSource(
    RivuHostLaunchIdentity identity, FoundationMainChatContext source, std::string_view fallback) {
  const WeakGuard<FoundationLaneCleanupDrains> guard = weakGuard(this);
  const std::shared_ptr<RivuGitRepositoryOrchestrator> git = collaborators.orchestrator;
  const std::shared_ptr<FoundationMainChatRepositoryService> repositories =
      repositoryService(identity);
  FoundationMainChatResolvedSource resolved = co_await repositories->resolveDescriptor(source);
  guard.check();
  // The credential lives only in the descriptor of the one remote step.
  RivuRepositoryMaterializationDescriptor working = resolved.descriptor;
  if (resolved.remoteConnected) {
    // Only the working copy receives the credential, and it is moved into the materialization
    // below; the resolved source returned to the caller keeps its plain descriptor. A repository
    // without a connected remote skips this step.
    working = co_await repositories->authenticatedDescriptor(source, working);
    guard.check();
  }
  const RivuRepositoryOperationResult materialized =
      co_await git->materializeRepository(std::move(working));
  guard.check();
  // Success without a revision counts as a failure too, reported with the caller's fallback when
  // git gave no message.
  if (!materialized.succeeded() || !materialized.revision()) {
    cleanupStepFails(materialized, fallback);
  }
  co_return resolved;
}

QCoro::Task<RivuFoundationProject> FoundationLaneCleanupDrains::resolveTicketDiscardProject(
    std::string organizationId, std::string projectId) {
  const std::shared_ptr<RivuFoundationGateway> foundation = collaborators.foundationGateway;
  Clock& clock = *collaborators.clock;
  // The predicate accepts any list, so the first one delivered decides, even an empty one; a
  // project that appears only in a later list is reported as unavailable. The wait is bounded by
  // kListWait.
  const std::vector<RivuFoundationProject> projects =
      co_await foundation->observeProjects(organizationId)
          .firstWhere([](const std::vector<RivuFoundationProject>&) { return true; }, clock,
                      kListWait);
  for (const RivuFoundationProject& project : projects) {
    // An explicit copy, since the loop variable refers into a local vector that ends with this
    // coroutine.
    if (project.id == projectId) co_return RivuFoundationProject(project);
  }
  cleanupFails(kProjectUnavailable);
}

QCoro::Task<RivuRepository> FoundationLaneCleanupDrains::resolveTicketDiscardRepository(
    std::string organizationId, std::string repositoryId) {
  const std::shared_ptr<RivuFoundationGateway> foundation = collaborators.foundationGateway;
  Clock& clock = *collaborators.clock;
  // Same rule as for projects: the first list delivered decides, within kListWait.
  const std::vector<RivuRepository> repositories =
      co_await foundation->observeRepositories(organizationId)
          .firstWhere([](const std::vector<RivuRepository>&) { return true; }, clock, kListWait);
  for (const RivuRepository& repository : repositories) {
    if (repository.id == repositoryId) co_return RivuRepository(repository);
  }
  cleanupFails(kRepositoryUnavailable);
}

std::string FoundationLaneCleanupDrains::ticketBranchName(const std::string& candidateBranch) {
  const std::string trimmed = text::trim(candidateBranch);
  // Removes at most one prefix. "refs/heads/trevix/abc" and " trevix/abc " both give "abc", while
  // "refs/heads/abc" matches neither prefix and comes back unchanged.
  for (const std::string_view prefix : {"refs/heads/trevix/", "trevix/"}) {
    if (trimmed.starts_with(prefix)) return trimmed.substr(prefix.size());
  }
  return trimmed;
}

RivuRepositoryLaneDescriptor FoundationLaneCleanupDrains::chooseTicketLane(
    const RivuRepositoryMaterializationDescriptor& descriptor, const std::string& candidateBranch,
    const std::string& ticketId, const std::string& runId) {
  const std::string branch = ticketBranchName(candidateBranch);
  RivuRepositoryLaneDescriptor preferred = descriptor.ticketLane(branch, ticketId, runId);
  // The lane named with the run id wins unless nothing exists at its path. Only then is the lane
  // named without a run id considered, and only if it is a folder. When neither exists the
  // preferred lane is returned, so the result is a usable name but no proof that the folder is
  // there.
  if (entryKind(preferred.sourceDirectory()) == EntryKind::Missing) {
    RivuRepositoryLaneDescriptor older = descriptor.ticketLane(branch, ticketId);
    if (entryKind(older.sourceDirectory()) == EntryKind::Folder) return older;
  }
  return preferred;
}

QCoro::Task<bool> FoundationLaneCleanupDrains::runSourceWorkExclusive(
    std::string owner, std::function<QCoro::Task<bool>()> action) {
  // Taken before the wait together with the release callback, so that the steps afterwards do not
  // touch the object, which may be gone by then.
  const std::shared_ptr<FoundationSourceWorkCoordinator> sourceWork = collaborators.sourceWork;
  const std::function<void()> released = collaborators.sourceWorkReleased;
  std::optional<bool> result;
  std::exception_ptr failure;
  try {
    result = co_await sourceWork->runExclusive<bool>(std::move(owner), std::move(action));
  } catch (...) {
    // Held back so that the release callback runs after a failed action too; otherwise those
    // waiting for capacity would not hear that it is free.
    failure = std::current_exception();
  }
  // The reservation is given back by now: whoever waits for capacity may go.
  if (released) released();
  if (failure) std::rethrow_exception(failure);
  // Holds a value here: without a failure the assignment above took place. False is a real answer,
  // meaning that main had moved on, and is passed through.
  co_return *result;
}

}  // namespace trevix
