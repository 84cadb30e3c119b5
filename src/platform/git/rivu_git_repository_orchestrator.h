#pragma once

// The one service through which the host touches git. It keeps no state between calls: every
// operation receives the repository's materialisation descriptor, runs git (and mkdir) as outside
// programs through the command runner, and returns a result with the full command trail instead of
// throwing for git failures. Descriptor and path checks raise RivuPlatformFoundationException.
//
// Operations are grouped by area, each area in its own source file
// (rivu_git_repository_orchestrator_<area>.cpp). Operations that move or publish a repository's
// main line run under the repository integration lock; they take the caller's
// IntegrationLockContext so that work already running under the lock re-enters it.

#include "platform/paths/rivu_canonical_path_verifier.h"
#include "platform/git/rivu_main_chat_lane_state_store.h"
#include "platform/git/rivu_main_chat_lane_result.h"
#include "platform/git/rivu_publication_conflict_resolver.h"
#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/git/rivu_repository_operation_result.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class RivuGitHubCredentialFallbackRunner;
class RivuHostLaunchIdentity;
class RivuPlatformCommandRunner;
class RivuRepositoryLaneDescriptor;
class RivuRepositoryMaterializationDescriptor;
class RivuTicketBranchReconciliation;

class RivuGitRepositoryOrchestrator {
 public:
  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Lane = RivuRepositoryLaneDescriptor;
  using Trail = std::vector<RivuPlatformCommandResult>;

  // The runner and the clock must outlive the orchestrator. The integration lock is shared by
  // everything that integrates in this engine (copies share one waiter table).
  RivuGitRepositoryOrchestrator(
      RivuPlatformCommandRunner& runner, Clock& clock,
      RivuRepositoryIntegrationLock integrationLock,
      RivuMainChatLaneStateStore laneStateStore = RivuMainChatLaneStateStore(),
      RivuCanonicalPathVerifier pathVerifier = {});

  // ---- Shared by every area -------------------------------------------------------------------

  // The sentence shown for a failed command.
  static std::string commandFailureMessage(const RivuPlatformCommandResult& result);
  // A failure result whose trail is `trail` (which already holds `failed`), with the failed
  // command's sentence as its message.
  static RivuRepositoryOperationResult commandFailure(Trail trail,
                                                      const RivuPlatformCommandResult& failed,
                                                      std::string failureCode,
                                                      RivuRepositoryOperation operation);
  // True when `laneCommonDirectory` and the descriptor's object store are one folder once links
  // are resolved. Both must exist; a file-system error propagates.
  static bool isExactObjectStore(const std::string& laneCommonDirectory,
                                 const Descriptor& descriptor);

  // ---- Materialisation, object store and warm lanes -------------------------------------------

  // The entry point of all lane work: the bare object store cloned or checked, the main line
  // current, the main warm lane prepared. On success `revision` is the main lane's revision.
  QCoro::Task<RivuRepositoryOperationResult> materializeRepository(
      Descriptor descriptor, IntegrationLockContext context = {}) const;
  // Fetches the server (remote mode only) and resolves the main line; `revision` is its id.
  QCoro::Task<RivuRepositoryOperationResult> refreshObjectStore(Descriptor descriptor) const;
  // Attached mode: imports the checkout's default branch and moves the managed local default
  // branch forward to it when it is a descendant. Runs under the integration lock. Failures
  // carry operation materializeRepository.
  QCoro::Task<RivuRepositoryOperationResult> ensureLocalDefaultReference(
      Descriptor descriptor, IntegrationLockContext context = {}) const;
  // Puts a warm lane's tracked files back to HEAD and moves it, detached, to the main line;
  // untracked files (build outputs) stay. The main lane is prepared under the integration lock.
  QCoro::Task<RivuRepositoryOperationResult> prepareWarmLane(
      Descriptor descriptor, Lane lane, IntegrationLockContext context = {}) const;

