/*
 * Builds, starts and disposes the three schedulers of a host: ticket runs, conversations and main
 * chat changes. They are made on the first start and kept, and share one attachment store, one
 * build slot and the context's gateways where they need them. Their callbacks hold the coordinator
 * weakly and read its state at each call, so changes of identity, settings or capabilities need no
 * new wiring. Through these callbacks the schedulers also wake one another when work settles or
 * capacity is released. Disposal ends the users of a shared object before the object itself.
 */
#include "agents/host/agent_host_schedulers.h"

#include "agents/host/agent_host_coordinator.h"
#include "agents/host/agent_host_reports.h"
#include "agents/host/conversation/foundation_conversation_context_cache.h"
#include "agents/host/conversation/foundation_conversation_scheduler.h"
#include "agents/host/conversation/foundation_conversation_thread_store_impl.h"
#include "agents/host/main_chat/foundation_main_chat_change_scheduler.h"
#include "agents/host/main_chat/foundation_main_chat_local_integration_store_impl.h"
#include "agents/runs/foundation_check_record_authenticator.h"
#include "agents/runs/foundation_local_ticket_live_turns.h"
#include "agents/runs/foundation_run_checkpoints.h"
#include "agents/runs/foundation_run_preparation.h"
#include "agents/runs/foundation_run_scheduler.h"
#include "agents/runs/foundation_source_validation.h"
#include "agents/runs/foundation_ticket_run_road.h"
#include "agents/runtimes/agent_image_source_policy.h"
#include "agents/turns/foundation_build_slot.h"
#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "backend/api/backend.h"
#include "base/error.h"
#include "base/log.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "platform/code_host/rivu_git_hub_pull_request_service.h"
#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/host/in_memory_host_secret_store.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <filesystem>
#include <optional>
#include <utility>

