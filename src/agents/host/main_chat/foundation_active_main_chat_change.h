#pragma once

// One claimed generation of a project's Main Chat lane on this host, from its lease until the
// generation is completed, failed, released or its lease is lost. No agent runs here: the change
// finishes host work only (an interrupted merge, a journalled local integration, a discard, a
// drain checkpoint) and releases a generation that has none. Local integrations are written to
// the journal before each step that depends on them, so a change that stops anywhere resumes from
// the record on a later claim.
//
// Its end (`finished`, `released`, `leaseLost`) is set only after its backend call succeeded;
// once it is set no other terminal call, renewal, drain or discard is made.
//
// Lifetime: created by the Main Chat scheduler, held by std::shared_ptr, started once. The
// execution holds the change until it ends; the renewal timer and the generation observer hold
// only a weak reference. Runs on the engine's event loop; the gateways, services, log and clock
// are shared and must outlive the execution.

#include "agents/host/main_chat/foundation_main_chat_change_completion.h"
#include "agents/host/main_chat/foundation_main_chat_context.h"
#include "agents/host/main_chat/foundation_main_chat_repository_service.h"
#include "agents/host/main_chat/foundation_pending_main_chat_local_integration.h"
#include "agents/turns/foundation_execution_end.h"
#include "base/async/cancellation.h"
#include "base/async/future.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "gateway/conversation/rivu_main_chat_lane_lease.h"
#include "gateway/conversation/rivu_main_chat_results.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "platform/code_host/rivu_git_hub_pull_request_service.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class AgentClient;
class AgentPreviewAccess;
class Clock;
class DebugLog;
class FoundationBuildSlot;
class FoundationMainChatLocalIntegrationStore;
class RivuGitRepositoryOrchestrator;
class RivuProjectConversationGateway;
class Timer;
template <typename T>
class FoundationLiveOutputPublisher;