  // A new read runner (retries of transient remote failures) over its own credential fallback
  // runner; the returned object owns both. Create one per use.
  std::unique_ptr<RivuPlatformCommandRunner> remoteReadRunner() const;
  // A new credential fallback runner over the platform runner. Create one per use.
  std::unique_ptr<RivuGitHubCredentialFallbackRunner> remoteCredentialRunner() const;

 private:
  QCoro::Task<RivuRepositoryOperationResult> lockedLocalDefaultReference(
      Descriptor descriptor, IntegrationLockContext context) const;
  QCoro::Task<RivuRepositoryOperationResult> lockedWarmLane(
      Descriptor descriptor, Lane lane, IntegrationLockContext context) const;
  QCoro::Task<RivuRepositoryOperationResult> ensureLocalDefaultReferenceOwned(
      Descriptor descriptor) const;
  QCoro::Task<RivuRepositoryOperationResult> prepareWarmLaneOwned(Descriptor descriptor,
                                                                  Lane lane) const;

 public:
  // ---- Default-branch files and the publication remote ---------------------------------------

  // The committed content of `path` on the default branch, or nothing when no default branch
  // has it. The managed main line, the attached checkout's default branch and the publication
  // remote's default branch must agree, so nothing a worker changed in its own lane counts.
  // Raises RivuPlatformFoundationException on every failure.
  QCoro::Task<std::optional<std::string>> readDefaultBranchFile(Descriptor descriptor,
                                                                std::string path) const;
  // The content of `path` at `revision`, or nothing when it is absent there.
  QCoro::Task<std::optional<std::string>> readCommittedDefaultFile(Descriptor descriptor,
                                                                   std::string path,
                                                                   std::string revision) const;
  // The commit id that `reference` names in the object store.
  QCoro::Task<std::string> resolveDefaultFileRevision(Descriptor descriptor,
                                                      std::string reference) const;
  // Returns when `result` succeeded, else raises default_configuration_unavailable.
  static void requireDefaultFileCommand(const RivuPlatformCommandResult& result);
  // Where the main line is published: the store's own remote in remote mode, the attached
  // checkout's origin push locator in attached mode, or nothing when the checkout has none.
  QCoro::Task<std::optional<std::string>> publicationRemote(Descriptor descriptor) const;

  // ---- Candidate validation and local integration ---------------------------------------------

  // Checks the candidate out, exactly, in the warm validation lane and proves it descends from
  // its base without whitespace errors or conflict markers. Takes no lock.
  QCoro::Task<RivuRepositoryOperationResult> prepareCandidateValidationLane(
      std::string baseRevision, std::string candidateRevision, Descriptor descriptor) const;
  // Merges the candidate into the managed local default branch in a transient index (no work
  // tree is touched), commits the result dated `integrationTime` and moves the branch by
  // compare-and-swap from `currentDefaultRevision`. Runs under the integration lock.
  QCoro::Task<RivuRepositoryOperationResult> integrateLocalCandidate(
      std::string candidateBaseRevision, std::string candidateRevision, std::string commitMessage,
      Instant integrationTime, std::string currentDefaultRevision, Descriptor descriptor,
      std::string localIntegrationId, IntegrationLockContext context = {}) const;
  // Moves the managed local default branch back from exactly the integrated revision to its
  // base. Runs under the integration lock.
  QCoro::Task<RivuRepositoryOperationResult> rollbackLocalIntegration(
      std::string localIntegrationBaseRevision, Descriptor descriptor,
      std::string localIntegratedRevision, IntegrationLockContext context = {}) const;
  // The paths of an unmerged-entry listing whose conflict is only a deletion on one side of a
  // file the other side left unchanged, in order of first appearance.
  static std::vector<std::string> trivialLocalMergeDeletions(const std::string& listing);
  // Deletes the transient index and its lock file when present; anything there that is not a
  // regular file raises local_integration_transient_path_unsafe.
  static QCoro::Task<void> removeTransientIndex(std::string indexPath);

