#pragma once

// The one service through which the host touches git. It keeps no state between calls: every
// operation receives the repository's materialisation descriptor, runs git as outside programs
// through the command runner, and returns a result with the full command trail instead of
// throwing for git failures. Descriptor and path checks raise RivuPlatformFoundationException;
// failure codes are the constants of git_lane_codes.h.
//
// A thin front over the orchestrator's areas, each a class of its own over one shared
// GitLaneContext: LaneMaterialization, DefaultBranchFiles, LocalIntegration, MainLinePublication,
// SourceLanes, LaneCheckpoints, LaneReconciliation and MainChatLanes. Operations that move or
// publish a repository's main line run under the repository integration lock; they take the
// caller's IntegrationLockContext so that work already running under the lock re-enters it.
//
// Lifetime: every operation is a task on the application's event loop that its caller awaits;
// the caller keeps the orchestrator, and the runner and clock it was given, alive until the task
// has finished. The orchestrator is neither copied nor moved: its areas refer to its context.

#include "platform/git/git_lane_requests.h"
#include "platform/git/main_chat_lanes.h"
#include "platform/git/rivu_main_chat_lane_result.h"
#include "platform/git/rivu_main_chat_lane_state_store.h"
#include "platform/git/rivu_publication_conflict_resolver.h"
#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/git/rivu_repository_operation_result.h"
#include "platform/paths/rivu_canonical_path_verifier.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Clock;
class DefaultBranchFiles;
class LaneCheckpoints;
class LaneMaterialization;
class LaneReconciliation;
class LocalIntegration;
class MainLinePublication;
class RivuGitHubCredentialFallbackRunner;
class RivuPlatformCommandRunner;
class RivuTicketBranchReconciliation;
class SourceLanes;

class RivuGitRepositoryOrchestrator {
 public:
  using Descriptor = RivuRepositoryMaterializationDescriptor;
  using Lane = RivuRepositoryLaneDescriptor;
  using Result = RivuRepositoryOperationResult;
  using Trail = std::vector<RivuPlatformCommandResult>;

  // The integration lock is shared by everything that integrates in this engine (copies share
  // one waiter table).
  RivuGitRepositoryOrchestrator(
      RivuPlatformCommandRunner& runner, Clock& clock,
      RivuRepositoryIntegrationLock integrationLock,
      RivuMainChatLaneStateStore laneStateStore = RivuMainChatLaneStateStore(),
      RivuCanonicalPathVerifier pathVerifier = {});
  ~RivuGitRepositoryOrchestrator();
  RivuGitRepositoryOrchestrator(const RivuGitRepositoryOrchestrator&) = delete;
  RivuGitRepositoryOrchestrator& operator=(const RivuGitRepositoryOrchestrator&) = delete;

  // ---- Shared by every area -------------------------------------------------------------------

  // The sentence shown for a failed command.
  static std::string commandFailureMessage(const RivuPlatformCommandResult& result);
  // A failure result whose trail is `trail` (which already holds `failed`), with the failed
  // command's sentence as its message.
  static Result commandFailure(Trail trail, const RivuPlatformCommandResult& failed,
                               std::string_view failureCode, RivuRepositoryOperation operation);
  // True when `laneCommonDirectory` and the descriptor's object store are one folder once links
  // are resolved. Both must exist; a file-system error propagates.
  static bool isExactObjectStore(const std::string& laneCommonDirectory,
                                 const Descriptor& descriptor);
  // The main line's commit from the object store's ref files, without a git process; none when
  // the files do not plainly name it (ask git then).
  static std::optional<std::string> readMainLineFromFiles(const Descriptor& descriptor);
  // A new read runner (retries of transient remote failures) over its own credential fallback
  // runner; the returned object owns both. Create one per use.
  std::unique_ptr<RivuPlatformCommandRunner> remoteReadRunner() const;
  // A new credential fallback runner over the platform runner. Create one per use.
  std::unique_ptr<RivuGitHubCredentialFallbackRunner> remoteCredentialRunner() const;

  // ---- Materialisation, object store and warm lanes (LaneMaterialization) ---------------------

  QCoro::Task<Result> materializeRepository(Descriptor descriptor,
                                            IntegrationLockContext context = {}) const;
  QCoro::Task<Result> refreshObjectStore(Descriptor descriptor) const;
  QCoro::Task<Result> ensureLocalDefaultReference(Descriptor descriptor,
                                                  IntegrationLockContext context = {}) const;
  QCoro::Task<Result> prepareWarmLane(Descriptor descriptor, Lane lane,
                                      IntegrationLockContext context = {}) const;

  // ---- Default-branch files and the publication remote (DefaultBranchFiles) -------------------

  QCoro::Task<std::optional<std::string>> readDefaultBranchFile(Descriptor descriptor,
                                                                std::string path) const;
  QCoro::Task<std::optional<std::string>> readCommittedDefaultFile(Descriptor descriptor,
                                                                   std::string path,
                                                                   std::string revision) const;
  QCoro::Task<std::string> resolveDefaultFileRevision(Descriptor descriptor,
                                                      std::string reference) const;
  static void requireDefaultFileCommand(const RivuPlatformCommandResult& result);
  QCoro::Task<std::optional<std::string>> publicationRemote(Descriptor descriptor) const;

