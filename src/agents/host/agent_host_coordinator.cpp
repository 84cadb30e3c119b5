#include "agents/host/agent_host_coordinator.h"

#include "agents/host/conversation/foundation_conversation_attachment_store_impl.h"
#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/conversation/foundation_conversation_thread_store_impl.h"
#include "agents/host/foundation_lane_cleanup_drains.h"
#include "agents/host/foundation_source_work_coordinator.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"
#include "agents/runs/foundation_build_slot.h"
#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_ticket_run_road.h"
#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "backend/api/backend.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "base/channels/channel_hub.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/host/rivu_host_presence_publisher.h"
#include "gateway/source/rivu_host_folder_worker.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/code_host/rivu_git_hub_pull_request_service.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/host/rivu_host_identity_service.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <QtCore/QSysInfo>

#include <stdexcept>
#include <utility>

namespace trevix {

namespace {

// The first settings of a registration come from the backend's cache or server: a stream that
// never answers fails the attempt instead of holding `registering` for good.
constexpr Duration kFirstSettingsWait = std::chrono::seconds(30);

std::string localHostName() {
  return QSysInfo::machineHostName().toStdString();
}

std::optional<std::string> operatingSystemVersion() {
  const std::string version = QSysInfo::prettyProductName().toStdString();
  if (version.empty()) return std::nullopt;
  return version;
}

}  // namespace

std::shared_ptr<AgentHostCoordinator> AgentHostCoordinator::create(
    std::string hostAccountId, std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway,
    std::shared_ptr<RivuHostGatewayImpl> hostGateway,
    std::shared_ptr<RivuHostedPreviewGateway> hostedPreviewGateway,
    std::shared_ptr<RivuPreviewSurfaceGateway> previewSurfaceGateway,
    std::shared_ptr<AgentPreviewAdapter> previewAdapter,
    std::shared_ptr<AgentVersionAccess> versionAdapter, Services services) {
  auto coordinator = std::shared_ptr<AgentHostCoordinator>(new AgentHostCoordinator(
      std::move(hostAccountId), std::move(foundationGateway), std::move(hostGateway),
      std::move(hostedPreviewGateway), std::move(previewSurfaceGateway), std::move(previewAdapter),
      std::move(versionAdapter), std::move(services)));
  coordinator->createProviderUsageMonitor();
  coordinator->createLaneCleanupDrains();
  return coordinator;
}

AgentHostCoordinator::AgentHostCoordinator(
    std::string hostAccountId, std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway,
    std::shared_ptr<RivuHostGatewayImpl> hostGateway,
    std::shared_ptr<RivuHostedPreviewGateway> hostedPreviewGateway,
    std::shared_ptr<RivuPreviewSurfaceGateway> previewSurfaceGateway,
    std::shared_ptr<AgentPreviewAdapter> previewAdapter,
    std::shared_ptr<AgentVersionAccess> versionAdapter, Services services)
    : hostGateway(std::move(hostGateway)),
      foundationGateway(std::move(foundationGateway)),
      hostedPreviewGateway(std::move(hostedPreviewGateway)),
      previewSurfaceGateway(std::move(previewSurfaceGateway)),
      hostAccountId(std::move(hostAccountId)),
      services(std::move(services)),
      previewAdapter(std::move(previewAdapter)),
      versionAdapter(std::move(versionAdapter)),
      sourceWorkCoordinator(std::make_shared<FoundationSourceWorkCoordinator>()) {
  if (!this->services.clock) throw std::invalid_argument("AgentHostCoordinator needs a clock");
  if (!this->services.log) throw std::invalid_argument("AgentHostCoordinator needs a debug log");
  Clock& clock = *this->services.clock;
  if (!this->services.processTable) {
    this->services.processTable = std::make_shared<PsProcessTable>(clock);
  }
  if (!this->services.runner) {
    this->services.runner =
        std::make_shared<RivuProcessCommandRunner>(clock, *this->services.processTable);
  }
  if (!this->services.hostName) this->services.hostName = &localHostName;
  if (!this->services.osVersion) this->services.osVersion = &operatingSystemVersion;
  if (!this->previewAdapter) this->previewAdapter = std::make_shared<NoAgentPreviewAdapter>();
  agentProcesses = std::make_unique<RivuParentWatchedProcess>(clock, *this->services.processTable);
  agentClients = buildAgentClients();
  repositoryAttachments = std::make_shared<RivuRepositoryAttachmentsImpl>(this->services.runner);
  workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  orchestrator = std::make_shared<RivuGitRepositoryOrchestrator>(*this->services.runner, clock,
                                                                 RivuRepositoryIntegrationLock());
}

AgentHostCoordinator::~AgentHostCoordinator() = default;

std::vector<std::shared_ptr<AgentClient>> AgentHostCoordinator::buildAgentClients() {
  CodexAppServerClientSettings codex = services.codex;
  codex.clock = services.clock;
  if (!codex.processes) codex.processes = agentProcesses.get();
  ClaudeRivuClientSettings claude = services.claude;
  claude.clock = services.clock;
  if (!claude.processes) claude.processes = agentProcesses.get();
  // One client process serves every ticket worker, which runs with full access: it must carry
  // none of the application's own secrets or settings.
  if (!codex.environment) {
    codex.environment = guardedWorkerProcessEnvironment(currentProcessEnvironment());
  }
  if (!claude.environment) {
    claude.environment = guardedWorkerProcessEnvironment(currentProcessEnvironment());
  }
  // Without a runner the Claude installer refuses every installation.
  if (!claude.commandRunner) claude.commandRunner = services.runner.get();
  return {CodexAppServerClient::create(std::move(codex)),
          ClaudeRivuClient::create(std::move(claude))};
}

Future<> AgentHostCoordinator::start() {
  if (!hostingIsOn() || disposed) return Future<>::ready();
  installHostLifecycleHandler();
  ensureProviderUsageObserved();
  if (!registration) registration = toFuture(registerHost());
  return *registration;
}

void AgentHostCoordinator::ensureStarted() {
  if (!hostingIsOn() || disposed) return;
  ensureProviderUsageObserved();
  if (isRegistered()) {
    synchronizeLivePreviews();
    ensureHostFolders();
    return;
  }
  if (registering) return;
  registration.reset();
  start();
}

QCoro::Task<void> AgentHostCoordinator::registerHost() {
  if (registering) co_return;
  registering = true;
  registrationError = nullptr;
  registrationErrorTrace.reset();
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  // Disposal stops the attempt quietly; a coordinator that is gone leaves nothing to clear.
  const auto stopped = [&weak]() -> bool {
    const auto self = weak.lock();
    if (!self) return true;
    if (self->disposed) {
      self->registering = false;
      return true;
    }
    return false;
  };
  std::exception_ptr failure;
  try {
    std::shared_ptr<RivuHostGatewayImpl> hosts = hostGateway;
    std::shared_ptr<RivuFoundationGatewayImpl> foundation = foundationGateway;
    std::shared_ptr<RivuHostInstallIdentityStore> installStore = services.installIdentityStore;
    Clock& clock = *services.clock;
    co_await hosts->enrollCurrentInstallation();
    if (stopped()) co_return;
    const RivuHostIdentityService identities(*installStore);
    RivuHostLaunchIdentity launch = co_await identities.startLaunch();
    if (stopped()) co_return;
    RivuWorkspaceSettings settings =
        co_await foundation->observeAccountWorkspaceSettings().firstWhere(
            [](const RivuWorkspaceSettings&) { return true; }, clock, kFirstSettingsWait);
    if (stopped()) co_return;
    weak.lock()->workspaceSettings = settings;
    std::optional<AgentInstalledVersion> version = co_await weak.lock()->resolveUpdateSnapshot();
    if (stopped()) co_return;
    RivuHostCapabilities resolved = co_await weak.lock()->resolveCapabilities(launch.hostId());
    if (stopped()) co_return;
    // Capabilities are copied, never assigned: their usage maps keep constant keys.
    RivuHostRegistrationDetails details{.capabilities = resolved};
    {
      const auto self = weak.lock();
      self->publishedCapabilityFingerprint.reset();
      if (version) {
        details.appBuildNumber = version->buildNumber;
        details.appVersion = version->version;
      }
      details.displayName = self->services.hostName();
      details.osVersion = self->services.osVersion();
      details.sessionEligible = self->eligibilitySent();
      details.sessionIneligibilityReason = self->ineligibilityReasonSent();
      details.updateChannel = version && !version->channel.empty() ? version->channel : "stable";
    }
    co_await hosts->registerHost(launch, std::move(details));
    if (stopped()) co_return;
    const auto self = weak.lock();
    self->identity = launch;
    self->capabilities.reset();
    self->capabilities.emplace(resolved);
    self->publishedCapabilityFingerprint = self->capabilityFingerprint(resolved);
    self->armProviderUsageRefresh();
    self->hostError.reset();
    self->queueClaimingPaused = false;
    self->publishReachability(launch);
    self->observeAccountSettings();
    self->startSchedulers(std::make_shared<RivuProjectConversationGatewayImpl>(
        self->services.backend, self->services.conversationRegistries));
    // Runs to its end at once: the readiness file is written before anything below starts.
    trevix::launch(self->publishHostDeliveryReadiness(launch), "publish host update readiness");
    self->synchronizeLivePreviews();
    self->ensureHostFolders();
    self->laneCleanupDrains->recoverAfterRegistration();
    self->notifyListeners();
  } catch (...) {
    failure = std::current_exception();
  }
  if (stopped()) co_return;
  const auto self = weak.lock();
  if (failure) {
    self->hostError = agentErrorText(failure);
    self->services.log->couldNot("register this Mac host", failure);
    self->registrationError = failure;
    self->registrationErrorTrace = self->hostError;
    self->notifyListeners();
  }
  self->registering = false;
}

void AgentHostCoordinator::startSchedulers(
    const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations) {
  if (!runScheduler) createRunScheduler();
  if (publishedCapabilityFingerprint) {
    runScheduler->acceptPublishedCapabilities(*publishedCapabilityFingerprint);
  }
  runScheduler->start();
  if (!conversationContextCache) {
    conversationContextCache =
        std::make_shared<FoundationConversationContextCache>(foundationGateway, services.log);
  }
  if (!conversationScheduler) createConversationScheduler(conversations);
  conversationScheduler->start();
  if (!mainChatScheduler) createMainChatScheduler(conversations);
  mainChatScheduler->start();
}

void AgentHostCoordinator::createRunScheduler() {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  Clock& clock = *services.clock;
  const Backend::Services& backend = services.backend->services();
  const auto preparation =
      std::make_shared<FoundationRunPreparation>(FoundationRunPreparation::Services{
          .repositoryAttachments = repositoryAttachments,
          .workspaceStorage = workspaceStorage,
          .orchestrator = orchestrator,
          .tipGateway = std::make_shared<RivuLocalManagedRepositoryTipGatewayImpl>(
              RivuLocalManagedRepositoryTipGatewayImpl::Services{
                  .documents = backend.documents,
                  .functions = backend.functions,
                  .runner = services.runner,
                  .lock = RivuRepositoryIntegrationLock()})});
  const auto checkpoints =
      std::make_shared<FoundationRunCheckpoints>(FoundationRunCheckpoints::Services{
          .orchestrator = orchestrator,
          .pullRequests = std::make_shared<RivuGitHubPullRequestService>(clock)});
  std::shared_ptr<HostSecretStore> secrets = services.hostSecrets;
  if (!secrets) secrets = std::make_shared<InMemoryHostSecretStore>();
  auto road = std::make_shared<FoundationTicketRunRoad>(FoundationTicketRunRoad::Services{
      .preparation = preparation,
      .checkpoints = checkpoints,
      .orchestrator = orchestrator,
      .buildSlot = sharedBuildSlot(),
      .sourceValidation =
          std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
              .runner = services.runner,
              .authenticator = std::make_shared<FoundationCheckRecordAuthenticator>(secrets),
              .gitExecutable = {}}),
      .clock = &clock,
      .hostAccountId = hostAccountId});
  runScheduler = std::make_shared<FoundationRunScheduler>(FoundationRunScheduler::Inputs{
      .agentClients = agentClients,
      .canClaimRuns = [weak] { return weak.lock() && weak.lock()->canClaimRuns(); },
      .canDispatchTickets = [weak] { return weak.lock() && weak.lock()->canDispatchTickets(); },
      .currentCapabilities = [weak]() -> std::optional<RivuHostCapabilities> {
        const auto self = weak.lock();
        return self ? self->capabilities : std::nullopt;
      },
      .foundationGateway = foundationGateway,
      .hostGateway = hostGateway,
      .currentIdentity = [weak]() -> std::optional<RivuHostLaunchIdentity> {
        const auto self = weak.lock();
        return self ? self->registeredIdentity() : std::nullopt;
      },
      .scheduleMainChatChanges =
          [weak] {
            const auto self = weak.lock();
            if (self && self->mainChatScheduler) self->mainChatScheduler->schedule();
          },
      .currentSettings =
          [weak] {
            const auto self = weak.lock();
            return self ? self->currentWorkspaceSettings() : RivuWorkspaceSettings{};
          },
      .sourceWorkCoordinator = sourceWorkCoordinator,
      .road = std::move(road),
      .log = services.log,
      .clock = &clock,
      .conversationGateway = std::make_shared<RivuProjectConversationGatewayImpl>(
          services.backend, services.conversationRegistries),
      .repositoryAttachments = repositoryAttachments,
      .runner = services.runner,
      .usage = services.usageAttributions,
      .attachmentStore = std::make_shared<FoundationConversationAttachmentStoreImpl>(
          clock,
          FoundationConversationAttachmentStoreImpl::Options{
              .cacheRoot = FoundationConversationAttachmentStoreImpl::cacheRoot(),
              .downloadOrigin = std::nullopt}),
      .imagePolicy = AgentImageSourcePolicy::fromEnvironment(),
      .preview = previewAdapter,
      .hostUpdateHandler = [weak](std::string jobPath, std::string runId,
                                  std::string revision) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) throw PlatformStateError("The prepared host update has no coordinated handoff.");
        const Future<> delivered =
            self->performHostDelivery(std::move(jobPath), std::move(runId), std::move(revision));
        co_await delivered;
      },
      .ensureProviderCapacityPublished = [weak]() -> QCoro::Task<void> {
        if (const auto self = weak.lock()) co_await self->ensureProviderCapacityPublished();
      },
      .providerCapacityIsPublished =
          [weak](const RivuHostCapabilities& published) {
            const auto self = weak.lock();
            return !self || self->providerCapacityIsPublished(published);
          },
      .recordProviderExhaustion =
          [weak](const std::string& backend) {
            if (const auto self = weak.lock()) self->recordProviderExhaustion(backend);
          },
      .refreshAccountBackendCapabilities = [weak]() -> QCoro::Task<void> {
        if (const auto self = weak.lock()) co_await self->refreshAccountBackendCapabilities();
      },
      .orchestrator = orchestrator,
      .workspaceStorage = workspaceStorage});
}

