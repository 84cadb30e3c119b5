#pragma once

// The one service through which the host touches git. It keeps no state between calls: every
// operation receives the repository's materialisation descriptor, runs git (and mkdir) as outside
// programs through the command runner, and returns a result with the full command trail instead of
// throwing for git failures. Descriptor and path checks raise RivuPlatformFoundationException.
//
// Operations are grouped by area, each area in its own source file
// (rivu_git_repository_orchestrator_<area>.cpp). Operations that move or publish a repository's
// main line run under the repository integration lock; they take the caller's
// RivuIntegrationLockContext so that work already running under the lock re-enters it.

#include "platform/rivu_canonical_path_verifier.h"
#include "platform/rivu_io_main_chat_lane_state_store.h"
#include "platform/rivu_main_chat_lane_result.h"
#include "platform/rivu_repository_integration_lock.h"
#include "platform/rivu_repository_operation_result.h"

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
      RivuIoMainChatLaneStateStore laneStateStore = RivuIoMainChatLaneStateStore(),
      RivuCanonicalPathVerifier pathVerifier = {});

  // ---- Shared by every area -------------------------------------------------------------------

  // The sentence shown for a failed command.
  static std::string commandFailureMessage(const RivuPlatformCommandResult& result);
  // A failure result whose trail is `trail` (which already holds `failed`), with the failed
  // command's sentence as its message.
  static RivuRepositoryOperationResult commandFailure(Trail trail,
                                                      const RivuPlatformCommandResult& failed,
                                                      std::string failureRivu,
                                                      RivuRepositoryOperation operation);
  // True when `laneCommonDirectory` and the descriptor's object store are one folder once links
  // are resolved. Both must exist; a file-system error propagates.
  static bool isExactObjectStore(const std::string& laneCommonDirectory,
                                 const Descriptor& descriptor);

  // ---- Materialisation, object store and warm lanes -------------------------------------------

  // The entry point of all lane work: the bare object store cloned or checked, the main line
  // current, the main warm lane prepared. On success `revision` is the main lane's revision.
  QCoro::Task<RivuRepositoryOperationResult> materializeRepository(
      Descriptor descriptor, RivuIntegrationLockContext context = {}) const;
  // Fetches the server (remote mode only) and resolves the main line; `revision` is its id.
  QCoro::Task<RivuRepositoryOperationResult> refreshObjectStore(Descriptor descriptor) const;
  // Attached mode: imports the checkout's default branch and moves the managed local default
  // branch forward to it when it is a descendant. Runs under the integration lock. Failures
  // carry operation materializeRepository.
  QCoro::Task<RivuRepositoryOperationResult> ensureLocalDefaultReference(
      Descriptor descriptor, RivuIntegrationLockContext context = {}) const;
  // Puts a warm lane's tracked files back to HEAD and moves it, detached, to the main line;
  // untracked files (build outputs) stay. The main lane is prepared under the integration lock.
  QCoro::Task<RivuRepositoryOperationResult> prepareWarmLane(
      Descriptor descriptor, Lane lane, RivuIntegrationLockContext context = {}) const;

  // A new read runner (retries of transient remote failures) over its own credential fallback
  // runner; the returned object owns both. Create one per use.
  std::unique_ptr<RivuPlatformCommandRunner> remoteReadRunner() const;
  // A new credential fallback runner over the platform runner. Create one per use.
  std::unique_ptr<RivuGitHubCredentialFallbackRunner> remoteCredentialRunner() const;

 private:
  QCoro::Task<RivuRepositoryOperationResult> lockedLocalDefaultReference(
      Descriptor descriptor, RivuIntegrationLockContext context) const;
  QCoro::Task<RivuRepositoryOperationResult> lockedWarmLane(
      Descriptor descriptor, Lane lane, RivuIntegrationLockContext context) const;
  QCoro::Task<RivuRepositoryOperationResult> ensureLocalDefaultReferenceOwned(
      Descriptor descriptor) const;
  QCoro::Task<RivuRepositoryOperationResult> prepareWarmLaneOwned(Descriptor descriptor,
                                                                  Lane lane) const;

 public:
  // ---- Default-branch files and the publication remote ---------------------------------------

  // ---- Candidate validation and local integration ---------------------------------------------

  // ---- Managed main publication and the attached checkout -------------------------------------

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
  static std::optional<std::string> sourceLaneFailureRivu(const std::optional<std::string>& rivu);
  static std::optional<std::string> sourceLaneFailureMessage(
      const std::optional<std::string>& message);

  // ---- Lane checkpoints -----------------------------------------------------------------------

  // ---- Ticket branch reconciliation and lane retirement ---------------------------------------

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
                                                std::string failureRivu,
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
      std::string verifiedDefaultRevision, RivuIntegrationLockContext context = {}) const;
  // As above after a discard: a conflicted merge is aborted first and the discarded branch is
  // deleted locally afterwards, only at its recorded head.
  QCoro::Task<RivuMainChatLaneResult> realignMainChatLaneAfterDiscard(
      RivuMainChatLaneDescriptor laneDescriptor, Descriptor descriptor,
      RivuMainChatLaneState expectedState, RivuMainChatDeliveryGeneration nextGeneration,
      std::string verifiedDefaultRevision, RivuIntegrationLockContext context = {}) const;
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
  RivuIoMainChatLaneStateStore m_laneStateStore;
  RivuCanonicalPathVerifier m_pathVerifier;
};

}  // namespace trevix