 private:
  QCoro::Task<RivuRepositoryOperationResult> integrateLocalCandidateOwned(
      std::string candidateBaseRevision, std::string candidateRevision, std::string commitMessage,
      Instant integrationTime, std::string currentDefaultRevision, Descriptor descriptor,
      std::string localIntegrationId, IntegrationLockContext context) const;
  QCoro::Task<RivuRepositoryOperationResult> rollbackLocalIntegrationOwned(
      std::string localIntegrationBaseRevision, Descriptor descriptor,
      std::string localIntegratedRevision, IntegrationLockContext context) const;
  // The merge, commit and advance of an integration, with the transient index in place.
  QCoro::Task<RivuRepositoryOperationResult> integrateInTransientIndex(
      std::string candidateBaseRevision, std::string candidateRevision, std::string commitMessage,
      Instant integrationTime, std::string currentDefaultRevision, Descriptor descriptor,
      std::string indexPath, std::string mainLaneRevision, Trail trail,
      IntegrationLockContext context) const;

 public:
  // ---- Managed main publication and the attached checkout -------------------------------------

  // Publication of the managed main line.

  // Folds into `publicationMainRevision` what arrived meanwhile on the attached checkout's
  // default branch and then on the server's, so that the push is a fast-forward. Moves no branch
  // or lane; a conflict comes back with the incoming revision. Takes no lock.
  QCoro::Task<RivuRepositoryOperationResult> prepareManagedMainPublication(
      Descriptor descriptor, std::string publicationMainRevision) const;
  // Pushes the main lane's revision to the publication remote (no force), confirms it there and
  // brings the attached checkout along; a checkout without a remote is only synchronised. Runs
  // under the integration lock; `resolver` is handed to the checkout synchronisation, whose
  // exceptions pass through.
  QCoro::Task<RivuRepositoryOperationResult> publishManagedMainLane(
      Descriptor descriptor, PublicationConflictResolver resolver,
      IntegrationLockContext context = {}) const;
  // Merges the attached checkout's default branch, then the publication remote's, into a ticket
  // or Main Chat lane; conflicts of the first merge come back without consulting the server.
  // `attachedImportManagedDefault` is the managed default revision the caller holds. Takes no
  // lock.
  QCoro::Task<RivuTicketBranchReconciliation> reconcileAttachedDefault(
      std::string mergeCommitMessage, std::string attachedImportManagedDefault,
      Descriptor descriptor, Lane lane) const;

 private:
  QCoro::Task<RivuRepositoryOperationResult> publishManagedMainLaneOwned(
      Descriptor descriptor, PublicationConflictResolver resolver,
      IntegrationLockContext context) const;

 public:
  // Attached checkout synchronisation and recovery.
  // Brings the attached checkout's default branch (attached mode) forward to the published
  // `target`, keeping what its worktrees have staged and edited; `resolver` settles conflicts
  // that git cannot. Publication calls it while it holds the integration lock. Returns every
  // successful command; remote mode runs nothing. Raises RivuPlatformFoundationException
  // ("attached_main_sync_pending", "attached_main_diverged", "attached_main_sync_changed", or
  // what the resolver raised); retained recovery state is resumed by the next call.
  QCoro::Task<Trail> synchronizeAttachedCheckout(Descriptor descriptor, bool publishedToRemote,
                                                 PublicationConflictResolver resolver,
                                                 std::string target) const;
  // Whether an interrupted checkout synchronisation of the repository waits to be resumed.
  static bool hasPendingAttachedCheckoutSynchronization(const Descriptor& descriptor);

  // ---- Ticket and source lanes ----------------------------------------------------------------