namespace trevix {

// The ticket live turns exist from construction on, so localTicketLiveTurns() can be called before
// start() has made the run scheduler that receives the same object.
AgentHostSchedulers::AgentHostSchedulers(AgentHostCoordinator& host)
    : m_host(host), m_localTicketLiveTurns(std::make_shared<FoundationLocalTicketLiveTurns>()) {}

AgentHostSchedulers::~AgentHostSchedulers() = default;

// May be called again: whatever exists is kept and only the start() calls are repeated. The
// gateway passed in is used just when a scheduler is created, so a different one in a later call
// has no effect on existing schedulers.
void AgentHostSchedulers::start(
    const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations) {
  if (!m_runScheduler) createRunScheduler();
  const AgentHostState& state = m_host.state();
  // Handed over before the start, because a report passes a fingerprint on only when the
  // capabilities changed. A scheduler made after the publication would otherwise not hear of it
  // until the next change.
  if (state.publishedCapabilityFingerprint) {
    m_runScheduler->acceptPublishedCapabilities(*state.publishedCapabilityFingerprint);
  }
  m_runScheduler->start();
  // Must come before the conversation scheduler is created, which copies this pointer into its
  // setup.
  if (!m_conversationContextCache) {
    const AgentHostContext& context = m_host.context();
    m_conversationContextCache = std::make_shared<FoundationConversationContextCache>(
        context.foundationGateway, context.services.log);
  }
  if (!m_conversationScheduler) createConversationScheduler(conversations);
  m_conversationScheduler->start();
  if (!m_mainChatScheduler) createMainChatScheduler(conversations);
  m_mainChatScheduler->start();
}

// The order matters: the conversation scheduler ends before the context cache and the live turn
// stream it uses are closed, and the run scheduler ends before the ticket live turns it was given.
// Each dispose() is awaited before the next step begins. Members that were never created are
// skipped, so a host that was never started can be disposed too.
QCoro::Task<void> AgentHostSchedulers::disposeSchedulers() {
  if (m_mainChatScheduler) co_await m_mainChatScheduler->dispose();
  if (m_conversationScheduler) co_await m_conversationScheduler->dispose();
  if (m_conversationContextCache) m_conversationContextCache->dispose();
  if (!m_localLiveTurns.isClosed()) m_localLiveTurns.close();
  if (m_runScheduler) co_await m_runScheduler->dispose();
  m_localTicketLiveTurns->close();
}

void AgentHostSchedulers::publishLocalLiveTurn(
    std::optional<RivuProjectConversationLiveTurn> turn) {
  // A turn that arrives after disposal closed the stream is dropped.
  if (!m_localLiveTurns.isClosed()) m_localLiveTurns.add(std::move(turn));
}

Stream<RivuProjectConversationLiveTurn> AgentHostSchedulers::localTicketLiveTurns() const {
  return m_localTicketLiveTurns->stream();
}

// Assembles the steps of a ticket run: preparation, checkpoints and source validation. The build
// slot is the one the main chat scheduler gets as well, so both compete for the same slot and not
// for one each.
std::shared_ptr<FoundationRunRoad> AgentHostSchedulers::makeRunRoad() {
  const AgentHostContext& context = m_host.context();
  // The road gets this clock as a raw pointer, so the host's services must keep it alive for as
  // long as the road is used.
  Clock& clock = *context.services.clock;
  const Backend::Services& backend = context.services.backend->services();
  const auto preparation =
      std::make_shared<FoundationRunPreparation>(FoundationRunPreparation::Services{
          .repositoryAttachments = context.repositoryAttachments,
          .workspaceStorage = context.workspaceStorage,
          .orchestrator = context.orchestrator,
          .tipGateway = std::make_shared<RivuLocalManagedRepositoryTipGatewayImpl>(
              RivuLocalManagedRepositoryTipGatewayImpl::Services{
                  .documents = backend.documents,
                  .functions = backend.functions,
                  .runner = context.services.runner,
                  .lock = RivuRepositoryIntegrationLock()})});
  const auto checkpoints =
      std::make_shared<FoundationRunCheckpoints>(FoundationRunCheckpoints::Services{
          .orchestrator = context.orchestrator,
          .pullRequests = std::make_shared<RivuGitHubPullRequestService>(clock)});
  std::shared_ptr<HostSecretStore> secrets = context.services.hostSecrets;
  // Without a configured store the authenticator still gets a usable one, but it is a new object
  // for each road and shares nothing with an earlier one.
  if (!secrets) secrets = std::make_shared<InMemoryHostSecretStore>();
  return std::make_shared<FoundationTicketRunRoad>(FoundationTicketRunRoad::Services{
      .preparation = preparation,
      .checkpoints = checkpoints,
      .orchestrator = context.orchestrator,
      .buildSlot = sharedBuildSlot(),
      .sourceValidation =
          std::make_shared<FoundationSourceValidation>(FoundationSourceValidation::Services{
              .runner = context.services.runner,
              .authenticator = std::make_shared<FoundationCheckRecordAuthenticator>(secrets),
              .gitExecutable = {}}),
      .clock = &clock,
      .hostAccountId = context.hostAccountId});
}

// Callbacks answer for a coordinator that is gone with the neutral value: false, none, default
// settings or an ended task. Two differ on purpose of their result: the host update throws, and
// the capacity query answers true. The scheduler also gets its own conversation gateway here, not
// the one passed to start().
void AgentHostSchedulers::createRunScheduler() {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  const AgentHostContext& context = m_host.context();
  Clock& clock = *context.services.clock;
  m_runScheduler = std::make_shared<FoundationRunScheduler>(FoundationRunScheduler::Inputs{
      .agentClients = context.agentClients,
      .canClaimRuns = [weak] { return weak.lock() && weak.lock()->canClaimRuns(); },
      .canDispatchTickets = [weak] { return weak.lock() && weak.lock()->canDispatchTickets(); },
      .currentCapabilities = [weak]() -> std::optional<RivuHostCapabilities> {
        const auto self = weak.lock();
        return self ? self->state().capabilities : std::nullopt;
      },
      .foundationGateway = context.foundationGateway,
      .hostGateway = context.hostGateway,
      .currentIdentity = [weak]() -> std::optional<RivuHostLaunchIdentity> {
        const auto self = weak.lock();
        return self ? self->state().registeredIdentity() : std::nullopt;
      },
      .scheduleMainChatChanges =
          [weak] {
            const auto self = weak.lock();
            // The main chat scheduler may be missing, since start() runs this scheduler before it
            // creates that one.
            if (self && self->mainChat()) self->mainChat()->schedule();
          },
      .currentSettings =
          [weak] {
            const auto self = weak.lock();
            return self ? self->state().currentWorkspaceSettings() : RivuWorkspaceSettings{};
          },
      .sourceWorkCoordinator = context.sourceWorkCoordinator,
      .road = makeRunRoad(),
      .log = context.services.log,
      .clock = &clock,
      .conversationGateway = std::make_shared<RivuProjectConversationGatewayImpl>(
          context.services.backend, context.services.conversationRegistries),
      .repositoryAttachments = context.repositoryAttachments,
      .runner = context.services.runner,
      .usage = context.services.usageAttributions,
      .attachmentStore = sharedAttachmentStore(),
      .imagePolicy = AgentImageSourcePolicy::fromEnvironment(),
      .preview = context.previewAdapter,
      .hostUpdateHandler = [weak](std::string jobPath, std::string runId,
                                  std::string revision) -> QCoro::Task<void> {
        // Only the future leaves the block below, so the strong reference is dropped before the
        // wait and a long delivery does not hold the coordinator.
        std::optional<Future<>> delivered;
        if (const auto self = weak.lock()) {
          delivered.emplace(self->performHostDelivery(std::move(jobPath), std::move(runId),
                                                      std::move(revision)));
        }
        if (!delivered) {
          // An ended task would look like a completed delivery, so a missing coordinator has to be
          // an error here.
          throw PlatformStateError("The prepared host update has no coordinated handoff.");
        }
        co_await *delivered;
      },
      .ensureProviderCapacityPublished = [weak]() -> QCoro::Task<void> {
        // The lock lasts only until the task has been made; the task itself looks after the host's
        // lifetime while it waits.
        if (const auto self = weak.lock()) return self->reports().ensureProviderCapacityPublished();
        return endedTask();
      },
      .providerCapacityIsPublished =
          [weak](const RivuHostCapabilities& published) {
            const auto self = weak.lock();
            // A gone host answers true, which agrees with the callback above: that one ends
            // without an error when there is no host left to publish for.
            return !self || self->state().providerCapacityIsPublished(published);
          },
      .recordProviderExhaustion =
          [weak](const std::string& backend) {
            if (const auto self = weak.lock()) self->reports().recordProviderExhaustion(backend);
          },
      .refreshAccountBackendCapabilities = [weak]() -> QCoro::Task<void> {
        if (const auto self = weak.lock()) {
          return self->reports().refreshAccountBackendCapabilities();
        }
        return endedTask();
      },
      .orchestrator = context.orchestrator,
      .workspaceStorage = context.workspaceStorage,
      .localLiveTurns = m_localTicketLiveTurns});
}

// The context cache must exist by now, as its pointer is copied into the setup. The attachment
// store is the same object that the run scheduler uses.
void AgentHostSchedulers::createConversationScheduler(
    const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  const AgentHostContext& context = m_host.context();
  Clock& clock = *context.services.clock;
  // The thread store gets the same root folder as the shared attachment store, so both keep their
  // files below one place.
  const std::filesystem::path cacheRoot = FoundationConversationAttachmentStoreImpl::cacheRoot();
  FoundationConversationSchedulerSetup setup{
      .hostAccountId = context.hostAccountId,
      .clients = context.agentClients,
      .source = {.repositoryAttachments = context.repositoryAttachments,
                 .workspaceStorage = context.workspaceStorage,
                 .orchestrator = context.orchestrator,
                 .runner = context.services.runner,
                 .foundation = context.foundationGateway},
      .contextCache = m_conversationContextCache,
      .foundation = context.foundationGateway,
      .conversations = conversations,
      .attachments = sharedAttachmentStore(),
      .threads =
          std::make_shared<FoundationConversationThreadStoreImpl>(cacheRoot, *context.services.log),
      .claimPermission = [weak] { return weak.lock() && weak.lock()->canClaimRuns(); },
      .launchIdentity = [weak]() -> std::optional<RivuHostLaunchIdentity> {
        const auto self = weak.lock();
        // Asked at each use, so the scheduler sees a new registration, or the loss of one, without
        // being rebuilt.
        return self ? self->state().registeredIdentity() : std::nullopt;
      },
      .settings =
          [weak] {
            const auto self = weak.lock();
            return self ? self->state().currentWorkspaceSettings() : RivuWorkspaceSettings{};
          },
      .liveTurn =
          [weak](RivuProjectConversationLiveTurn turn) {
            if (const auto self = weak.lock()) {
              // Goes through the publishing method and not straight to the stream, because that
              // method tests whether the stream is closed.
              self->schedulers().publishLocalLiveTurn(std::move(turn));
            }
          },
      .turnSettled =
          [weak] {
            const auto self = weak.lock();
            if (!self) return;
            // A settled conversation turn wakes both other schedulers. Either can be absent, so
            // each is tested on its own.
            if (self->runs()) self->runs()->schedule();
            if (self->mainChat()) self->mainChat()->schedule();
          }};
  setup.usageAttributions = context.services.usageAttributions;
  m_conversationScheduler =
      FoundationConversationScheduler::create(std::move(setup), clock, *context.services.log);
}

// The journal takes the log as a raw pointer while the scheduler shares ownership of it, so the
// log must not be freed before the journal. Like the run road, this scheduler takes the shared
// build slot.
void AgentHostSchedulers::createMainChatScheduler(
    const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations) {
  const std::weak_ptr<AgentHostCoordinator> weak = m_host.weak_from_this();
  const AgentHostContext& context = m_host.context();
  m_mainChatScheduler = std::make_shared<FoundationMainChatChangeScheduler>(
      FoundationMainChatChangeScheduler::Collaborators{
          .conversations = conversations,
          .foundation = context.foundationGateway,
          .repositoryAttachments = context.repositoryAttachments,
          .workspaceStorage = context.workspaceStorage,
          .preview = context.previewAdapter,
          .agentClients = context.agentClients,
          .sourceWork = context.sourceWorkCoordinator,
          .journal = std::make_shared<FoundationMainChatLocalIntegrationStoreImpl>(
              context.services.log.get()),
          .orchestrator = context.orchestrator,
          .runner = context.services.runner,
          .mintToken = FoundationMainChatRepositoryService::mintThrough(context.foundationGateway),
          .buildSlot = sharedBuildSlot(),
          .identityProvider = [weak]() -> std::optional<RivuHostLaunchIdentity> {
            const auto self = weak.lock();
            return self ? self->state().registeredIdentity() : std::nullopt;
          },
          .eligibility =
              [weak] {
                const auto self = weak.lock();
                // Uses the state's own test for conversation work, where the other two schedulers
                // ask the coordinator's canClaimRuns().
                return self && self->state().mayTakeConversationWork();
              },
          .capacityReleased =
              [weak] {
                const auto self = weak.lock();
                // The counterpart of scheduleMainChatChanges in the run scheduler: each of the two
                // can wake the other, and both calls tolerate a missing partner.
                if (self && self->runs()) self->runs()->schedule();
              },
          .runtimePublisher = {},
          .log = context.services.log,
          .clock = context.services.clock});
}

// Made on first use and then shared. The run scheduler is created first and so usually triggers
// it; the conversation scheduler then gets the same object. The download origin is fixed at that
// moment and is not read again.
std::shared_ptr<FoundationConversationAttachmentStoreImpl>
AgentHostSchedulers::sharedAttachmentStore() {
  if (!m_attachments) {
    const AgentHostServices& services = m_host.context().services;
    // The origin the image caches trust too: where this backend's storage serves downloads.
    std::optional<StorageDownloadOrigin> origin;
    // The first address that parses wins. If the first of three does not parse and the second
    // does, the second is used and the third is not looked at. If none parses, the store is made
    // without an origin.
    for (const std::string& address : services.backend->services().downloadOrigins) {
      origin = StorageDownloadOrigin::fromAddress(address);
      if (origin) break;
    }
    m_attachments = std::make_shared<FoundationConversationAttachmentStoreImpl>(
        *services.clock,
        FoundationConversationAttachmentStoreImpl::Options{
            .cacheRoot = FoundationConversationAttachmentStoreImpl::cacheRoot(),
            .downloadOrigin = std::move(origin)});
  }
  return m_attachments;
}

// Made on first use, so the run road and the main chat scheduler hold one slot object whichever
// asks first.
std::shared_ptr<FoundationBuildSlot> AgentHostSchedulers::sharedBuildSlot() {
  if (!m_buildSlot) {
    const AgentHostServices& services = m_host.context().services;
    // A configured folder is used as it is; the default is looked up only when the setting is
    // empty.
    std::filesystem::path folder = services.buildSlotFolder;
    if (folder.empty()) {
      // A lock in a folder other users share could be held, or planted, by any of them.
      try {
        // Only Error is caught. Another exception leaves this method with m_buildSlot still null,
        // so the next call tries again.
        folder = FoundationBuildSlot::defaultBuildDirectory();
      } catch (const Error&) {
        // Left empty: every use of the slot then fails as the folder being unavailable.
      }
    }
    // The slot is kept even when the folder stayed empty, so a failed lookup is not repeated by
    // later calls.
    m_buildSlot = std::make_shared<FoundationBuildSlot>(*services.clock, std::move(folder));
  }
  return m_buildSlot;
}

}  // namespace trevix