  // ---- Candidate validation and local integration (LocalIntegration) --------------------------

  QCoro::Task<Result> prepareCandidateValidationLane(CandidateValidationRequest request) const;
  QCoro::Task<Result> integrateLocalCandidate(LocalIntegrationRequest request,
                                              IntegrationLockContext context = {}) const;
  QCoro::Task<Result> rollbackLocalIntegration(LocalRollbackRequest request,
                                               IntegrationLockContext context = {}) const;
  static std::vector<std::string> trivialLocalMergeDeletions(const std::string& listing);
  static QCoro::Task<void> removeTransientIndex(std::string indexPath);

  // ---- Managed main publication and the attached checkout (MainLinePublication) ---------------

  QCoro::Task<Result> prepareManagedMainPublication(Descriptor descriptor,
                                                    std::string publicationMainRevision) const;
  QCoro::Task<Result> publishManagedMainLane(Descriptor descriptor,
                                             PublicationConflictResolver resolver,
                                             IntegrationLockContext context = {}) const;
  QCoro::Task<RivuTicketBranchReconciliation> reconcileAttachedDefault(
      AttachedDefaultRequest request) const;
  QCoro::Task<Trail> synchronizeAttachedCheckout(Descriptor descriptor, bool publishedToRemote,
                                                 PublicationConflictResolver resolver,
                                                 std::string target) const;
  // Whether an interrupted checkout synchronisation of the repository waits to be resumed.
  static bool hasPendingAttachedCheckoutSynchronization(const Descriptor& descriptor);

  // ---- Ticket and source lanes (SourceLanes) --------------------------------------------------

  QCoro::Task<Result> prepareTicketLane(std::string baseRevision, Descriptor descriptor,
                                        Lane lane) const;
  QCoro::Task<Result> prepareSourceLane(std::string baseRevision, Descriptor descriptor,
                                        Lane lane) const;
  QCoro::Task<Result> synchronizeExistingTicketLane(Descriptor descriptor, Lane lane) const;
  QCoro::Task<Result> inspectTicketLane(Descriptor descriptor, Lane lane) const;
  QCoro::Task<Result> inspectSourceLane(Descriptor descriptor, Lane lane) const;
  static Result relabelSourceLaneResult(RivuRepositoryOperation operation, const Result& result);
  static std::optional<std::string> sourceLaneFailureCode(const std::optional<std::string>& code);
  static std::optional<std::string> sourceLaneFailureMessage(
      const std::optional<std::string>& message);

  // ---- Lane checkpoints (LaneCheckpoints) -----------------------------------------------------

  QCoro::Task<Result> checkpointTicket(CheckpointRequest request) const;
  QCoro::Task<Result> checkpointSourceLane(CheckpointRequest request) const;

  // ---- Ticket branch reconciliation and lane retirement (LaneReconciliation) ------------------

  QCoro::Task<RivuTicketBranchReconciliation> reconcileTicketBranch(
      ReconciliationRequest request) const;
  QCoro::Task<Result> retireTicketLane(Descriptor descriptor, std::string expectedRevision,
                                       Lane lane) const;

  // ---- Main Chat lanes (MainChatLanes) --------------------------------------------------------

  using MainChatFailureDetails = MainChatLanes::FailureDetails;

  static void validateMainChatLaneOwner(const Descriptor& descriptor,
                                        const RivuMainChatLaneDescriptor& laneDescriptor);
  static RivuMainChatLaneResult mainChatFailure(RivuMainChatLaneDescriptor laneDescriptor,
                                                std::string_view failureCode,
                                                std::string failureMessage,
                                                RivuRepositoryOperation operation,
                                                MainChatFailureDetails details = {});
  QCoro::Task<RivuMainChatLaneResult> checkpointMainChatLane(
      MainChatCheckpointRequest request) const;
  QCoro::Task<RivuMainChatLaneResult> realignMainChatLaneAfterIntegration(
      MainChatRealignRequest request, IntegrationLockContext context = {}) const;
  QCoro::Task<RivuMainChatLaneResult> realignMainChatLaneAfterDiscard(
      MainChatRealignRequest request, IntegrationLockContext context = {}) const;
  QCoro::Task<RivuMainChatLaneResult> recoverMainChatLane(
      Descriptor descriptor, RivuMainChatLaneState expectedState,
      RivuMainChatLaneDescriptor laneDescriptor) const;
  QCoro::Task<RivuMainChatLaneState> recordMainChatPullRequestMirror(
      MainChatPullRequestMirror mirror) const;

  // ---- The areas, for a step the front does not name (such as the shared source-lane
  // procedures behind the ticket and source entries) -------------------------------------------

  const LaneMaterialization& materialization() const;
  const SourceLanes& sourceLanes() const;
  const LaneCheckpoints& checkpoints() const;
  const LaneReconciliation& reconciliation() const;
  const MainChatLanes& mainChatLanes() const;

 private:
  struct Areas;
  std::unique_ptr<const Areas> m_areas;
};

}  // namespace trevix
