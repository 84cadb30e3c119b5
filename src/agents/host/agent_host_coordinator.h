#pragma once

// The host side of one signed-in account on this machine: it enrols and registers the machine as
// a host of the account, keeps the host's state published, owns the two agent clients and the
// host-wide source-work reservations, creates the run, conversation and Main Chat schedulers once
// at the first successful registration, turns hosting on and off, answers the program's quit
// hook and tears everything down at sign-out.
//
// Lifetime: created by create() and held by std::shared_ptr by the account's session; dispose()
// ends it (its services are then torn down in order, not awaited by the caller). Every coroutine
// keeps a WeakGuard and returns quietly once the coordinator is gone or disposed; the schedulers'
// callbacks hold it weakly too. Runs on the engine's event loop. The gateways and adapters belong
// to the account bindings; the clock, log and process services given at creation must outlive
// it.

#include "agents/host/agent_host_adapters.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/claude/claude_rivu_client.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "agents/usage/provider_usage_state.h"
#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "base/value.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_model_option.h"
#include "models/rivu_repository.h"
#include "models/rivu_workspace_settings.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class Backend;
class ChannelHub;
class DebugLog;
class HostSecretStore;
class FoundationConversationContextCache;
class FoundationBuildSlot;
class FoundationConversationScheduler;
class FoundationLaneCleanupDrains;
struct FoundationLocalConversationDispatch;
class FoundationMainChatChangeScheduler;
class FoundationRunScheduler;
class FoundationSourceWorkCoordinator;
class HostDeliveryDrain;
class ProcessTable;
class ProviderUsageMonitor;
class RivuFoundationGatewayImpl;
class RivuGitRepositoryOrchestrator;
class RivuHostFolderWorker;
class RivuHostGatewayImpl;
class RivuHostInstallIdentityStore;
class RivuHostPresencePublisher;
class RivuHostedPreviewGateway;
class RivuParentWatchedProcess;
class RivuPreviewSurfaceGateway;
class RivuProcessCommandRunner;
class RivuProjectConversationGatewayImpl;
struct RivuProjectConversationRegistries;
class RivuRepositoryAttachmentsImpl;
class RivuRepositoryWorkspaceStorageImpl;
class Timer;
class UsageAttributionRegistry;

namespace host_capabilities {
struct HostUsageSnapshot;
}  // namespace host_capabilities