  // Make the lane exist on its own branch (created at `baseRevision`, or at the branch's remote
  // checkpoint when only that exists) and bring an existing clean lane up to its checkpoint.
  // On success `revision` is the lane's HEAD. The ticket entry requires a ticket lane; the
  // source entry accepts ticket and Main Chat lanes and words its failures for source lanes.
  QCoro::Task<RivuRepositoryOperationResult> prepareTicketLane(std::string baseRevision,
                                                               Descriptor descriptor,
                                                               Lane lane) const;
  QCoro::Task<RivuRepositoryOperationResult> prepareSourceLane(std::string baseRevision,
                                                               Descriptor descriptor,
                                                               Lane lane) const;
  QCoro::Task<RivuRepositoryOperationResult> prepareSourceLaneInternal(std::string baseRevision,
                                                                       Descriptor descriptor,
                                                                       Lane lane) const;
  // Reconciles an existing lane with the remote-tracking copy of its branch: kept when equal or
  // ahead, fast-forwarded when behind and clean; diverged or dirty-and-behind fail untouched.
  // No `revision` when the branch has no remote checkpoint.
  QCoro::Task<RivuRepositoryOperationResult> synchronizeExistingTicketLane(Descriptor descriptor,
                                                                           Lane lane) const;
  // Checks the lane is intact and reports HEAD and its changed paths (sorted); changes nothing.
  QCoro::Task<RivuRepositoryOperationResult> inspectTicketLane(Descriptor descriptor,
                                                               Lane lane) const;
  QCoro::Task<RivuRepositoryOperationResult> inspectSourceLane(Descriptor descriptor,
                                                               Lane lane) const;
  QCoro::Task<RivuRepositoryOperationResult> inspectSourceLaneInternal(Descriptor descriptor,
                                                                       Lane lane) const;

  // A copy under `operation` whose failure is worded for source lanes.
  static RivuRepositoryOperationResult relabelSourceLaneResult(
      RivuRepositoryOperation operation, const RivuRepositoryOperationResult& result);
  static std::optional<std::string> sourceLaneFailureCode(const std::optional<std::string>& rivu);
  static std::optional<std::string> sourceLaneFailureMessage(
      const std::optional<std::string>& message);

  // ---- Lane checkpoints -----------------------------------------------------------------------

  // Turns the lane's complete current state into at most one commit on its branch, described by
  // the result's checkpoint, and pushes the branch when asked. Refuses when the lane no longer
  // holds exactly `expectedScope` (what the caller inspected), or when it holds merge conflicts
  // other than `resolvedConflictPaths`. On success `paths` is the scope that was committed.
  QCoro::Task<RivuRepositoryOperationResult> checkpointTicket(
      std::string baseRevision, Descriptor descriptor, RivuHostLaunchIdentity launchIdentity,
      Lane lane, std::string message, std::optional<std::vector<std::string>> expectedScope,
      bool push, std::vector<std::string> resolvedConflictPaths) const;
  // Any source lane, without an expected scope; failures are worded for source lanes.
  QCoro::Task<RivuRepositoryOperationResult> checkpointSourceLane(
      std::string baseRevision, Descriptor descriptor, RivuHostLaunchIdentity launchIdentity,
      Lane lane, std::string message, bool push,
      std::vector<std::string> resolvedConflictPaths = {}) const;
  QCoro::Task<RivuRepositoryOperationResult> checkpointSourceLaneInternal(
      std::string baseRevision, Descriptor descriptor,
      std::optional<std::vector<std::string>> expectedScope, RivuHostLaunchIdentity launchIdentity,
      Lane lane, std::string message, bool push,
      std::vector<std::string> resolvedConflictPaths) const;

  // ---- Ticket branch reconciliation and lane retirement ---------------------------------------

  // Merges `defaultRevision` into a clean ticket lane with a merge commit (never a
  // fast-forward). Conflicts are never resolved here: the merge stays in progress and its
  // unmerged paths come back for the worker; a checkpoint concludes it.
  QCoro::Task<RivuTicketBranchReconciliation> reconcileTicketBranch(std::string message,
                                                                    std::string defaultRevision,
                                                                    Descriptor descriptor,
                                                                    Lane lane) const;
  QCoro::Task<RivuTicketBranchReconciliation> reconcileSourceLaneInternal(
      std::string message, std::string defaultRevision, Descriptor descriptor, Lane lane) const;
  // Removes a clean ticket lane's worktree, then deletes its branch, each only while it stands
  // exactly at `expectedRevision`. Repeatable; remote branches are never touched.
  QCoro::Task<RivuRepositoryOperationResult> retireTicketLane(Descriptor descriptor,
                                                              std::string expectedRevision,
                                                              Lane lane) const;