void AgentHostCoordinator::createConversationScheduler(
    const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations) {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  Clock& clock = *services.clock;
  const std::filesystem::path cacheRoot = FoundationConversationAttachmentStoreImpl::cacheRoot();
  FoundationConversationSchedulerSetup setup{
      .hostAccountId = hostAccountId,
      .clients = agentClients,
      .source = {.repositoryAttachments = repositoryAttachments,
                 .workspaceStorage = workspaceStorage,
                 .orchestrator = orchestrator,
                 .runner = services.runner,
                 .foundation = foundationGateway},
      .contextCache = conversationContextCache,
      .foundation = foundationGateway,
      .conversations = conversations,
      .attachments = std::make_shared<FoundationConversationAttachmentStoreImpl>(
          clock,
          FoundationConversationAttachmentStoreImpl::Options{.cacheRoot = cacheRoot,
                                                             .downloadOrigin = std::nullopt}),
      .threads = std::make_shared<FoundationConversationThreadStoreImpl>(cacheRoot, *services.log),
      .claimPermission = [weak] { return weak.lock() && weak.lock()->canClaimRuns(); },
      .launchIdentity = [weak]() -> std::optional<RivuHostLaunchIdentity> {
        const auto self = weak.lock();
        return self ? self->registeredIdentity() : std::nullopt;
      },
      .settings =
          [weak] {
            const auto self = weak.lock();
            return self ? self->currentWorkspaceSettings() : RivuWorkspaceSettings{};
          },
      .liveTurn =
          [weak](RivuProjectConversationLiveTurn turn) {
            const auto self = weak.lock();
            if (self && !self->localLiveTurns.isClosed()) self->localLiveTurns.add(std::move(turn));
          },
      .turnSettled =
          [weak] {
            const auto self = weak.lock();
            if (!self) return;
            if (self->runScheduler) self->runScheduler->schedule();
            if (self->mainChatScheduler) self->mainChatScheduler->schedule();
          }};
  setup.usageAttributions = services.usageAttributions;
  conversationScheduler =
      FoundationConversationScheduler::create(std::move(setup), clock, *services.log);
}

