/*
 * Gives callers one object for git repository and lane work, while the work itself sits in
 * separate area classes. The methods add no checks or steps of their own: they pass their
 * arguments to an area held in m_areas, or to a static or free function where no shared state is
 * needed, and hand the answer back unchanged. The areas are built once over one GitLaneContext,
 * which receives the runner, clock, lock, state store and path verifier. Tasks obtained from an
 * area work on that area, so the orchestrator must outlive them.
 */
#include "platform/git/rivu_git_repository_orchestrator.h"

#include "platform/git/default_branch_files.h"
#include "platform/git/git_lane_context.h"
#include "platform/git/git_lane_steps_p.h"
#include "platform/git/lane_checkpoints.h"
#include "platform/git/lane_materialization.h"
#include "platform/git/lane_reconciliation.h"
#include "platform/git/local_integration.h"
#include "platform/git/main_line_publication.h"
#include "platform/git/rivu_attached_checkout_synchronizer.h"
#include "platform/git/rivu_git_hub_credential_fallback_runner.h"
#include "platform/git/source_lanes.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <utility>

namespace trevix {

// The shared context and every area over it, each built once and referring to the ones it calls.
struct RivuGitRepositoryOrchestrator::Areas {
  // Members are initialised in the order of their declaration below, whatever the order of this
  // list, and destroyed in reverse. Keep the two in step, because integration, publication and
  // mainChat are handed areas that must already exist.
  Areas(RivuPlatformCommandRunner& runner, Clock& clock, RivuRepositoryIntegrationLock lock,
        RivuMainChatLaneStateStore store, RivuCanonicalPathVerifier verifier)
      : context(runner, clock, std::move(lock), std::move(store), std::move(verifier)),
        materialization(context),
        defaultBranch(context),
        sourceLanes(context),
        checkpoints(context),
        reconciliation(context),
        integration(context, materialization),
        publication(context, defaultBranch, reconciliation),
        mainChat(context, materialization, sourceLanes, checkpoints) {}