  // ---- Main Chat lanes ------------------------------------------------------------------------

  // What a Main Chat failure carries besides its code and sentence.
  struct MainChatFailureDetails {
    Trail commandResults;
    std::vector<std::string> paths;
    std::optional<RivuMainChatLaneState> state;
  };

  // Throws unless the Main Chat lane lies inside this repository's materialisation.
  static void validateMainChatLaneOwner(const Descriptor& descriptor,
                                        const RivuMainChatLaneDescriptor& laneDescriptor);
  // A failed result with the given lane and state; it never counts as a changed record.
  static RivuMainChatLaneResult mainChatFailure(RivuMainChatLaneDescriptor laneDescriptor,
                                                std::string failureCode,
                                                std::string failureMessage,
                                                RivuRepositoryOperation operation,
                                                MainChatFailureDetails details = {});

  // Checkpoints the lane's work and moves the recorded head and checkpoint id. No git command
  // runs unless lane-state.json still holds `expectedState`.
  QCoro::Task<RivuMainChatLaneResult> checkpointMainChatLane(
      Descriptor descriptor, RivuMainChatLaneState expectedState,
      RivuHostLaunchIdentity launchIdentity, RivuMainChatLaneDescriptor laneDescriptor,
      std::string message, bool push) const;
  // Moves the persistent worktree onto the next generation's fresh branch at the verified
  // default revision and rotates lane-state.json. Resumable after a crash at any step.
  QCoro::Task<RivuMainChatLaneResult> realignMainChatLaneAfterIntegration(
      RivuMainChatLaneDescriptor laneDescriptor, Descriptor descriptor,
      RivuMainChatLaneState expectedState, RivuMainChatDeliveryGeneration nextGeneration,
      std::string verifiedDefaultRevision, IntegrationLockContext context = {}) const;
  // As above after a discard: a conflicted merge is aborted first and the discarded branch is
  // deleted locally afterwards, only at its recorded head.
  QCoro::Task<RivuMainChatLaneResult> realignMainChatLaneAfterDiscard(
      RivuMainChatLaneDescriptor laneDescriptor, Descriptor descriptor,
      RivuMainChatLaneState expectedState, RivuMainChatDeliveryGeneration nextGeneration,
      std::string verifiedDefaultRevision, IntegrationLockContext context = {}) const;
  // Brings the worktree onto the cloud's generation and writes a fresh record; whenever cloud,
  // record and branch disagree it leaves the lane untouched and fails.
  QCoro::Task<RivuMainChatLaneResult> recoverMainChatLane(
      Descriptor descriptor, RivuMainChatLaneState expectedState,
      RivuMainChatLaneDescriptor laneDescriptor) const;
  // Records the generation's draft pull request in lane-state.json; throws on every failure.
  QCoro::Task<RivuMainChatLaneState> recordMainChatPullRequestMirror(
      RivuMainChatLaneState expectedState, std::string pullRequestHeadRevision,
      RivuMainChatLaneDescriptor laneDescriptor, std::string providerRepositoryId,
      std::int64_t pullRequestNumber, std::string pullRequestUrl) const;

 private:
  // Runs one command and appends its result to the trail.
  QCoro::Task<RivuPlatformCommandResult> run(RivuPlatformCommand command, Trail& trail) const;

  RivuPlatformCommandRunner& m_runner;
  Clock& m_clock;
  RivuRepositoryIntegrationLock m_integrationLock;
  RivuMainChatLaneStateStore m_laneStateStore;
  RivuCanonicalPathVerifier m_pathVerifier;
};

}  // namespace trevix