void AgentHostCoordinator::createMainChatScheduler(
    const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations) {
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  Clock& clock = *services.clock;
  mainChatScheduler = std::make_shared<FoundationMainChatChangeScheduler>(
      FoundationMainChatChangeScheduler::Collaborators{
          .conversations = conversations,
          .foundation = foundationGateway,
          .repositoryAttachments = repositoryAttachments,
          .workspaceStorage = workspaceStorage,
          .preview = previewAdapter,
          .agentClients = agentClients,
          .sourceWork = sourceWorkCoordinator,
          .journal =
              std::make_shared<FoundationMainChatLocalIntegrationStoreImpl>(services.log.get()),
          .orchestrator = orchestrator,
          .runner = services.runner,
          .mintToken = FoundationMainChatRepositoryService::mintThrough(foundationGateway),
          .buildSlot = sharedBuildSlot(),
          .identityProvider = [weak]() -> std::optional<RivuHostLaunchIdentity> {
            const auto self = weak.lock();
            return self ? self->registeredIdentity() : std::nullopt;
          },
          .eligibility = [weak] { return weak.lock() && weak.lock()->mayTakeConversationWork(); },
          .capacityReleased =
              [weak] {
                const auto self = weak.lock();
                if (self && self->runScheduler) self->runScheduler->schedule();
              },
          .runtimePublisher = {},
          .log = services.log,
          .clock = &clock});
}

