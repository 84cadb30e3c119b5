/*
 * Assembles the host coordinator's shared services and takes them down again. makeContext fills in
 * missing services and builds the process watcher, agent clients, storage and git orchestrator in
 * the order they depend on each other. create() then wraps the coordinator in a shared pointer
 * before it finishes the parts that need weak references to it. dispose() silences the event
 * sources at once and leaves the slow teardown to disposeHostServices, a coroutine that keeps the
 * coordinator alive until it ends.
 */
#include "agents/host/agent_host_coordinator.h"

#include "agents/host/conversation/foundation_conversation_work_queue.h"
#include "agents/host/foundation_lane_cleanup_drains.h"
#include "agents/runtimes/agent_client.h"
#include "agents/runtimes/guarded_agent_process_environment.h"
#include "agents/turns/foundation_source_work_coordinator.h"
#include "base/async/launch.h"
#include "base/async/timeout.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/source/rivu_host_folder_worker.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/source/rivu_repository_workspace_storage_impl.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/git/rivu_repository_integration_lock.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_parent_watched_process.h"
#include "platform/process/rivu_platform_command_runner.h"

#include <QtCore/QSysInfo>

#include <stdexcept>
#include <utility>

namespace trevix {

namespace {

std::string localHostName() {
  return QSysInfo::machineHostName().toStdString();
}

// An empty product name is reported as absent, so callers need not treat "" as a version.
std::optional<std::string> operatingSystemVersion() {
  const std::string version = QSysInfo::prettyProductName().toStdString();
  if (version.empty()) return std::nullopt;
  return version;
}

// A Codex client, then a Claude client, over the coordinator's process services.
std::vector<std::shared_ptr<AgentClient>> buildAgentClients(const AgentHostContext& context) {
  const AgentHostServices& services = context.services;
  // The settings are copied, so the defaults filled in below stay out of the shared services.
  CodexAppServerClientSettings codex = services.codex;
  codex.clock = services.clock;
  // A raw pointer, so the watcher must exist before the clients are built. It stays valid when the
  // context is moved, because moving a unique_ptr leaves the object where it is. A watcher given
  // in the settings is kept.
  if (!codex.processes) codex.processes = context.agentProcesses.get();
  ClaudeRivuClientSettings claude = services.claude;
  claude.clock = services.clock;
  if (!claude.processes) claude.processes = context.agentProcesses.get();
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

// Takes the services as given and replaces missing ones, except the clock and the log, which the
// caller must supply.
AgentHostContext makeContext(std::string hostAccountId,
                             std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway,
                             std::shared_ptr<RivuHostGatewayImpl> hostGateway,
                             std::shared_ptr<AgentPreviewAdapter> previewAdapter,
                             std::shared_ptr<AgentVersionAccess> versionAdapter,
                             AgentHostServices services) {
  // Checked before the clock is dereferenced below; the exception leaves create() before a
  // coordinator exists.
  if (!services.clock) throw std::invalid_argument("AgentHostCoordinator needs a clock");
  if (!services.log) throw std::invalid_argument("AgentHostCoordinator needs a debug log");
  // Moving the shared pointer into the context later does not move the clock, so this reference
  // holds to the end of the function.
  Clock& clock = *services.clock;
  // Comes before the runner, whose default is built over this table.
  if (!services.processTable) services.processTable = std::make_shared<PsProcessTable>(clock);
  if (!services.runner) {
    services.runner = std::make_shared<RivuProcessCommandRunner>(clock, *services.processTable);
  }
  if (!services.hostName) services.hostName = &localHostName;
  if (!services.osVersion) services.osVersion = &operatingSystemVersion;
  if (!previewAdapter) previewAdapter = std::make_shared<NoAgentPreviewAdapter>();
  // The null members are filled in below, since they are built from services that must first be in
  // their final place.
  AgentHostContext context{
      .hostGateway = std::move(hostGateway),
      .foundationGateway = std::move(foundationGateway),
      .hostAccountId = std::move(hostAccountId),
      .services = std::move(services),
      .agentProcesses = nullptr,
      .agentClients = {},
      .repositoryAttachments = nullptr,
      .workspaceStorage = nullptr,
      .previewAdapter = std::move(previewAdapter),
      .versionAdapter = std::move(versionAdapter),
      .sourceWorkCoordinator = std::make_shared<FoundationSourceWorkCoordinator>(),
      .orchestrator = nullptr};
  // The services parameter has been moved from by now, so the rest reads the context's own copy.
  const AgentHostServices& made = context.services;
  // Must precede buildAgentClients, which takes the pointer out of the context; in the other order
  // the clients would be given null.
  context.agentProcesses = std::make_unique<RivuParentWatchedProcess>(clock, *made.processTable);
  context.agentClients = buildAgentClients(context);
  context.repositoryAttachments = std::make_shared<RivuRepositoryAttachmentsImpl>(made.runner);
  context.workspaceStorage = std::make_shared<RivuRepositoryWorkspaceStorageImpl>();
  // The orchestrator is handed plain references to the runner and the clock; the context's
  // services hold the shared pointers to both.
  context.orchestrator = std::make_shared<RivuGitRepositoryOrchestrator>(
      *made.runner, clock, RivuRepositoryIntegrationLock());
  return context;
}

}  // namespace

std::shared_ptr<AgentHostCoordinator> AgentHostCoordinator::create(
    std::string hostAccountId, std::shared_ptr<RivuFoundationGatewayImpl> foundationGateway,
    std::shared_ptr<RivuHostGatewayImpl> hostGateway, std::shared_ptr<RivuHostedPreviewGateway>,
    std::shared_ptr<RivuPreviewSurfaceGateway>, std::shared_ptr<AgentPreviewAdapter> previewAdapter,
    std::shared_ptr<AgentVersionAccess> versionAdapter, Services services) {
  auto coordinator = std::shared_ptr<AgentHostCoordinator>(new AgentHostCoordinator(
      makeContext(std::move(hostAccountId), std::move(foundationGateway), std::move(hostGateway),
                  std::move(previewAdapter), std::move(versionAdapter), std::move(services))));
  // These two steps wait until the shared pointer exists. The drains take weak_from_this(), which
  // is still empty inside the constructor.
  coordinator->m_reports.createProviderUsageMonitor();
  coordinator->m_cleanups.createLaneCleanupDrains();
  return coordinator;
}

// The parts receive a coordinator that is not finished, so their constructors may keep the
// reference but not call through it or ask for a shared pointer.
AgentHostCoordinator::AgentHostCoordinator(AgentHostContext context)
    : m_context(std::move(context)),
      m_reports(*this),
      m_schedulers(*this),
      m_registration(*this),
      m_cleanups(*this),
      m_selfUpdate(*this),
      m_switch(*this),
      m_ingress(*this) {}

AgentHostCoordinator::~AgentHostCoordinator() = default;

void AgentHostCoordinator::dispatchLocalConversation(FoundationLocalConversationDispatch dispatch) {
  m_ingress.dispatchLocalConversation(std::move(dispatch));
}

// Returns before the services are down: what can be stopped immediately is stopped here, and the
// rest goes on in a launched task. A second call does nothing.
void AgentHostCoordinator::dispose() {
  if (m_state.disposed) return;
  // Set before the teardown, so a call that comes back in from one of the steps below returns at
  // the check above.
  m_state.disposed = true;
  m_reports.cancelUsageRefresh();
  m_switch.uninstallHostLifecycleHandler();
  m_registration.stopObservingSettings();
  m_reports.cancelClientEventSubscriptions();
  m_cleanups.laneCleanups()->dispose();
  // The task starts eagerly and takes its own shared pointer before this line is done, so the
  // caller may drop its pointer afterwards. It also means that dispose() must be called while a
  // shared pointer still owns the coordinator.
  launch(disposeHostServices(), "dispose the host services");
  Listenable::dispose();
}

QCoro::Task<void> AgentHostCoordinator::disposeHostServices() {
  // Holds the coordinator until its services are down; nothing else may keep it.
  const auto self = shared_from_this();
  // There may be no folder worker, in which case the teardown goes straight on to the presence.
  if (const std::shared_ptr<RivuHostFolderWorker>& worker = m_registration.folderWorker()) {
    co_await worker->dispose();
  }
  m_cleanups.disposePresence();
  // The steps run one after another: live previews stop first, then the schedulers, and the
  // adapter is shut down and disposed after both. The agent clients come last, so a scheduler that
  // is still winding down does not meet a disposed client.
  co_await m_context.previewAdapter->stopLivePreviews();
  co_await m_schedulers.disposeSchedulers();
  co_await m_context.previewAdapter->shutdown();
  m_context.previewAdapter->dispose();
  // Each dispose() task starts as it is added, so the clients close side by side, and whenAll
  // waits for them together.
  std::vector<QCoro::Task<void>> disposals;
  for (const auto& client : m_context.agentClients) disposals.push_back(client->dispose());
  co_await whenAll(std::move(disposals));
}

}  // namespace trevix
