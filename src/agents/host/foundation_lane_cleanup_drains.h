#pragma once

// The two git clean-ups the backend leases to this host: retiring the ticket lane (worktree and
// branch) that a completed run left here, and, for a ticket a member sent back from review,
// retiring its candidate lane, moving the project's managed main preview back to integrated main
// and reporting the discard complete. Each kind is drained one item per pass until the backend
// has nothing left for this host: a kind has at most one pass in flight (a start while one runs
// is dropped), and a pass that completed its item starts the next one on the next turn of the
// loop. The git work of an item runs under a host-wide source-work reservation, so it shares the
// host's capacity with ticket runs, conversation turns and Main Chat changes; the schedulers are
// nudged whenever it ends. A failed pass ends its drain: the claimed lease expires on the backend
// and the item is claimed again at the next registration. Nothing is completed on the backend
// unless its git work succeeded, and no lease of another host, session, account, project or
// repository is worked on.
//
// Lifetime: made by create() and held by std::shared_ptr by the host coordinator, which disposes
// it with itself. Its passes keep a weak guard and end quietly once it is gone or disposed; a git
// command already running finishes first. The gateways, the git orchestrator and the other
// collaborators are shared; the clock and the log must outlive it; the callbacks must not keep
// the coordinator alive. Runs on the engine's event loop.

#include "agents/host/main_chat/foundation_main_chat_repository_service.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "gateway/host/rivu_completed_ticket_lane_cleanup_lease.h"
#include "gateway/host/rivu_ticket_review_discard_cleanup_lease.h"
#include "models/rivu_repository.h"
#include "platform/git/rivu_repository_lane_descriptor.h"
#include "platform/git/rivu_repository_materialization_descriptor.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class AgentPreviewAccess;
class DebugLog;
class FoundationSourceWorkCoordinator;
class RivuFoundationGateway;
class RivuGitRepositoryOrchestrator;
class RivuHostGateway;
class RivuPlatformCommandRunner;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;