class FoundationActiveMainChatChange
    : public std::enable_shared_from_this<FoundationActiveMainChatChange> {
 public:
  static constexpr Duration kRenewalInterval = std::chrono::seconds(120);
  static constexpr Duration kLiveOutputInterval = std::chrono::seconds(1);
  static constexpr std::size_t kFailureTextLimit = 3500;
  static constexpr std::size_t kCheckpointMessageLimit = 2000;
  static constexpr std::size_t kPullRequestTitleLimit = 256;
  static constexpr std::string_view kFailureCode = "main_chat_host_execution_failed";
  static constexpr std::string_view kRetiredReason =
      "Main Chat source work is retired. The retained changes are preserved; further "
      "implementation must use a visible ticket.";

  // The coordinator's local live runtime: an entry, or none when the change ended.
  using RuntimePublisher = std::function<void(std::optional<RivuProjectConversationLiveTurn>)>;

  struct Collaborators {
    std::shared_ptr<AgentClient> client;  // its backend names the provider
    FoundationMainChatContext context;
    std::shared_ptr<const RivuProjectConversationGateway> conversations;
    RivuHostLaunchIdentity identity;
    RivuMainChatLaneLease lease;
    std::shared_ptr<const FoundationMainChatLocalIntegrationStore> journal;
    RuntimePublisher runtimePublisher;
    std::shared_ptr<AgentPreviewAccess> preview;
    std::shared_ptr<FoundationMainChatRepositoryService> repositories;
    std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
    std::shared_ptr<FoundationBuildSlot> buildSlot;
    std::shared_ptr<DebugLog> log;
    Clock* clock = nullptr;
    // The code host the draft pull requests go to.
    RivuGitHubPullRequestService::Settings codeHost = {};
  };

  explicit FoundationActiveMainChatChange(Collaborators collaborators);
  ~FoundationActiveMainChatChange();

  // The execution, begun by the first call; later calls give the same operation. It ends
  // normally in every handled case.
  Future<> start();
  QCoro::Task<void> checkpointForDrain(bool tolerateFailure);
  void requestUserPause();
  void cancelOwnedCommands();
  CancellationToken commandCancellation() const { return m_commandCancellation.token(); }
  void synchronizeDiscardRequest();
  QCoro::Task<void> releaseRecoverable(std::string reason);
  QCoro::Task<void> fail(std::string message);
  QCoro::Task<RivuMainChatCheckpoint> checkpointLane(std::string message,
                                                     bool createPullRequest = true);
  const FoundationPreparedMainChatChange& requirePrepared() const;
  std::shared_ptr<const RivuMainChatCheckpoint> resumableCheckpoint() const;
  bool hasQueuedSourceInstructions() const;
  static bool isLeaseLoss(const std::exception_ptr& error);
  // The trimmed text; past `limit` UTF-16 units, its first `limit` with trailing space removed.
  static std::string bounded(std::string_view text, std::size_t limit);
  std::string resolvedModel() const;
  void publishLocalRuntime(std::string text, std::string activity = "working");
  QCoro::Task<void> finishLiveRuntime();

  // The completion paths, a family of their own.
  FoundationMainChatChangeCompletion& completion() { return m_completion; }
  static bool isDefinitiveLocalIntegrationRejection(const std::exception_ptr& error);

  // ---- state ----
  const RivuMainChatLaneLease& lease() const { return m_lease; }
  const std::optional<FoundationPreparedMainChatChange>& prepared() const { return m_prepared; }
  const FoundationMainChatContext& context() const { return m_c.context; }
  const FoundationExecutionEnd& end() const { return m_end; }
  bool drainRequested() const { return m_drainRequested; }
  bool discardRequested() const { return m_discardRequested; }
  bool pauseRequested() const { return m_pauseRequested; }
  bool renewalTimerActive() const;
  // "<generation id>:<fence>".
  std::string executionId() const;
  // The generation's creation in milliseconds since 1970, or 0 when it does not parse.
  std::int64_t executionEpoch() const;

 private:
  friend class FoundationMainChatChangeCompletion;

  QCoro::Task<void> execute();
  QCoro::Task<void> executeSteps();
  QCoro::Task<void> handleExecutionError(std::exception_ptr error);
  QCoro::Task<void> finishExecution();
  void observeGeneration(const std::optional<RivuMainChatGeneration>& value);
  void handleObserverError(std::exception_ptr error);
  void renewLeaseFromTimer();
  Future<> renewLease();
  QCoro::Task<void> performRenewal();
  void loseSessionLease(const std::string& reason);
  void cancelRenewalTimer();
  QCoro::Task<void> performDrain();
  QCoro::Task<void> checkpointAndReleaseForDrain();
  QCoro::Task<RivuMainChatCheckpoint> performCheckpoint(std::string message,
                                                        bool createPullRequest);
  QCoro::Task<void> ensurePullRequest(RivuMainChatCheckpoint checkpoint);
  QCoro::Task<RivuRepositoryMaterializationDescriptor> repositoryDescriptor();
  void writeLine(const std::string& line, const std::exception_ptr& error = nullptr) const;

  Collaborators m_c;
  RivuMainChatLaneLease m_lease;
  std::optional<FoundationPreparedMainChatChange> m_prepared;
  std::vector<std::string> m_sourceMessageIds;
  bool m_drainRequested = false;
  FoundationExecutionEnd m_end;
  bool m_discardRequested = false;
  bool m_pauseRequested = false;
  std::optional<std::int64_t> m_observedScopeRevision;
  std::optional<std::string> m_lastDiscardAuthorizationId;
  std::int64_t m_liveSequence = 0;
  std::optional<RivuProjectConversationLiveTurn> m_lastLiveTurn;
  std::shared_ptr<FoundationLiveOutputPublisher<RivuProjectConversationLiveTurn>> m_livePublisher;
  CancellationSource m_commandCancellation;
  std::unique_ptr<Timer> m_renewalTimer;
  StreamSubscription m_generationSubscription;
  std::optional<Future<>> m_execution;
  std::optional<Future<>> m_renewal;
  std::optional<Future<>> m_drain;
  Future<> m_checkpointChain = Future<>::ready();
  std::unique_ptr<RivuGitHubPullRequestService> m_pullRequests;
  FoundationMainChatChangeCompletion m_completion;
};

}  // namespace trevix