std::shared_ptr<FoundationBuildSlot> AgentHostCoordinator::sharedBuildSlot() {
  if (!buildSlot) {
    buildSlot = std::make_shared<FoundationBuildSlot>(
        *services.clock, services.buildSlotFolder.empty() ? std::filesystem::temp_directory_path()
                                                          : services.buildSlotFolder);
  }
  return buildSlot;
}

bool AgentHostCoordinator::mayTakeConversationWork() const {
  if (!hostingIsOn() || !identity || hostError) return false;
  return sessionEligible;
}

std::optional<RivuHostLaunchIdentity> AgentHostCoordinator::registeredIdentity() const {
  if (!hostingIsOn()) return std::nullopt;
  return identity;
}

RivuWorkspaceSettings AgentHostCoordinator::currentWorkspaceSettings() const {
  return workspaceSettings.value_or(RivuWorkspaceSettings{});
}

bool AgentHostCoordinator::eligibilitySent() const {
  return hostingIsOn() && sessionEligible;
}

std::optional<std::string> AgentHostCoordinator::ineligibilityReasonSent() const {
  if (!hostingIsOn()) return std::string(kClientMode);
  return sessionIneligibilityReason;
}

void AgentHostCoordinator::ensureHostFolders() {
  if (!hostingIsOn() || !identity || disposed) return;
  if (!hostFolderWorker || hostFolderWorker->isDisposed() ||
      hostFolderWorkerSession != identity->sessionId()) {
    if (hostFolderWorker) launch(hostFolderWorker->dispose(), "dispose the host folder worker");
    const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
    const Backend::Services& backend = services.backend->services();
    hostFolderWorker = std::make_shared<RivuHostFolderWorker>(
        hostAccountId, *identity,
        [weak](std::string organizationId, std::string repositoryId) -> QCoro::Task<void> {
          if (const auto self = weak.lock()) {
            co_await self->repositoryFolderAttached(std::move(organizationId),
                                                    std::move(repositoryId));
          }
        },
        RivuHostFolderWorker::Services{.documents = backend.documents,
                                       .functions = backend.functions,
                                       .runner = services.runner},
        *services.clock);
    hostFolderWorkerSession = identity->sessionId();
  }
  hostFolderWorker->start();
}