class FoundationLaneCleanupDrains
    : public std::enable_shared_from_this<FoundationLaneCleanupDrains> {
 public:
  // A review discard pass works on this many leases at most, each ending with integrated main
  // moved on, before it gives up.
  static constexpr int kReviewDiscardAttempts = 3;
  // The longest wait for the first project or repository list of an organization.
  static constexpr Duration kListWait = std::chrono::seconds(30);

  static constexpr std::string_view kContextElsewhere =
      "The completed ticket cleanup context belongs elsewhere.";
  static constexpr std::string_view kCleanupElsewhere =
      "The completed ticket cleanup belongs elsewhere.";
  static constexpr std::string_view kDiscardLeaseInvalid =
      "The Review discard cleanup lease is no longer valid.";
  static constexpr std::string_view kStillConnecting = "This Mac host is still connecting.";
  static constexpr std::string_view kMainKeptAdvancing =
      "Integrated main kept advancing while the Review discard was restoring Preview.";
  static constexpr std::string_view kAnotherDiscard =
      "The server completed another Review discard.";
  static constexpr std::string_view kProjectUnavailable =
      "The pending Review discard project is unavailable.";
  static constexpr std::string_view kRepositoryUnavailable =
      "The pending Review discard repository is unavailable.";

  struct Collaborators {
    std::string hostAccountId;
    // The launch identity while this host is registered with hosting on.
    std::function<std::optional<RivuHostLaunchIdentity>()> identity;
    std::shared_ptr<RivuHostGateway> hostGateway;
    std::shared_ptr<RivuFoundationGateway> foundationGateway;
    // Where a repository lives on this host, as the Main Chat repository service resolves it.
    std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments;
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    FoundationMainChatRepositoryService::MintToken mintToken;
    std::shared_ptr<AgentPreviewAccess> preview;
    std::shared_ptr<FoundationSourceWorkCoordinator> sourceWork;
    // A reservation was given back: the run scheduler, then the Main Chat scheduler, schedule.
    std::function<void()> sourceWorkReleased;
    Clock* clock = nullptr;
    std::shared_ptr<DebugLog> log;
  };

  static std::shared_ptr<FoundationLaneCleanupDrains> create(Collaborators collaborators);
  FoundationLaneCleanupDrains(const FoundationLaneCleanupDrains&) = delete;
  FoundationLaneCleanupDrains& operator=(const FoundationLaneCleanupDrains&) = delete;

  // After a registration: the review discards, then the completed lanes. Not awaited.
  void recoverAfterRegistration();

  // Completed ticket lanes. The drain entry never fails: a failed pass is logged.
  QCoro::Task<void> recoverCompletedTicketLaneCleanup();
  QCoro::Task<void> serializeCompletedTicketLaneCleanup();
  QCoro::Task<void> claimAndCompleteCompletedTicketLaneCleanup();
  QCoro::Task<void> completeClaimedCompletedTicketLaneCleanup(
      RivuCompletedTicketLaneCleanupLease lease, std::optional<RivuFoundationProject> project,
      std::optional<RivuRepository> repository);

  // Review discards. The drain entry never fails: a failed pass is logged.
  QCoro::Task<void> recoverTicketReviewDiscardCleanup();
  QCoro::Task<void> serializeTicketReviewDiscardCleanup();
  QCoro::Task<void> claimAndCompleteTicketReviewDiscard(
      std::optional<RivuFoundationProject> project = std::nullopt,
      std::optional<RivuRepository> repository = std::nullopt);
  // True when completed; false when integrated main moved during the restore (claim again).
  QCoro::Task<bool> completeClaimedTicketReviewDiscard(RivuTicketReviewDiscardCleanupLease lease,
                                                       RivuFoundationProject project,
                                                       RivuRepository repository);

  QCoro::Task<RivuFoundationProject> resolveTicketDiscardProject(std::string organizationId,
                                                                 std::string projectId);
  QCoro::Task<RivuRepository> resolveTicketDiscardRepository(std::string organizationId,
                                                             std::string repositoryId);
  // The candidate branch without "refs/heads/trevix/" or "trevix/", trimmed.
  static std::string ticketBranchName(const std::string& candidateBranch);
  // The run's ticket lane, or the older lane named after the ticket when only that one exists.
  static RivuRepositoryLaneDescriptor chooseTicketLane(
      const RivuRepositoryMaterializationDescriptor& descriptor, const std::string& candidateBranch,
      const std::string& ticketId, const std::string& runId);
  // Runs `action` under a reservation of `owner`, then nudges the schedulers, also on failure.
  QCoro::Task<bool> runSourceWorkExclusive(std::string owner,
                                           std::function<QCoro::Task<bool>()> action);

  // The lane cleanup pass in flight, if any.
  const std::optional<Future<>>& laneCleanupPass() const { return laneCleanupChain; }

  void dispose();
  bool isDisposed() const { return disposed; }

 private:
  explicit FoundationLaneCleanupDrains(Collaborators collaborators);

  std::optional<RivuHostLaunchIdentity> currentIdentity() const;
  std::shared_ptr<FoundationMainChatRepositoryService> repositoryService(
      const RivuHostLaunchIdentity& identity) const;
  bool contextBelongsHere(const RivuCompletedTicketLaneCleanupLease& lease,
                          const std::optional<RivuHostLaunchIdentity>& identity) const;
  enum class Drain { completedLanes, reviewDiscards };
  std::optional<Future<>>& chainOf(Drain drain);
  // Runs one pass unless one is in flight; a failure is logged.
  QCoro::Task<void> recoverDrain(Drain drain);
  QCoro::Task<void> serializeDrain(Drain drain);
  // The next pass of a kind, on the next turn of the loop.
  void restartDrain(Drain drain);
  // The project's repository materialised on this host; fails with the step's sentence or
  // `fallback`. The source's descriptor carries no credential.
  QCoro::Task<FoundationMainChatResolvedSource> materializedSource(RivuHostLaunchIdentity identity,
                                                                   FoundationMainChatContext source,
                                                                   std::string_view fallback);

  Collaborators collaborators;
  std::optional<Future<>> reviewDiscardChain;
  int reviewDiscardGeneration = 0;
  std::optional<Future<>> laneCleanupChain;
  int laneCleanupGeneration = 0;
  bool disposed = false;
};

}  // namespace trevix
