#pragma once

// Watches the Main Chat lane of every project this account reaches and, when a lane has host
// work (a merge to finish, a discard, a local integration in the journal, an interrupted Stop),
// claims the lane's lease and hands the generation to one FoundationActiveMainChatChange. At most
// one change runs on this host at a time, holding the source-work reservation "main-chat" from
// the claim pass until it ends. Journal records come first, so a host that stopped in the middle
// of a local integration finishes it before anything else. Passes asked for within one turn of
// the event loop lead to one pass.
//
// Lifetime: held by std::shared_ptr by the host coordinator, which starts and disposes it. It
// owns its catalog and its active change (until the change ends); its queued passes hold a weak
// reference and a pass in flight keeps it alive until the pass ends. Runs on the engine's event
// loop; the gateways, services, log and clock are shared and must outlive it.

#include "agents/host/main_chat/foundation_active_main_chat_change.h"
#include "agents/host/main_chat/foundation_main_chat_catalog.h"
#include "agents/host/main_chat/foundation_main_chat_repository_service.h"
#include "agents/host/main_chat/foundation_pending_main_chat_local_integration.h"
#include "base/async/future.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class AgentClient;
class AgentPreviewAccess;
class Clock;
class DebugLog;
class FoundationBuildSlot;
class FoundationMainChatLocalIntegrationStore;
class FoundationSourceWorkCoordinator;
class RivuGitRepositoryOrchestrator;
class RivuFoundationGateway;
class RivuPlatformCommandRunner;
class RivuProjectConversationGateway;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;

class FoundationMainChatChangeScheduler
    : public std::enable_shared_from_this<FoundationMainChatChangeScheduler> {
 public:
  static constexpr std::string_view kSourceWorkOwner = "main-chat";
  static constexpr Duration kStopCleanupRetryDelay = std::chrono::seconds(15);
  static constexpr Duration kReleaseRetryStep = std::chrono::milliseconds(400);
  static constexpr int kStopCleanupReleaseAttempts = 3;

  struct Collaborators {
    std::shared_ptr<const RivuProjectConversationGateway> conversations;
    // The catalog's organizations, projects and repositories; without it they are handed in.
    std::shared_ptr<RivuFoundationGateway> foundation;
    std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments;
    std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
    std::shared_ptr<AgentPreviewAccess> preview;
    std::vector<std::shared_ptr<AgentClient>> agentClients;
    std::shared_ptr<FoundationSourceWorkCoordinator> sourceWork;
    std::shared_ptr<const FoundationMainChatLocalIntegrationStore> journal;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<RivuPlatformCommandRunner> runner;
    // The foundation gateway's installation tokens (FoundationMainChatRepositoryService::
    // mintThrough).
    FoundationMainChatRepositoryService::MintToken mintToken;
    std::shared_ptr<FoundationBuildSlot> buildSlot;
    // This host's identity, or none while hosting is not allowed.
    std::function<std::optional<RivuHostLaunchIdentity>()> identityProvider;
    // Whether this host may start new source work now.
    std::function<bool()> eligibility;
    // Called after every release of the "main-chat" reservation.
    std::function<void()> capacityReleased;
    FoundationActiveMainChatChange::RuntimePublisher runtimePublisher;
    std::shared_ptr<DebugLog> log;
    Clock* clock = nullptr;
    RivuGitHubPullRequestService::Settings codeHost = {};
  };

  explicit FoundationMainChatChangeScheduler(Collaborators collaborators);
  ~FoundationMainChatChangeScheduler();

  void start();
  void schedule();
  void resumePendingWork();
  bool canReconcile() const;
  void markClaimAttempt(const std::string& organizationId, const std::string& projectId);
  std::vector<FoundationMainChatContext> orderedContexts(const RivuHostLaunchIdentity& identity);
  static FoundationMainChatContext recoveryContext(
      const RivuHostLaunchIdentity& identity, const std::optional<FoundationMainChatContext>& given,
      const FoundationPendingMainChatLocalIntegration& record);
  bool contextRetryIsReady(const FoundationMainChatContext& context) const;
  QCoro::Task<void> releaseStopCleanup(RivuHostLaunchIdentity identity,
                                       RivuMainChatLaneLease lease);
  QCoro::Task<void> checkpointActiveChange(bool tolerateFailure);
  QCoro::Task<void> waitForActiveChangeToSettle();
  QCoro::Task<void> releaseRecoverableChange();
  // Once (later calls share the first): drains the active change with failures tolerated,
  // disposes the catalog and frees the "main-chat" reservation.
  Future<> dispose();

  static std::string contextKey(const FoundationMainChatContext& context);
  // "<authorization id>/<state>/<integrated revision or empty>".
  static std::string recoverySignature(const FoundationPendingMainChatLocalIntegration& record);

  void setEligibility(std::function<bool()> eligibility);
  // Where the next changes publish their local live runtime.
  void setRuntimePublisher(FoundationActiveMainChatChange::RuntimePublisher publisher) {
    m_c.runtimePublisher = std::move(publisher);
  }
  void setDeliveryHold(bool hold) { m_deliveryHold = hold; }
  bool deliveryHold() const { return m_deliveryHold; }
  bool claiming() const { return m_claiming; }
  bool schedulePending() const { return m_schedulePending; }
  bool isDisposed() const { return m_disposed; }
  const std::shared_ptr<FoundationActiveMainChatChange>& activeChange() const {
    return m_activeChange;
  }
  FoundationMainChatCatalog& catalog() { return *m_catalog; }

 private:
  // What claiming one context leaves the pass to do.
  enum class ClaimOutcome { next, started, stopPass };

  QCoro::Task<void> scheduleNext();
  // One context of the pass: its Stop cleanup, or its change claimed and started.
  QCoro::Task<ClaimOutcome> claimContext(RivuHostLaunchIdentity identity,
                                         FoundationMainChatContext context,
                                         std::optional<RivuMainChatLane> stopLane);
  // A Stop cleanup waits while the generation has a local integration journal on this host.
  bool stopCleanupJournalled(const RivuHostLaunchIdentity& identity,
                             const FoundationMainChatContext& context,
                             const RivuMainChatLane& stopLane) const;
  bool eligible() const;
  void startChange(const FoundationMainChatContext& context, RivuHostLaunchIdentity identity,
                   RivuMainChatLaneLease lease, std::shared_ptr<AgentClient> client);
  void changeEnded(const std::shared_ptr<FoundationActiveMainChatChange>& change,
                   const Future<>& execution);
  void handleClaimError(const std::optional<std::string>& failingKey,
                        const std::optional<std::int64_t>& stopSequence, std::exception_ptr error);
  void handleCatalogError(std::exception_ptr error);
  void releaseReservation();
  QCoro::Task<void> disposeOnce();

  Collaborators m_c;
  std::unique_ptr<FoundationMainChatCatalog> m_catalog;
  std::map<std::string, Instant> m_retryAt;
  std::map<std::string, std::string> m_recoverySignatures;
  std::map<std::string, std::string> m_attemptedRecoverySignatures;
  // Journal records that gave no valid context: the signature and catalog revision last logged.
  std::map<std::string, std::string> m_invalidRecoveries;
  std::shared_ptr<FoundationActiveMainChatChange> m_activeChange;
  bool m_claiming = false;
  bool m_schedulePending = false;
  bool m_deliveryHold = false;
  bool m_disposed = false;
  std::optional<Future<>> m_disposal;
};

}  // namespace trevix