  // Has to stay first: the areas below are all built from it, and it must still be there when they
  // are destroyed.
  GitLaneContext context;
  LaneMaterialization materialization;
  DefaultBranchFiles defaultBranch;
  SourceLanes sourceLanes;
  LaneCheckpoints checkpoints;
  LaneReconciliation reconciliation;
  // Must stay below materialization, which its constructor takes. A new area belongs below the
  // ones it uses; placed above them, it would be bound to an object not yet built.
  LocalIntegration integration;
  // Built with defaultBranch and reconciliation, so a change in either of them can affect
  // publishing as well as the direct callers of those areas.
  MainLinePublication publication;
  // Depends on materialization, sourceLanes and checkpoints, the most links of the areas here, so
  // a change to one of those three can show up in Main Chat lanes too.
  MainChatLanes mainChat;
};

// Areas sits on the heap at one address, so the links between its members stay valid even if the
// owning pointer is moved. It is held as const, which limits the calls made through it to const
// methods. The runner and clock come by reference and must outlive this object; the lock, store
// and verifier are moved in.
RivuGitRepositoryOrchestrator::RivuGitRepositoryOrchestrator(
    RivuPlatformCommandRunner& runner, Clock& clock, RivuRepositoryIntegrationLock integrationLock,
    RivuMainChatLaneStateStore laneStateStore, RivuCanonicalPathVerifier pathVerifier)
    : m_areas(std::make_unique<const Areas>(runner, clock, std::move(integrationLock),
                                            std::move(laneStateStore), std::move(pathVerifier))) {}

// Defined here and not in the class, because unique_ptr needs the complete Areas type to delete it
// and that type is completed only above.
RivuGitRepositoryOrchestrator::~RivuGitRepositoryOrchestrator() = default;

// ---- Shared -------------------------------------------------------------------------------------

std::string RivuGitRepositoryOrchestrator::commandFailureMessage(
    const RivuPlatformCommandResult& result) {
  return GitLaneContext::commandFailureMessage(result);
}

// The trail is taken by value and moved on, so a caller that still needs its own must pass a copy.
// The failed result is only borrowed.
RivuRepositoryOperationResult RivuGitRepositoryOrchestrator::commandFailure(
    Trail trail, const RivuPlatformCommandResult& failed, std::string_view failureCode,
    RivuRepositoryOperation operation) {
  return GitLaneContext::commandFailure(std::move(trail), failed, failureCode, operation);
}

std::optional<std::string> RivuGitRepositoryOrchestrator::readMainLineFromFiles(
    const Descriptor& descriptor) {
  // No command runner takes part: the tip is looked up at once from the object store directory and
  // the main lane's ref, so no task has to be awaited. The answer may be empty, and callers have
  // to handle that.
  return lane_steps::readBranchTip(descriptor.objectStoreDirectory(),
                                   descriptor.mainLane().revisionRef());
}

bool RivuGitRepositoryOrchestrator::isExactObjectStore(const std::string& laneCommonDirectory,
                                                       const Descriptor& descriptor) {
  return GitLaneContext::isExactObjectStore(laneCommonDirectory, descriptor);
}

// Ownership passes to the caller, who must keep the runner until its run() has been awaited to the
// end. It comes back as the plain interface, so callers can rely on nothing beyond that.
std::unique_ptr<RivuPlatformCommandRunner> RivuGitRepositoryOrchestrator::remoteReadRunner() const {
  return m_areas->context.remoteReadRunner();
}

// Returned as its own type and not as the interface, which leaves fallbackEnvironment() and
// cancelledBeforeFallback() open to the caller. The caller owns it, but the runner and clock it
// refers to must outlive it.
std::unique_ptr<RivuGitHubCredentialFallbackRunner>
RivuGitRepositoryOrchestrator::remoteCredentialRunner() const {
  return m_areas->context.remoteCredentialRunner();
}

// ---- Materialisation ----------------------------------------------------------------------------

QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::materializeRepository(
    Descriptor descriptor, IntegrationLockContext context) const {
  // Like the other forwards, this is no coroutine: it returns the area's own task, so no second
  // coroutine frame stands between the area and the awaiting caller.
  return m_areas->materialization.materializeRepository(std::move(descriptor), std::move(context));
}

// Takes no lock context, unlike the other three materialisation calls, so there is none to hand to
// the area.
QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::refreshObjectStore(
    Descriptor descriptor) const {
  return m_areas->materialization.refreshObjectStore(std::move(descriptor));
}

QCoro::Task<RivuRepositoryOperationResult>
RivuGitRepositoryOrchestrator::ensureLocalDefaultReference(Descriptor descriptor,
                                                           IntegrationLockContext context) const {
  return m_areas->materialization.ensureLocalDefaultReference(std::move(descriptor),
                                                              std::move(context));
}

QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::prepareWarmLane(
    Descriptor descriptor, Lane lane, IntegrationLockContext context) const {
  return m_areas->materialization.prepareWarmLane(std::move(descriptor), std::move(lane),
                                                  std::move(context));
}

// ---- Default-branch files -----------------------------------------------------------------------

QCoro::Task<std::optional<std::string>> RivuGitRepositoryOrchestrator::readDefaultBranchFile(
    Descriptor descriptor, std::string path) const {
  // An empty optional and an empty string are different answers, so test the optional itself and
  // not the length of the text.
  return m_areas->defaultBranch.readDefaultBranchFile(std::move(descriptor), std::move(path));
}

// The path and the revision are both plain strings, so swapped arguments would compile; the path
// comes first.
QCoro::Task<std::optional<std::string>> RivuGitRepositoryOrchestrator::readCommittedDefaultFile(
    Descriptor descriptor, std::string path, std::string revision) const {
  return m_areas->defaultBranch.readCommittedDefaultFile(std::move(descriptor), std::move(path),
                                                         std::move(revision));
}

// Returns a plain string where the file reads return an optional, so the type has no separate
// value for a missing revision.
QCoro::Task<std::string> RivuGitRepositoryOrchestrator::resolveDefaultFileRevision(
    Descriptor descriptor, std::string reference) const {
  return m_areas->defaultBranch.resolveDefaultFileRevision(std::move(descriptor),
                                                           std::move(reference));
}

// Gives nothing back, so a caller has no value to test afterwards. It uses no area object and can
// be applied to a result obtained elsewhere.
void RivuGitRepositoryOrchestrator::requireDefaultFileCommand(
    const RivuPlatformCommandResult& result) {
  DefaultBranchFiles::requireDefaultFileCommand(result);
}

// Answered by the default-branch area and not by publication. The publication area was built with
// that same object, so both work from one source.
QCoro::Task<std::optional<std::string>> RivuGitRepositoryOrchestrator::publicationRemote(
    Descriptor descriptor) const {
  return m_areas->defaultBranch.publicationRemote(std::move(descriptor));
}

// ---- Candidate validation and local integration -------------------------------------------------

QCoro::Task<RivuRepositoryOperationResult>
RivuGitRepositoryOrchestrator::prepareCandidateValidationLane(
    CandidateValidationRequest request) const {
  return m_areas->integration.prepareCandidateValidationLane(std::move(request));
}

// Integration and the rollback below both carry a lock context to the area, while
// prepareCandidateValidationLane has none to carry.
QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::integrateLocalCandidate(
    LocalIntegrationRequest request, IntegrationLockContext context) const {
  return m_areas->integration.integrateLocalCandidate(std::move(request), std::move(context));
}

QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::rollbackLocalIntegration(
    LocalRollbackRequest request, IntegrationLockContext context) const {
  return m_areas->integration.rollbackLocalIntegration(std::move(request), std::move(context));
}

// Works from the listing text alone, without a descriptor or the shared context.
std::vector<std::string> RivuGitRepositoryOrchestrator::trivialLocalMergeDeletions(
    const std::string& listing) {
  return LocalIntegration::trivialLocalMergeDeletions(listing);
}

// Returns a task but needs no area object, so it is called on the class. Only awaiting the task
// tells the caller that it has finished.
QCoro::Task<void> RivuGitRepositoryOrchestrator::removeTransientIndex(std::string indexPath) {
  return LocalIntegration::removeTransientIndex(std::move(indexPath));
}

// ---- Publication and the attached checkout ------------------------------------------------------

QCoro::Task<RivuRepositoryOperationResult>
RivuGitRepositoryOrchestrator::prepareManagedMainPublication(
    Descriptor descriptor, std::string publicationMainRevision) const {
  return m_areas->publication.prepareManagedMainPublication(std::move(descriptor),
                                                            std::move(publicationMainRevision));
}

// The resolver is moved into the area and may be called while the task runs, so whatever it
// captures must stay alive until the task is done.
QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::publishManagedMainLane(
    Descriptor descriptor, PublicationConflictResolver resolver,
    IntegrationLockContext context) const {
  return m_areas->publication.publishManagedMainLane(std::move(descriptor), std::move(resolver),
                                                     std::move(context));
}

// Goes to publication and not to reconciliation, although it returns the same type as
// reconcileTicketBranch. Publication was given the reconciliation area when it was built.
QCoro::Task<RivuTicketBranchReconciliation> RivuGitRepositoryOrchestrator::reconcileAttachedDefault(
    AttachedDefaultRequest request) const {
  return m_areas->publication.reconcileAttachedDefault(std::move(request));
}

// Returns a Trail and not an operation result, so callers cannot treat the answer like that of the
// publication methods above.
QCoro::Task<RivuGitRepositoryOrchestrator::Trail>
RivuGitRepositoryOrchestrator::synchronizeAttachedCheckout(Descriptor descriptor,
                                                           bool publishedToRemote,
                                                           PublicationConflictResolver resolver,
                                                           std::string target) const {
  return m_areas->publication.synchronizeAttachedCheckout(std::move(descriptor), publishedToRemote,
                                                          std::move(resolver), std::move(target));
}

// Asks the synchronizer class directly, since the descriptor is all it needs. The answer holds for
// the moment of the call and can be out of date once a synchronization runs.
bool RivuGitRepositoryOrchestrator::hasPendingAttachedCheckoutSynchronization(
    const Descriptor& descriptor) {
  return RivuAttachedCheckoutSynchronizer::hasPendingSynchronization(descriptor);
}

// ---- Source lanes -------------------------------------------------------------------------------

QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::prepareTicketLane(
    std::string baseRevision, Descriptor descriptor, Lane lane) const {
  // The base revision leads and the descriptor follows, unlike in retireTicketLane, where the
  // descriptor comes first.
  return m_areas->sourceLanes.prepareTicketLane(std::move(baseRevision), std::move(descriptor),
                                                std::move(lane));
}

// Has the same parameters as prepareTicketLane, so the compiler cannot catch a call to the wrong
// one. The same holds for the two inspect methods.
QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::prepareSourceLane(
    std::string baseRevision, Descriptor descriptor, Lane lane) const {
  return m_areas->sourceLanes.prepareSourceLane(std::move(baseRevision), std::move(descriptor),
                                                std::move(lane));
}

QCoro::Task<RivuRepositoryOperationResult>
RivuGitRepositoryOrchestrator::synchronizeExistingTicketLane(Descriptor descriptor,
                                                             Lane lane) const {
  return m_areas->sourceLanes.synchronizeExistingTicketLane(std::move(descriptor),
                                                            std::move(lane));
}

QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::inspectTicketLane(
    Descriptor descriptor, Lane lane) const {
  return m_areas->sourceLanes.inspectTicketLane(std::move(descriptor), std::move(lane));
}

QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::inspectSourceLane(
    Descriptor descriptor, Lane lane) const {
  return m_areas->sourceLanes.inspectSourceLane(std::move(descriptor), std::move(lane));
}

// Borrows the result and returns another one, so the caller's original keeps the operation it had.
RivuRepositoryOperationResult RivuGitRepositoryOrchestrator::relabelSourceLaneResult(
    RivuRepositoryOperation operation, const Result& result) {
  return SourceLanes::relabelSourceLaneResult(operation, result);
}

// Takes an optional, so a caller can pass on a result's code without first checking that there is
// one, and must expect an optional back.
std::optional<std::string> RivuGitRepositoryOrchestrator::sourceLaneFailureCode(
    const std::optional<std::string>& code) {
  return SourceLanes::sourceLaneFailureCode(code);
}

std::optional<std::string> RivuGitRepositoryOrchestrator::sourceLaneFailureMessage(
    const std::optional<std::string>& message) {
  return SourceLanes::sourceLaneFailureMessage(message);
}

// ---- Checkpoints and reconciliation -------------------------------------------------------------

QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::checkpointTicket(
    CheckpointRequest request) const {
  return m_areas->checkpoints.checkpointTicket(std::move(request));
}

// Shares its request type with checkpointTicket, so only the method chosen, and not the type,
// tells the two kinds of checkpoint apart.
QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::checkpointSourceLane(
    CheckpointRequest request) const {
  return m_areas->checkpoints.checkpointSourceLane(std::move(request));
}

QCoro::Task<RivuTicketBranchReconciliation> RivuGitRepositoryOrchestrator::reconcileTicketBranch(
    ReconciliationRequest request) const {
  return m_areas->reconciliation.reconcileTicketBranch(std::move(request));
}

// Retiring belongs to the reconciliation area, although preparing and inspecting ticket lanes
// belong to sourceLanes.
QCoro::Task<RivuRepositoryOperationResult> RivuGitRepositoryOrchestrator::retireTicketLane(
    Descriptor descriptor, std::string expectedRevision, Lane lane) const {
  return m_areas->reconciliation.retireTicketLane(std::move(descriptor),
                                                  std::move(expectedRevision), std::move(lane));
}

// ---- Main Chat lanes ----------------------------------------------------------------------------

void RivuGitRepositoryOrchestrator::validateMainChatLaneOwner(
    const Descriptor& descriptor, const RivuMainChatLaneDescriptor& laneDescriptor) {
  MainChatLanes::validateMainChatLaneOwner(descriptor, laneDescriptor);
}

// The failure code is only a view, so its text must stay alive through the call; the lane
// descriptor, message and details are moved.
RivuMainChatLaneResult RivuGitRepositoryOrchestrator::mainChatFailure(
    RivuMainChatLaneDescriptor laneDescriptor, std::string_view failureCode,
    std::string failureMessage, RivuRepositoryOperation operation,
    MainChatFailureDetails details) {
  return MainChatLanes::mainChatFailure(std::move(laneDescriptor), failureCode,
                                        std::move(failureMessage), operation, std::move(details));
}

QCoro::Task<RivuMainChatLaneResult> RivuGitRepositoryOrchestrator::checkpointMainChatLane(
    MainChatCheckpointRequest request) const {
  return m_areas->mainChat.checkpointMainChatLane(std::move(request));
}

QCoro::Task<RivuMainChatLaneResult>
RivuGitRepositoryOrchestrator::realignMainChatLaneAfterIntegration(
    MainChatRealignRequest request, IntegrationLockContext context) const {
  return m_areas->mainChat.realignMainChatLaneAfterIntegration(std::move(request),
                                                               std::move(context));
}

// Accepts the same request and lock context as realignMainChatLaneAfterIntegration, so a mix-up of
// the two would compile; choose by what happened to the lane's work.
QCoro::Task<RivuMainChatLaneResult> RivuGitRepositoryOrchestrator::realignMainChatLaneAfterDiscard(
    MainChatRealignRequest request, IntegrationLockContext context) const {
  return m_areas->mainChat.realignMainChatLaneAfterDiscard(std::move(request), std::move(context));
}

// The expected state is passed by value, so later changes to the caller's own copy do not reach
// the recovery.
QCoro::Task<RivuMainChatLaneResult> RivuGitRepositoryOrchestrator::recoverMainChatLane(
    Descriptor descriptor, RivuMainChatLaneState expectedState,
    RivuMainChatLaneDescriptor laneDescriptor) const {
  return m_areas->mainChat.recoverMainChatLane(std::move(descriptor), std::move(expectedState),
                                               std::move(laneDescriptor));
}

// Gives back the lane state and not a RivuMainChatLaneResult, so callers should not look for that
// type's failure details here.
QCoro::Task<RivuMainChatLaneState> RivuGitRepositoryOrchestrator::recordMainChatPullRequestMirror(
    MainChatPullRequestMirror mirror) const {
  return m_areas->mainChat.recordMainChatPullRequestMirror(std::move(mirror));
}

// ---- The areas ----------------------------------------------------------------------------------

const LaneMaterialization& RivuGitRepositoryOrchestrator::materialization() const {
  // The reference points into m_areas and is valid only while the orchestrator lives, so callers
  // must not keep it longer. The accessors below follow the same rule.
  return m_areas->materialization;
}

const SourceLanes& RivuGitRepositoryOrchestrator::sourceLanes() const {
  return m_areas->sourceLanes;
}

const LaneCheckpoints& RivuGitRepositoryOrchestrator::checkpoints() const {
  return m_areas->checkpoints;
}

// This is the very object that publication was built with, not a separate copy.
const LaneReconciliation& RivuGitRepositoryOrchestrator::reconciliation() const {
  return m_areas->reconciliation;
}

const MainChatLanes& RivuGitRepositoryOrchestrator::mainChatLanes() const {
  return m_areas->mainChat;
}

}  // namespace trevix