QCoro::Task<void> AgentHostCoordinator::repositoryFolderAttached(std::string organizationId,
                                                                 std::string repositoryId) {
  if (onRepositoryAttachmentChanged) onRepositoryAttachmentChanged(organizationId, repositoryId);
  co_await refreshRepositoryCapabilities();
}

void AgentHostCoordinator::observeAccountSettings() {
  settingsRetryTimer.reset();
  settingsSubscription.reset();
  settingsDelivered.reset();
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  settingsSubscription = foundationGateway->observeAccountWorkspaceSettings().listen(
      [weak](const RivuWorkspaceSettings& settings) {
        if (const auto self = weak.lock()) self->acceptSettings(settings);
      },
      [weak](std::exception_ptr error) {
        if (const auto self = weak.lock()) self->handleSettingsError(error);
      });
}

void AgentHostCoordinator::acceptSettings(const RivuWorkspaceSettings& settings) {
  if (disposed) return;
  settingsDelivered = true;
  const std::optional<RivuWorkspaceSettings> previous = std::exchange(workspaceSettings, settings);
  synchronizeRunUsageAvailability();
  const bool unchanged =
      capabilities && capabilities->enabledAgentBackends && previous &&
      previous->codexBackendEnabled == settings.codexBackendEnabled &&
      previous->claudeBackendEnabled == settings.claudeBackendEnabled &&
      previous->agentBackendReservePercent == settings.agentBackendReservePercent &&
      previous->managerChatMayUseUsageReserve == settings.managerChatMayUseUsageReserve;
  if (!unchanged) {
    launch(refreshAccountBackendCapabilities(), "refresh the account backend capabilities");
  }
}