class AgentHostCoordinator final : public Listenable,
                                   public std::enable_shared_from_this<AgentHostCoordinator> {
 public:
  static constexpr std::string_view kLifecycleChannel = "velmora/host_lifecycle";
  static constexpr std::string_view kPrepareForTermination = "prepareForTermination";
  static constexpr std::string_view kUnknownLifecycleOperation =
      "Unknown host lifecycle operation.";
  static constexpr std::string_view kReplacedSessionText =
      "A newer Trevix Rivu window replaced this one. Continue in the newer window.";
  static constexpr std::string_view kAccountClosed = "This account is closed.";
  static constexpr std::string_view kCouldNotRegister = "This Mac could not register.";
  static constexpr std::string_view kStillAcceptingWork = "This Mac is still accepting work.";
  static constexpr std::string_view kClientMode = "client-mode";
  static constexpr Duration kSwitchOffPoll = std::chrono::milliseconds(100);
  static constexpr Duration kSwitchOffWait = std::chrono::seconds(30);
  static constexpr Duration kSettingsRetryDelay = std::chrono::seconds(5);

  // What the coordinator runs on beyond the account's gateways and adapters.
  struct Services {
    Clock* clock = nullptr;
    std::shared_ptr<DebugLog> log;
    // The engine's backend: folder requests, presence, conversations and the managed tip.
    std::shared_ptr<Backend> backend;
    std::shared_ptr<RivuProjectConversationRegistries> conversationRegistries;
    std::shared_ptr<RivuHostInstallIdentityStore> installIdentityStore;
    std::shared_ptr<ProcessTable> processTable;
    // The platform's command runner: attachments, the folder worker, the Claude installer.
    std::shared_ptr<RivuProcessCommandRunner> runner;
    // Where the quit hook finds the lifecycle handler; none: the handler is not installed.
    std::shared_ptr<ChannelHub> channels;
    // The agent clients' settings; clock, processes and command runner are filled in.
    CodexAppServerClientSettings codex = {};
    ClaudeRivuClientSettings claude = {};
    // What registration reports of this machine.
    std::function<std::string()> hostName;
    std::function<std::optional<std::string>()> osVersion;
    // The build slot's lock folder; the system's temporary folder when empty.
    std::filesystem::path buildSlotFolder;
    // The keyring that holds the key sealing cached validation checks; without one the key lives
    // in this process's memory only, so cached checks are run again after a restart.
    std::shared_ptr<HostSecretStore> hostSecrets = nullptr;
    // The schedulers as a self-update hand-off sees them; the coordinator's own when none.
    std::shared_ptr<HostDeliveryDrain> hostDeliveryDrain = nullptr;
    // Where conversation turns and ticket runs say whom their agent threads' usage belongs to;
    // none attributes nothing.
    std::shared_ptr<UsageAttributionRegistry> usageAttributions = nullptr;
  };

  // Hosting starts unset (on); the account bindings switch it off at once.
  static std::shared_ptr<AgentHostCoordinator> create(
      std::string hostAccountId, std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway,
      std::shared_ptr<RivuHostGatewayImpl> hostGateway,
      std::shared_ptr<RivuHostedPreviewGateway> hostedPreviewGateway,
      std::shared_ptr<RivuPreviewSurfaceGateway> previewSurfaceGateway,
      std::shared_ptr<AgentPreviewAdapter> previewAdapter,
      std::shared_ptr<AgentVersionAccess> versionAdapter, Services services);
  ~AgentHostCoordinator() override;
  AgentHostCoordinator(const AgentHostCoordinator&) = delete;
  AgentHostCoordinator& operator=(const AgentHostCoordinator&) = delete;

  // Registration and services
  Future<> start();
  void ensureStarted();
  void ensureHostFolders();
  QCoro::Task<void> repositoryFolderAttached(std::string organizationId, std::string repositoryId);
  void observeAccountSettings();
  void synchronizeAccountWorkspaceSettings();
  QCoro::Task<std::optional<AgentInstalledVersion>> resolveUpdateSnapshot();
  void synchronizeLivePreviews();
  void dispose();
  QCoro::Task<void> disposeHostServices();
  bool isDisposed() const { return disposed; }

  // Termination and drain
  void installHostLifecycleHandler();
  Future<> prepareForTermination();
  QCoro::Task<void> prepareForTerminationOnce();
  QCoro::Task<void> checkpointActiveRuns();
  QCoro::Task<void> releaseRecoverableRunLeases();
  QCoro::Task<void> waitForActiveRunsToSettle();
  QCoro::Task<void> terminateProviderProcesses(Duration grace);

  // Hosting switch and eligibility
  QCoro::Task<void> setHostingEnabled(bool enabled);
  QCoro::Task<void> setHostSessionEligibility(bool eligible, std::string reason);
  bool canClaimRuns() const;
  bool canDispatchTickets() const;
  QCoro::Task<bool> retireReplacedHostSession(std::exception_ptr error);
  // Claiming of queued work; resuming asks every scheduler to resume its pending work.
  QCoro::Task<void> setQueueClaimingPaused(bool paused);

  // Derived state.
  bool hostingIsOn() const { return hostingEnabled.value_or(true); }
  bool isRegistered() const { return identity.has_value(); }
  bool eligibilitySent() const;
  std::optional<std::string> ineligibilityReasonSent() const;

  // Host state reports
  // A report that has run this long no longer blocks the next one.
  static constexpr Duration kReportAbandonedAfter = std::chrono::seconds(120);
  QCoro::Task<void> reportHostState();
  QCoro::Task<void> refreshRepositoryCapabilities();
  QCoro::Task<void> refreshAccountBackendCapabilities();
  bool reportIsAbandoned() const;
  QCoro::Task<RivuHostCapabilities> resolveCapabilities(std::string hostId);
  RivuHostCapabilities capabilitiesWithCurrentUsage(const RivuHostCapabilities& capabilities) const;
  std::string capabilityFingerprint(const RivuHostCapabilities& capabilities) const;
  int sourceWorkerCapacity() const;
  QCoro::Task<std::vector<RivuRepository>> accessibleRemoteRepositories();
  QCoro::Task<AgentBackendStatus> probeAgentBackend(std::shared_ptr<AgentClient> client);
  void publishReachability(RivuHostLaunchIdentity identity);
  void beginUnreachableFallbackReports();
  void handleReachabilityConnected();
  void recoverPendingWork();
  // End of host state reports

  // Conversation ingress and local dispatch
  void synchronizeConversationIngress();
  void dispatchLocalConversation(FoundationLocalConversationDispatch dispatch);
  QCoro::Task<bool> cancelLocalConversationTurn(std::string conversationId);
  void handleConversationCleared(std::string conversationId);
  // Also re-installs the Main Chat scheduler's gate for conversation work.
  Stream<std::optional<RivuProjectConversationLiveTurn>> localConversationLiveTurns();
  void targetConversationContext(std::string organizationId, std::string projectId);
  // "<canClaimRuns>/<healthy backends>/<enabled backends>".
  std::string conversationIngressGate() const;
  // The ten "key=value" items written to the debug log when they change.
  std::string conversationIngressStateLine() const;
  const std::shared_ptr<FoundationConversationContextCache>& conversationContext() const {
    return conversationContextCache;
  }
  // End of conversation ingress and local dispatch

  // Provider usage and capacity
  void ensureProviderUsageObserved();
  QCoro::Task<void> refreshProviderUsageIfNeeded(std::vector<std::string> backends,
                                                 std::set<std::string> forceBackends = {});
  void armProviderUsageRefresh();
  QCoro::Task<void> refreshUsageAndPublish(std::set<std::string> forceBackends = {});
  void recordProviderExhaustion(const std::string& backend);
  void synchronizeRunUsageAvailability();
  // Fails with a state error (or TimedOut) unless the backend acknowledges the published
  // capacity within three host state reports.
  QCoro::Task<void> ensureProviderCapacityPublished();
  bool providerCapacityIsPublished(const RivuHostCapabilities& capabilities) const;
  QCoro::Task<void> refreshProviderModelsIfNeeded(std::vector<std::string> backends);
  std::vector<std::string> unavailableModelCatalogBackends() const;
  // Usage maps, remaining percentages, resets, exhaustion marks and model catalogs per backend.
  const ProviderUsageState& providerUsage() const;
  // Made once by create(); reads through the agent clients in their order.
  void createProviderUsageMonitor();
  // End of provider usage and capacity

  // Self-update hand-off
  static constexpr std::string_view kNoDeliveryOwner =
      "The Mac update has no active delivery owner.";
  static constexpr std::string_view kChatStillAccepting =
      "Chat is still accepting a message. The Mac update will retry; the current host remains "
      "available.";
  static constexpr Duration kDeliveryPoll = std::chrono::seconds(2);
  static constexpr Duration kConversationClaimDeadline = std::chrono::seconds(30);
  // One hand-off at a time: while one runs, every call gives its completion, whatever its
  // arguments. Failures reach the caller.
  Future<> performHostDelivery(std::string jobPath, std::string runId, std::string revision);
  // Drains this host (no new claims, other runs preserved, the Main Chat change checkpointed,
  // the conversation turn released), hands the job to the update supervisor and waits to be
  // replaced. Never succeeds; every failure first restores the delivery holds and the queue
  // pause as they were.
  QCoro::Task<void> coordinateHostDelivery(std::string jobPath, std::string runId,
                                           std::string revision);
  // Writes the readiness file of a host started by the update supervisor; a failure is logged.
  QCoro::Task<void> publishHostDeliveryReadiness(RivuHostLaunchIdentity launch);
  // Preserves every active run but the delivering one, all at once; fails (after all ended) when
  // a run resisted past FoundationHostDelivery::kHandOffDeadline, and the caller then lifts the
  // pauses it set for the update.
  QCoro::Task<void> handOffActiveRunsForHostDelivery(std::string deliveringRunId);

  // Read by screens, the session provider and tests.
  const std::string& accountId() const { return hostAccountId; }
  const std::vector<std::shared_ptr<AgentClient>>& clients() const { return agentClients; }
  const std::optional<RivuHostLaunchIdentity>& launchIdentity() const { return identity; }
  const std::optional<RivuHostCapabilities>& currentCapabilities() const { return capabilities; }
  const std::optional<std::string>& currentHostError() const { return hostError; }
  bool isQueueClaimingPaused() const { return queueClaimingPaused; }
  bool isSessionEligible() const { return sessionEligible; }
  const std::shared_ptr<FoundationSourceWorkCoordinator>& sourceWork() const {
    return sourceWorkCoordinator;
  }
  const std::shared_ptr<FoundationRunScheduler>& runs() const { return runScheduler; }
  const std::shared_ptr<FoundationConversationScheduler>& conversations() const {
    return conversationScheduler;
  }
  const std::shared_ptr<FoundationMainChatChangeScheduler>& mainChat() const {
    return mainChatScheduler;
  }
  const std::shared_ptr<RivuHostFolderWorker>& folderWorker() const { return hostFolderWorker; }
  const std::shared_ptr<FoundationLaneCleanupDrains>& laneCleanups() const {
    return laneCleanupDrains;
  }
  Stream<std::optional<RivuProjectConversationLiveTurn>> localLiveTurnStream() const {
    return localLiveTurns.stream();
  }
  void setRepositoryAttachmentChanged(
      std::function<void(std::string organizationId, std::string repositoryId)> callback) {
    onRepositoryAttachmentChanged = std::move(callback);
  }
  void setSelfUpdateLaunch(std::optional<std::string> runId) {
    selfUpdateLaunch = std::move(runId);
  }
  // The run whose update the supervisor is launching, or none.
  const std::optional<std::string>& deliveringRunId() const { return selfUpdateLaunch; }

 private:
  AgentHostCoordinator(std::string hostAccountId,
                       std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway,
                       std::shared_ptr<RivuHostGatewayImpl> hostGateway,
                       std::shared_ptr<RivuHostedPreviewGateway> hostedPreviewGateway,
                       std::shared_ptr<RivuPreviewSurfaceGateway> previewSurfaceGateway,
                       std::shared_ptr<AgentPreviewAdapter> previewAdapter,
                       std::shared_ptr<AgentVersionAccess> versionAdapter, Services services);

  QCoro::Task<void> registerHost();
  // The registration steps after the identity was stored (schedulers, folders, recovery).
  void startSchedulers(const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations);
  void createRunScheduler();
  std::shared_ptr<FoundationBuildSlot> sharedBuildSlot();
  void createConversationScheduler(
      const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations);
  void createMainChatScheduler(
      const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations);
  bool mayTakeConversationWork() const;
  void installMainChatConversationHooks();
  std::optional<RivuHostLaunchIdentity> registeredIdentity() const;
  RivuWorkspaceSettings currentWorkspaceSettings() const;
  void acceptSettings(const RivuWorkspaceSettings& settings);
  void handleSettingsError(std::exception_ptr error);
  QCoro::Task<void> switchHostingOn();
  QCoro::Task<void> switchHostingOff();
  QCoro::Task<void> waitUntilNoClaimInFlight(Instant deadline);
  bool claimInFlight() const;
  QCoro::Task<void> stopWorkForClientMode();
  QCoro::Task<void> finishClientMode();
  void rollBackSwitchOff();
  QCoro::Task<void> stopPresence();
  QCoro::Task<void> disposeFolderWorker();
  void cancelUsageRefresh();
  void cancelClientEventSubscriptions();
  // Host state reports: the coordinator's usage, models and capacity now; the refresh or report
  // asked for while one ran.
  host_capabilities::HostUsageSnapshot currentUsageSnapshot() const;
  void startPendingReport();
  // A Codex client, then a Claude client, over this coordinator's process services.
  std::vector<std::shared_ptr<AgentClient>> buildAgentClients();
  // Made once by create(): the drains read the coordinator through weak callbacks.
  void createLaneCleanupDrains();
  std::shared_ptr<HostDeliveryDrain> hostDeliveryDrain();
  // Steps of a hand-off after the holds were set; see coordinateHostDelivery.
  QCoro::Task<void> drainForHostDelivery(std::shared_ptr<HostDeliveryDrain> drain,
                                         std::string runId);

  // Fields in the order of the coordinator's record.
  std::shared_ptr<RivuHostGatewayImpl> hostGateway;
  std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway;
  std::shared_ptr<RivuHostedPreviewGateway> hostedPreviewGateway;
  std::shared_ptr<RivuPreviewSurfaceGateway> previewSurfaceGateway;
  std::string hostAccountId;
  Services services;
  // Kept before the clients: they start their programs through it.
  std::unique_ptr<RivuParentWatchedProcess> agentProcesses;
  std::vector<std::shared_ptr<AgentClient>> agentClients;
  // Usage, exhaustion marks and model catalogs of the clients' backends, its refresh timer and
  // event subscriptions.
  std::shared_ptr<ProviderUsageMonitor> providerUsageMonitor;
  std::shared_ptr<RivuRepositoryAttachmentsImpl> repositoryAttachments;
  std::shared_ptr<RivuRepositoryWorkspaceStorageImpl> workspaceStorage;
  std::shared_ptr<AgentPreviewAdapter> previewAdapter;
  std::shared_ptr<AgentVersionAccess> versionAdapter;
  std::shared_ptr<FoundationRunScheduler> runScheduler;
  // One build or check at a time on this machine: ticket runs and the Main Chat share it.
  std::shared_ptr<FoundationBuildSlot> buildSlot;
  std::shared_ptr<FoundationConversationContextCache> conversationContextCache;
  std::shared_ptr<FoundationConversationScheduler> conversationScheduler;
  std::shared_ptr<FoundationMainChatChangeScheduler> mainChatScheduler;
  std::shared_ptr<FoundationSourceWorkCoordinator> sourceWorkCoordinator;
  StreamController<std::optional<RivuProjectConversationLiveTurn>> localLiveTurns{
      StreamKind::Broadcast};
  std::optional<std::map<std::string, RivuProjectConversationLiveTurn>> localLiveTurnsByKey;
  std::shared_ptr<RivuHostFolderWorker> hostFolderWorker;
  std::optional<std::string> hostFolderWorkerSession;  // the session it serves
  std::function<void(std::string organizationId, std::string repositoryId)>
      onRepositoryAttachmentChanged;
  std::optional<RivuHostLaunchIdentity> identity;
  std::optional<RivuHostCapabilities> capabilities;
  std::optional<Future<>> registration;
  bool registering = false;
  std::optional<Future<>> hostDelivery;
  std::uint64_t hostDeliveryGeneration = 0;
  std::optional<std::string> selfUpdateLaunch;
  bool reportInFlight = false;
  std::optional<Completer<>> reportCompleted;
  std::optional<Instant> reportStartedAt;
  std::shared_ptr<RivuHostPresencePublisher> presencePublisher;
  std::optional<bool> reachabilityConnectedOnce;
  std::optional<std::string> publishedCapabilityFingerprint;
  // The completed-lane and review discard drains, with their chains and generations.
  std::shared_ptr<FoundationLaneCleanupDrains> laneCleanupDrains;
  bool disposed = false;
  std::optional<std::string> hostError;
  std::exception_ptr registrationError;
  std::optional<std::string> registrationErrorTrace;
  bool queueClaimingPaused = false;
  bool sessionEligible = true;
  std::optional<std::string> sessionIneligibilityReason;
  bool reportPending = false;
  bool repositoryRefreshPending = false;
  std::optional<RivuWorkspaceSettings> workspaceSettings;
  std::optional<StreamSubscription> settingsSubscription;
  std::optional<bool> settingsDelivered;
  std::unique_ptr<Timer> settingsRetryTimer;
  std::optional<std::string> lastIngressStateLine;
  // The hub the lifecycle handler is registered on, once installed.
  std::shared_ptr<ChannelHub> lifecycleChannel;
  std::optional<Future<>> terminationPreparation;
  std::optional<bool> hostingEnabled;
  std::optional<std::string> targetContextKey;
  std::optional<std::string> ingressGateKey;

  // What the schedulers share beyond the record: built by the constructor.
  std::shared_ptr<RivuGitRepositoryOrchestrator> orchestrator;
};

}  // namespace trevix