void AgentHostCoordinator::handleSettingsError(std::exception_ptr error) {
  if (disposed) return;
  // Dropped after this delivery: the subscription may be the one calling.
  auto dropped = std::exchange(settingsSubscription, std::nullopt);
  settingsDelivered = false;
  services.log->couldNot("observe account backend settings", error);
  const std::weak_ptr<AgentHostCoordinator> weak = weak_from_this();
  settingsRetryTimer = services.clock->singleShot(kSettingsRetryDelay, [weak] {
    if (const auto self = weak.lock()) self->synchronizeAccountWorkspaceSettings();
  });
  if (dropped) {
    auto held = std::make_shared<StreamSubscription>(std::move(*dropped));
    launch(
        [held]() -> QCoro::Task<void> {
          held->cancel();
          co_return;
        },
        "drop the account settings subscription");
  }
}

void AgentHostCoordinator::synchronizeAccountWorkspaceSettings() {
  if (disposed) return;
  if (settingsDelivered == true) return;
  if (settingsDelivered == false && settingsSubscription) return;
  observeAccountSettings();
}

QCoro::Task<std::optional<AgentInstalledVersion>> AgentHostCoordinator::resolveUpdateSnapshot() {
  std::shared_ptr<AgentVersionAccess> versions = versionAdapter;
  if (!versions) co_return std::nullopt;
  try {
    co_return co_await versions->read();
  } catch (...) {
    co_return std::nullopt;
  }
}

void AgentHostCoordinator::synchronizeLivePreviews() {
  if (!hostingIsOn() || disposed || !identity) return;
  previewAdapter->startLivePreviews(*identity);
}

void AgentHostCoordinator::dispose() {
  if (disposed) return;
  disposed = true;
  cancelUsageRefresh();
  if (lifecycleChannel) {
    lifecycleChannel->setMethodHandler(std::string(kLifecycleChannel), nullptr);
    lifecycleChannel.reset();
  }
  settingsRetryTimer.reset();
  settingsSubscription.reset();
  cancelClientEventSubscriptions();
  laneCleanupDrains->dispose();
  // Holds the coordinator until its services are down; nothing else may keep it.
  launch(
      [self = shared_from_this()]() -> QCoro::Task<void> { co_await self->disposeHostServices(); },
      "dispose the host services");
  Listenable::dispose();
}

QCoro::Task<void> AgentHostCoordinator::disposeHostServices() {
  if (hostFolderWorker) co_await hostFolderWorker->dispose();
  if (presencePublisher) presencePublisher->dispose();
  co_await previewAdapter->stopLivePreviews();
  if (mainChatScheduler) co_await mainChatScheduler->dispose();
  if (conversationScheduler) co_await conversationScheduler->dispose();
  if (conversationContextCache) conversationContextCache->dispose();
  if (!localLiveTurns.isClosed()) localLiveTurns.close();
  if (runScheduler) co_await runScheduler->dispose();
  co_await previewAdapter->shutdown();
  previewAdapter->dispose();
  std::vector<QCoro::Task<void>> disposals;
  for (const auto& client : agentClients) disposals.push_back(client->dispose());
  co_await whenAll(std::move(disposals));
}

}  // namespace trevix
