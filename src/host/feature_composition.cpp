/*
 * Builds an account's feature providers and the panes that show them, by filling factory structs
 * with lambdas that run later. The account functions capture gateways, caches, clock and log and
 * produce providers; the pane functions take an account's feature bindings, cast them to the
 * concrete providers and construct scopes or pages under a given parent. Where a cast or required
 * service is missing, a factory stays unset or a maker returns null. Objects that need each other
 * before both exist meet through shared slots of weak pointers, filled once the second one is
 * made.
 */
#include "feature_composition.h"

#include "agents/availability/agent_availability_provider.h"
#include "agents/host/agent_host_coordinator.h"
#include "agents/usage/usage_provider.h"
#include "backend/api/backend.h"
#include "base/async/launch.h"
#include "base/async/serial_queue.h"
#include "base/log.h"
#include "chat/composer/chat_settings_provider_impl.h"
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/conversation/chat_live_turn.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/inspection/chat_inspection.h"
#include "chat/messages/freedesktop_file_revealer.h"
#include "chat/messages/local_file_link.h"
#include "chat/messages/message_link.h"
#include "chat/session/chat_composer_controller.h"
#include "chat/views/chat_page_view.h"
#include "chat/views/message_attachment_images.h"
#include "chat_page_sheets.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/host/rivu_host_gateway_impl.h"
#include "gateway/preview/rivu_hosted_preview_gateway.h"
#include "gateway/preview/rivu_live_preview_gateway.h"
#include "gateway/preview/rivu_preview_surface_gateway.h"
#include "gateway/source/rivu_host_folder_gateway_impl.h"
#include "gateway/source/rivu_local_managed_repository_tip_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "gateway/workspace/gateway_scope.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "gateway/workspace/rivu_gateway.h"
#include "gateway/workspace/rivu_project_conversation_cache_store.h"
#include "media/camera/media_camera_list_cache.h"
#include "media/camera/plugin_media_camera_session.h"
#include "media/camera/qt_media_camera_platform.h"
#include "platform/host/process_activity.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "preferences/ai_mode/ticket_work_profile_text.h"
#include "preferences/views/agent_preferences_view.h"
#include "preferences/views/agent_preferences_view_maps.h"
#include "preferences/views/backend_unavailable_view.h"
#include "preferences/usage/usage_history_service.h"
#include "preferences/views/usage_scope.h"
#include "preview/host/preview_host_agent_adapter.h"
#include "preview/host/preview_host_impl.h"
#include "preview/launch/preview_activity.h"
#include "preview/screens/preview_drag_geometry.h"
#include "preview/live/cloudflare_quick_relay_connector.h"
#include "preview/launch/preview_inspection.h"
#include "preview/launch/preview_launch_service_impl.h"
#include "preview/launch/preview_resource_provider_impl.h"
#include "preview/primary/runtime_adapter_registry.h"
#include "preview/windows/preview_startup_window_bridge.h"
#include "projects/appearance/project_icon_file.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "projects/setup/project_setup_provider_impl.h"
#include "projects/views/project_mark_look.h"
#include "projects/views/project_mark_rasterizer.h"
#include "projects/views/projects_scope.h"
#include "projects/workspace_projects_gateway.h"
#include "quilm/image/async_memory_image.h"
#include "quilm/text/string_resolver.h"
#include "shell/adapters/agent_preferences_adapter.h"
#include "shell/adapters/agent_session_provider_impl.h"
#include "shell/adapters/conversation_adapters.h"
#include "shell/adapters/execution_adapters.h"
#include "shell/adapters/host_coordinator_control_adapter.h"
#include "shell/adapters/preview_launch_adapter.h"
#include "shell/adapters/ticket_history_adapter.h"
#include "shell/bindings/app_account_bindings.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/chat_provider.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/features/sketch_workspace_provider.h"
#include "shell/features/ticket_selection_provider.h"
#include "shell/startup/platform.h"
#include "shell/views/ticket_request_evidence_images.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_local_state.h"
#include "sketches/views/sketch_workspace_scope.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"
#include "sketches/workspace_sketches_gateway.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/actions/workspace_ticket_board_gateway.h"
#include "tickets/presentation/ticket_activity.h"
#include "tickets/presentation/ticket_display_label.h"
#include "tickets/presentation/ticket_selection_controller.h"
#include "tickets/presentation/ticket_selection_provider_impl.h"
#include "tickets/views/active_ticket_picker_view.h"
#include "tickets/views/ticket_board_view.h"
#include "tickets/views/ticket_iteration_view.h"
#include "tickets/views/tickets_scope.h"

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QUrl>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace trevix {

void HostCoordinators::add(const std::shared_ptr<AgentHostCoordinator>& coordinator) {
  // Expired entries are dropped on each addition, so the list does not grow as accounts come and
  // go. The entries are weak, so being listed here does not keep a coordinator alive.
  std::erase_if(m_made, [](const auto& made) { return made.expired(); });
  m_made.push_back(coordinator);
}

// True for an empty list as well, so a process that made no coordinator does not wait in
// awaitDisposal.
bool HostCoordinators::allGone() const {
  return std::all_of(m_made.begin(), m_made.end(), [](const auto& made) { return made.expired(); });
}

// Waits by running a nested event loop, because the disposal itself needs events to make progress;
// blocking the thread would stall it until the limit. Other events are handled meanwhile, so
// callers must be ready for unrelated callbacks to run before this returns.
bool HostCoordinators::awaitDisposal(Duration limit) const {
  // Real time: the disposal ends agent programs and waits for the backend.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  QEventLoop loop;
  while (!allGone() && std::chrono::steady_clock::now() < deadline) {
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  // Asked again after the loop rather than assuming a timeout: a disposal that completes in the
  // last slice, just as the deadline passes, still counts as done.
  return allGone();
}

// Fills the factories that the given services can support. The clock and log are captured as raw
// pointers, so both must outlive the factories and the providers made from them; gateway and cache
// are captured as shared pointers and are kept alive by the lambdas.
void FeatureComposition::composeAccount(const AccountGraphServices& services,
                                        AppFeatureFactories& factories) {
  const std::shared_ptr<RivuGateway> gateway = services.gateway;
  const std::shared_ptr<RivuClientCache> cache = services.clientCache;
  Clock* clock = services.clock;
  DebugLog* log = services.log.get();
  factories.previewResources = [] { return std::make_shared<PreviewResourceProviderImpl>(); };
  factories.tickets = [gateway, cache, clock, log](std::string accountId, bool cacheEnabled,
                                                   std::shared_ptr<TicketNavigation> navigation) {
    return TicketActionsProviderImpl::create(
        {.accountId = std::move(accountId),
         .cacheEnabled = cacheEnabled,
         .gateway = std::make_shared<WorkspaceTicketBoardGateway>(gateway, cache),
         .navigation = std::move(navigation),
         .clock = clock,
         .log = log});
  };
  factories.ticketSelection = [](std::shared_ptr<TicketConversationAccess> conversations,
                                 std::shared_ptr<TicketActionsProvider> tickets) {
    // The selection provider works on the concrete ticket provider. With another implementation of
    // the interface the cast yields null, and that null is what create receives.
    return TicketSelectionProviderImpl::create(
        std::move(conversations), std::dynamic_pointer_cast<TicketActionsProviderImpl>(tickets));
  };
  // This test is the precondition of composeChat, which dereferences the log. Projects and
  // sketches need the clock but can do without a log, so they are composed under the weaker test
  // below.
  if (log && clock) composeChat(services, factories);
  if (clock) {
    composeProjects(services, factories);
    composeSketches(services, factories);
  }
}

// Sketches need the workspace gateway's own type. With any other gateway both sketch factories
// stay unset. One sketches gateway is shared by the catalogs made here, while the local editor
// state is created anew on each call of the factory.
void FeatureComposition::composeSketches(const AccountGraphServices& services,
                                         AppFeatureFactories& factories) {
  const auto workspace =
      std::dynamic_pointer_cast<RivuFoundationWorkspaceGateway>(services.gateway);
  if (!workspace) return;
  const auto gateway = std::make_shared<WorkspaceSketchesGateway>(workspace, services.clientCache);
  const std::shared_ptr<PreferencesStore> preferences = services.preferences;
  factories.sketches = [gateway, preferences](bool cacheEnabled) {
    // The device's editor state of the sketches, one per account's bindings.
    return SketchCatalogProviderImpl::create({.cacheEnabled = cacheEnabled,
                                              .gateway = gateway,
                                              .localState = SketchLocalState::create(preferences)});
  };
  Clock* clock = services.clock;
  factories.sketchWorkspace = [clock](std::shared_ptr<SketchCatalogProvider> catalog,
                                      std::shared_ptr<SketchConversationAccess> conversations)
      -> std::shared_ptr<SketchWorkspaceProvider> {
    // The clock is dereferenced without a test, relying on composeAccount to call this function
    // only when it has one. A catalog of another type reaches create as null.
    return SketchWorkspaceProviderImpl::create(
        std::dynamic_pointer_cast<SketchCatalogProviderImpl>(catalog), std::move(conversations),
        *clock);
  };
}

SketchWorkspaceSurfaceFactory FeatureComposition::sketchSurface(
    const ViewServices& services, const std::shared_ptr<AppFeatureBindings>& features) {
  auto workspace =
      std::dynamic_pointer_cast<SketchWorkspaceProviderImpl>(features->sketchWorkspace());
  // An empty function tells the caller that there is no sketch surface. When one is returned, it
  // holds the workspace provider strongly, so the provider lives at least as long as the factory
  // does.
  if (!workspace || !services.clock) return {};
  return [workspace, services](SketchWorkspaceController::SketchReference addSketchReference,
                               QObject* parent) -> SketchWorkspaceSurface* {
    return new SketchWorkspaceScope({.workspace = workspace,
                                     .addSketchReference = std::move(addSketchReference),
                                     .resolver = services.resolver,
                                     .clock = services.clock},
                                    parent);
  };
}

namespace {

// The plain command runner of one account's projects, with the process table it ends process
// trees through.
struct ProjectsCommandRunner {
  // The runner is given a reference to the table, so the order of the two members matters: the
  // table is constructed first and destroyed last. Swapping the declarations would hand the runner
  // an object that does not exist yet.
  explicit ProjectsCommandRunner(Clock& clock) : table(clock), runner(clock, table) {}
  PsProcessTable table;
  RivuProcessCommandRunner runner;
};

std::shared_ptr<RivuPlatformCommandRunner> projectsCommandRunner(Clock& clock) {
  const auto commands = std::make_shared<ProjectsCommandRunner>(clock);
  // The aliasing constructor makes a pointer that refers to the runner but shares ownership of the
  // whole pair. The process table therefore stays alive as long as anyone holds the runner,
  // without callers knowing about it.
  return std::shared_ptr<RivuPlatformCommandRunner>(commands, &commands->runner);
}

// Project setup of every signed-in account, also where this process runs no local work (it then
// reads no attachment): the organization, the host side's project and the workspace check.
void composeProjectSetup(const AccountGraphServices& services, AppAccountFactories& account) {
  // Setup needs all three services. Without one of them both the setup factory and the preview
  // icon factory stay unset.
  if (!services.foundation || !services.gateway || !services.clock) return;
  const std::shared_ptr<RivuFoundationGatewayImpl> foundation = services.foundation;
  const std::shared_ptr<RivuGateway> gateway = services.gateway;
  Clock* clock = services.clock;
  account.setup = [foundation, gateway, clock](AppAccountFactories::SetupInputs inputs) {
    // The account id callback takes a weak reference, so that callback on its own does not keep
    // the foundation gateway alive. Once the gateway has gone it answers with an empty id.
    const std::weak_ptr<RivuFoundationGatewayImpl> signedIn = foundation;
    return ProjectSetupProviderImpl::create(
        {.foundation = foundation,
         .workspace = gateway,
         .navigation = std::move(inputs.navigation),
         .canRunLocalWorker = inputs.canRunLocalWorker,
         .execution = std::move(inputs.execution),
         .rememberedOrganizationId = std::move(inputs.organizationId),
         .pinnedOrganizationId = {},
         .pinnedProjectId = {},
         .rememberOrganization = std::move(inputs.rememberOrganization),
         .confirmWorkspace = std::move(inputs.reportWorkspaceAvailable),
         .refreshRepositoryCapabilities = std::move(inputs.refreshRepositoryCapabilities),
         .currentAccountId =
             [signedIn] {
               const auto current = signedIn.lock();
               return current ? current->currentAccountId() : std::string();
             },
         .attachments =
             std::make_shared<RivuRepositoryAttachmentsImpl>(projectsCommandRunner(*clock))});
  };
  // A local preview window's icon: the project's mark.
  const ProjectIconFile icons = ProjectIconFile::ofThisMachine();
  // Renders from the project alone; the gateway and repository parameters are ignored. Nothing is
  // awaited, so the task has its result as soon as its body has run. The encoded image is copied
  // into the byte vector that the caller expects.
  account.previewIcon = [icons](std::shared_ptr<RivuGateway>, RivuProject project,
                                RivuRepository) -> QCoro::Task<std::vector<std::uint8_t>> {
    const QByteArray png = ProjectMarkRasterizer::render(project, icons);
    co_return std::vector<std::uint8_t>(png.begin(), png.end());
  };
}

}  // namespace

// Makes one projects gateway, shared by the catalog providers the factory produces later. The
// clock is dereferenced straight away, so the caller must have one; the log, preferences and
// backend are optional and each turns off the part that depends on it.
void FeatureComposition::composeProjects(const AccountGraphServices& services,
                                         AppFeatureFactories& factories) {
  Clock* clock = services.clock;
  DebugLog* log = services.log.get();
  RepositoryFolderServices folders;
  folders.runner = projectsCommandRunner(*clock);
  // Without a backend `folders.hostFolders` stays unset, which leaves just the command runner in
  // the folder services. The lambda below keeps the backend alive and builds a separate folder
  // gateway for each organization and host it is asked for.
  if (services.gateways && services.gateways->services().backend) {
    const std::shared_ptr<Backend> backend = services.gateways->services().backend;
    folders.hostFolders = [backend, clock](std::string organizationId,
                                           std::optional<std::string> connectedHostId) {
      // The reference lasts for this call only; the handles the gateway needs are copied into its
      // own services, and the captured backend pointer keeps the referenced object valid until
      // then.
      const Backend::Services& backendServices = backend->services();
      return std::make_shared<RivuHostFolderGatewayImpl>(
          RivuHostFolderGatewayImpl::Services{.authentication = backendServices.authentication,
                                              .documents = backendServices.documents,
                                              .functions = backendServices.functions},
          *clock, std::move(organizationId), std::move(connectedHostId));
    };
  }
  // The warm cache store needs preferences to write to and takes the log by reference, so it is
  // made only when both exist. Otherwise the gateway is given null.
  const std::shared_ptr<RivuProjectConversationCacheStore> warmCaches =
      services.preferences && log
          ? std::make_shared<RivuProjectConversationCacheStore>(services.preferences, *log)
          : nullptr;
  const auto gateway = std::make_shared<WorkspaceProjectsGateway>(
      WorkspaceProjectsGateway::Parts{.workspace = services.gateway,
                                      .foundation = services.foundation,
                                      .cache = services.clientCache,
                                      .warmCaches = warmCaches,
                                      .folders = std::move(folders)});
  factories.projects = [gateway, clock, log](AppFeatureFactories::ProjectsInputs inputs) {
    return ProjectCatalogProviderImpl::create({.accountId = std::move(inputs.accountId),
                                               .cacheEnabled = inputs.cacheEnabled,
                                               .gateway = gateway,
                                               .sortOrder = inputs.sortOrder,
                                               .navigation = std::move(inputs.navigation),
                                               .clock = clock,
                                               .log = log});
  };
}

ProjectsPane FeatureComposition::projectsPane(ViewServices services) {
  ProjectsPane pane;
  pane.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixProjects/ProjectsScopeView.qml"));
  pane.dataNotice = QUrl(QStringLiteral("qrc:/qt/qml/TrevixProjects/ProjectDataNotice.qml"));
  pane.makeScope = [services](const PaneInputs& inputs, QObject* parent) -> QObject* {
    const std::shared_ptr<AppFeatureBindings>& features = inputs.features;
    auto catalog = std::dynamic_pointer_cast<ProjectCatalogProviderImpl>(features->projects());
    // Null tells the caller that this account has no projects scope: either its catalog is another
    // implementation or there is no clock.
    if (!catalog || !services.clock) return nullptr;
    // Held weakly so that the scope does not keep the chat provider alive. The active conversation
    // is looked up on each call and reads as none once the chat has gone.
    const std::weak_ptr<ChatProvider> chat = features->chat();
    return new ProjectsScope({.catalog = catalog,
                              .gateway = catalog->gateway(),
                              .execution = inputs.projectExecution,
                              .activeConversation = [chat]() -> std::optional<RivuConversation> {
                                const auto current = chat.lock();
                                return current ? current->selectedConversation() : std::nullopt;
                              },
                              .openProject = inputs.openProject,
                              .folders = catalog->gateway()->folders(),
                              .icons = ProjectIconFile::ofThisMachine(),
                              .clock = services.clock,
                              .log = services.log,
                              .resolver = services.resolver},
                             parent);
  };
  pane.openNewProject = [](QObject* scope) {
    // The pane's functions receive the scope as a plain QObject. The checked cast makes a null
    // scope, or one of another type, a no-op instead of an invalid call.
    if (auto* projects = qobject_cast<ProjectsScope*>(scope)) projects->openNewProject();
  };
  pane.openProjectSettings = [](QObject* scope) {
    if (auto* projects = qobject_cast<ProjectsScope*>(scope)) projects->openProjectSettings();
  };
  pane.ensureProjectSource = [](QObject* scope, bool chooseFolder) -> QCoro::Task<bool> {
    auto* projects = qobject_cast<ProjectsScope*>(scope);
    // With no projects scope there is nothing that could link a source, so the answer is false,
    // the same answer as for a source that was not ensured.
    if (!projects) co_return false;
    co_return co_await projects->ensureProjectSource(std::nullopt, chooseFolder);
  };
  return pane;
}

namespace {

// Awaits the gateway's resolution and repacks its aliases and conversation id into the chat's own
// type. The parameters are taken by value because the coroutine frame must own them across the
// wait; references could dangle once the caller has returned.
QCoro::Task<ChatSketchResolution> resolveSketchConversation(
    std::shared_ptr<RivuFoundationWorkspaceGateway> gateway, std::string projectId,
    std::string sketchId) {
  RivuWorkspaceSketches::SketchConversation resolved =
      co_await gateway->resolveSketchConversation(std::move(projectId), std::move(sketchId));
  co_return ChatSketchResolution{.aliases = std::move(resolved.aliases),
                                 .conversationId = std::move(resolved.conversationId)};
}

}  // namespace

// Requires both a log and a clock, which composeAccount checks before calling; the log is
// dereferenced below when preferences exist. The factories then hand the same cache, log and clock
// to the draft persistence and the chat provider.
void FeatureComposition::composeChat(const AccountGraphServices& services,
                                     AppFeatureFactories& factories) {
  const std::shared_ptr<RivuGateway> gateway = services.gateway;
  const std::shared_ptr<RivuClientCache> cache = services.clientCache;
  Clock* clock = services.clock;
  DebugLog* log = services.log.get();
  factories.composerDrafts = [clock, log, cache](bool cacheEnabled, const Value& warm) {
    return ComposerDraftPersistenceImpl::create(cacheEnabled, warm,
                                                {.clock = clock, .log = log, .clientCache = cache});
  };
  // Shared by the chat providers that this factory makes. Without preferences there is nowhere to
  // keep the entries, and the chat is created with a null store.
  const std::shared_ptr<RivuProjectConversationCacheStore> warmCaches =
      services.preferences
          ? std::make_shared<RivuProjectConversationCacheStore>(services.preferences, *log)
          : nullptr;
  // A sketch's conversation as the workspace gateway resolves it.
  ChatSketchResolver resolveSketch;
  // With a gateway of another type the resolver stays an empty function, and the chat provider is
  // created with that.
  if (const auto workspace = std::dynamic_pointer_cast<RivuFoundationWorkspaceGateway>(gateway)) {
    resolveSketch = [workspace](std::string projectId, std::string sketchId) {
      return resolveSketchConversation(workspace, std::move(projectId), std::move(sketchId));
    };
  }
  factories.chat = [gateway, cache, clock, log, warmCaches, resolveSketch](
                       bool cacheEnabled, std::shared_ptr<ChatContext> context) {
    return ChatProviderImpl::create(cacheEnabled, std::move(context), gateway,
                                    {.clock = clock,
                                     .log = log,
                                     .clientCache = cache,
                                     .warmCaches = warmCaches,
                                     .resolveSketchConversation = resolveSketch});
  };
}

namespace {

// The file manager's stand-in when it cannot show the file itself: its folder, opened.
QCoro::Task<bool> openFolder(LinkOpener open, std::string folder) {
  // The opener's outcome is not looked at: once the wait ends normally the result is true, while
  // an exception from the opener passes on to the caller.
  co_await open(std::move(folder));
  co_return true;
}

std::optional<std::string> environmentVariable(const char* name) {
  // Unset and empty are kept apart: an unset variable gives nothing, and one set to an empty value
  // gives an empty string.
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

// The active-ticket picker over `page`: one sheet, answered with a candidate or none.
QCoro::Task<std::optional<ActiveTicketCandidate>> pickActiveTicket(
    std::function<ChatPageView*()> page, std::shared_ptr<const StringResolver> resolver,
    std::vector<ActiveTicketCandidate> candidates, TicketSelectionController::Label label) {
  ChatPageView* shown = page();
  if (!shown) co_return std::nullopt;
  // The picker is a child of the page, so it can be destroyed while this coroutine waits. The
  // guarded pointer notices that, where a plain pointer would dangle.
  const QPointer<ActiveTicketPickerView> picker =
      new ActiveTicketPickerView(std::move(candidates), std::move(label), resolver, shown);
  // Taken before the sheet is requested, so the wait below no longer needs the picker object
  // itself, which may be gone by the time an answer arrives.
  const Future<std::optional<ActiveTicketCandidate>> answer = picker->result();
  shown->requestSheet(QUrl(QStringLiteral("qrc:/qt/qml/TrevixTickets/ActiveTicketPicker.qml")),
                      {{QStringLiteral("picker"), QVariant::fromValue<QObject*>(picker.data())}});
  std::optional<ActiveTicketCandidate> chosen = co_await answer;
  // Null here means that the page took its child with it. Otherwise the picker is released now
  // instead of staying on the page until the page goes; deleteLater lets handlers that are still
  // running on it finish first.
  if (picker) picker->deleteLater();
  co_return chosen;
}

}  // namespace

// Collects what the settings flow needs from one account. Projects and agents are captured weakly
// and looked up at each call, so an open sheet sees current values and does not prolong their
// life. A ticket provider of another type leaves `.tickets` null, and the opener made in
// ChatPageSheets then does nothing.
TicketSettingsOpener::Services FeatureComposition::ticketSettings(
    const AppFeatureBindings& features, std::shared_ptr<const StringResolver> resolver) {
  const std::weak_ptr<ProjectCatalogProvider> projects = features.projects();
  const std::weak_ptr<AgentAvailabilityProvider> agents = features.agents();
  return {.settings = features.ticketSettings(),
          .tickets = std::dynamic_pointer_cast<TicketActionsProviderImpl>(features.tickets()),
          .settingsLabel =
              [projects](const RivuTicket& ticket) {
                const auto catalog = projects.lock();
                return TicketDisplayLabel::forTicket(
                    ticket, catalog ? catalog->currentProject() : std::nullopt);
              },
          .backendInUse = [agents](const RivuTicket& ticket) -> std::optional<std::string> {
            const auto availability = agents.lock();
            return availability ? availability->currentAgentBackendForTicket(ticket) : std::nullopt;
          },
          .resolver = std::move(resolver),
          .workerProfile = {
              .view = QUrl(
                  QStringLiteral("qrc:/qt/qml/TrevixPreferences/TicketWorkerProfileField.qml")),
              .describe = [agents](const std::optional<std::string>& backend,
                                   const std::string& tier) -> QVariantMap {
                const auto availability = agents.lock();
                // Settings parsed from an empty map stand in once the availability provider has
                // gone, so the field can still be described and needs no separate case for missing
                // settings.
                const RivuWorkspaceSettings settings =
                    availability ? availability->settings()
                                 : RivuWorkspaceSettings::fromMap(Value::object());
                return AgentPreferencesViewMaps::workerProfileField(
                    TicketWorkerProfileContent::of(tier, backend, settings));
              }}};
}

std::function<QObject*(QObject*)> FeatureComposition::evidenceImages(const PaneInputs& inputs,
                                                                     const ViewServices& services) {
  // An account without image caches gets an empty function. The work pane tests for that before
  // calling it, and other callers must do the same.
  if (!inputs.imageCaches) return {};
  // Copies the two image sources instead of capturing the inputs, which are passed by reference
  // and may be gone when the function runs.
  return [backend = inputs.imageCaches->attachments,
          memory = services.memoryImages](QObject* parent) -> QObject* {
    return new TicketRequestEvidenceImages(backend, memory, parent);
  };
}

// Builds a controller that selects tickets, with a picker only where there is a page to show it
// on. The chat pane passes a page lookup; the work pane passes an empty function and so gets a
// controller that can select a given ticket but has no way to ask for one.
std::shared_ptr<TicketSelectionController> FeatureComposition::selectionController(
    const AppFeatureBindings& features, std::shared_ptr<const StringResolver> resolver,
    std::function<ChatPageView*()> page) {
  const auto selection =
      std::dynamic_pointer_cast<TicketSelectionProviderImpl>(features.ticketSelection());
  if (!selection) return nullptr;
  TicketSelectionController::Picker picker;
  // Left empty without a page lookup. The lambda keeps the lookup rather than a page pointer, so
  // pickActiveTicket finds whichever page is there at the time, or none.
  if (page) {
    picker = [page, resolver](std::vector<ActiveTicketCandidate> candidates,
                              TicketSelectionController::Label label) {
      return pickActiveTicket(page, resolver, std::move(candidates), std::move(label));
    };
  }
  // With no page lookup the controller always counts as mounted, since no page could vanish. With
  // one, it counts as mounted only while the lookup returns a page.
  return std::make_shared<TicketSelectionController>(TicketSelectionController::Dependencies{
      .selection = selection,
      .settings = features.ticketSettings(),
      .picker = std::move(picker),
      .isMounted = [page] { return !page || page() != nullptr; },
      .ticketOpened = {}});
}

// What is created in this outer function is shared by the pages the pane makes: camera platform
// and list, ticket history, icons, message links and phone positions. What is created inside
// makePage belongs to a single page, such as its composer settings and ticket selection
// controller.
ChatPane FeatureComposition::chatPane(ViewServices services) {
  ChatPane pane;
  pane.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixChat/ChatPageContainer.qml"));
  // The window's one camera list; each opening of the composer camera gets its own session.
  const auto platform = std::make_shared<QtMediaCameraPlatform>();
  const auto cameraList = std::make_shared<MediaCameraListCache>();
  const TicketHistorySurface history = ticketHistory(services);
  const ProjectIconFile icons = ProjectIconFile::ofThisMachine();
  // The engine's one opener of message links: local files are revealed, web and mail addresses
  // go to the desktop.
  std::shared_ptr<MessageLink> links;
  // Both the log and the desktop opener are needed. Without them `links` stays null, and makePage
  // then passes an empty openLink function instead of one that would dereference it.
  if (services.log && services.openUrl) {
    const LinkOpener open = services.openUrl;
    const auto revealer = std::make_shared<FreedesktopFileRevealer>(
        [open](std::string folder) { return openFolder(open, std::move(folder)); });
    links = std::make_shared<MessageLink>(
        open, std::make_shared<LocalFileLink>(revealer, environmentVariable), *services.log);
  }
  // The stage's phone positions, for this engine's run.
  const auto positions = std::make_shared<PreviewPositionRegistry>();
  pane.makePage = [services, platform, cameraList, history, links, icons, positions](
                      const PaneInputs& inputs, QObject* parent) -> QObject* {
    const std::shared_ptr<AppFeatureBindings>& features = inputs.features;
    auto chat = std::dynamic_pointer_cast<ChatProviderImpl>(features->chat());
    // The page needs the concrete chat provider and a clock; without either no page is made, and
    // the caller receives null.
    if (!chat || !services.clock) return nullptr;
    const std::weak_ptr<TicketSelectionProvider> selection = features->ticketSelection();
    const std::weak_ptr<AgentAvailabilityProvider> agents = features->agents();
    // The page the selection's picker opens over, once made.
    const auto shownPage = std::make_shared<QPointer<ChatPageView>>();
    // The controller is made before the page that its picker will cover, so it gets a lookup into
    // the slot and not a pointer. Until the slot is filled near the end of this function, the
    // lookup returns null and the controller counts as unmounted.
    const std::shared_ptr<TicketSelectionController> tickets = selectionController(
        *features, services.resolver, [shownPage]() -> ChatPageView* { return shownPage->data(); });
    ChatComposerContext composer;
    composer.settings = std::make_shared<ChatSettingsProviderImpl>(chat);
    composer.openSettings =
        ChatPageSheets::agentSettings(chat, composer.settings, agents, shownPage);
    // Without a controller the toggle stays an empty function. A call is launched as its own task
    // because the toggle may wait for the user's choice in the picker.
    if (tickets) {
      composer.toggleTicketSelection = [tickets] {
        launch(tickets->toggle(), "open or leave the active ticket");
      };
    }
    // The page gets its providers as shared pointers but reads presence, work and ticket choices
    // through callbacks on weak references. These answer none or false when a provider has gone,
    // so the page must treat such an answer as normal.
    auto* page = new ChatPageView(
        {.chat = chat,
         .persistence =
             std::dynamic_pointer_cast<ComposerDraftPersistenceImpl>(features->composerDrafts()),
         .composerController = std::make_shared<ChatComposerController>(),
         .resolver = services.resolver,
         .clock = services.clock,
         .log = services.log,
         .headerActions = {.toggleTheme = inputs.toggleTheme,
                           .exitTicketSelection =
                               [tickets] {
                                 // This callback is installed even without a controller, unlike
                                 // the toggle above, so the test has to be made inside it.
                                 if (tickets) tickets->exit();
                               },
                           .showProjectSettings = inputs.openProjectSettings},
         .openNewProject = inputs.openNewProject,
         .projectFailureNotice =
             QUrl(QStringLiteral("qrc:/qt/qml/TrevixProjects/ProjectFailureNotice.qml")),
         .aiModeButton = QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/AiModeButton.qml")),
         .projectMarkView = QUrl(QStringLiteral("qrc:/qt/qml/TrevixProjects/ChatProjectMark.qml")),
         .projectMark = [icons](const std::optional<RivuProject>& project) -> QVariantMap {
           // An empty map stands for no project; for a project the map has the three keys color,
           // glyph and image.
           if (!project) return {};
           const ProjectMarkLook look = ProjectMarkLook::of(*project, icons);
           return {{QStringLiteral("color"), look.color},
                   {QStringLiteral("glyph"), look.glyph},
                   {QStringLiteral("image"), look.image}};
         },
         .hostPresence = [agents]() -> std::optional<RivuHostPresence> {
           const auto availability = agents.lock();
           return availability ? availability->hostPresence() : std::nullopt;
         },
         .hostPresenceChanges = features->agents(),
         .darkTheme = inputs.darkTheme,
         .showsWork =
             [selection] {
               // Locking and casting are one step: a provider that has gone locks to null, the
               // cast passes the null on, and the answer becomes false.
               const auto selected =
                   std::dynamic_pointer_cast<TicketSelectionProviderImpl>(selection.lock());
               return selected && selected->showsWork();
             },
         .hasTicketChoices =
             [selection] {
               const auto selected =
                   std::dynamic_pointer_cast<TicketSelectionProviderImpl>(selection.lock());
               return selected && !selected->candidates().empty();
             },
         .selectionChanges = features->ticketSelection(),
         .ticketHistory = history,
         .cameras = [platform,
                     cameraList] { return PluginMediaCameraSession::create(platform, cameraList); },
         .composerContext = std::move(composer),
         .sketches = sketchSurface(services, features),
         .previewResource = previewResourceSurface(services, features, positions),
         .openLink = links ? std::function<void(std::string)>(
                                 [links](std::string link) { links->open(std::move(link)); })
                           : std::function<void(std::string)>(),
         .imageUrl = inputs.imageCaches ? MessageAttachmentImages::forAccount(*inputs.imageCaches,
                                                                              services.memoryImages)
                                        : MessageAttachmentImages::ImageUrl(),
         .memoryImages = services.memoryImages,
         .evidenceImages = evidenceImages(inputs, services),
         .backendUnavailableView =
             QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/BackendUnavailableCard.qml")),
         .backendUnavailableCard = [agents](QObject* parent) -> QObject* {
           // The provider is locked when the card is asked for and handed to the view as a shared
           // pointer. If it has gone by then, no card is made.
           const std::shared_ptr<AgentAvailabilityProvider> provider = agents.lock();
           return provider ? new BackendUnavailableView(provider, parent) : nullptr;
         },
         .workDefaultsGuard = inputs.workDefaultsGuard,
         .photoDialog = services.photoDialog,
         .recoverProjectSource = sourceWorkGate(inputs, true),
         .showTicketSettings = ChatPageSheets::ticketSettings(
             ticketSettings(*features, services.resolver), shownPage)},
        parent);
    *shownPage = page;
    // The slot was filled on the line before, so from here on the callbacks built earlier find the
    // page. It is a guarded pointer and reads as null again when the page is destroyed.
    return page;
  };
  return pane;
}

namespace {

// This device's own live turns as the chat's source: the newest active turn of each conversation
// a host stream publishes (an empty value ends them all). It follows the stream while the chat
// keeps the source.
class LocalLiveTurnFeed {
 public:
  // Listens to the stream and returns a function that reads the turns collected so far. That
  // function is the feed's only lasting owner, so the subscription ends with the last copy of it.
  // `Turn` may be any type that converts to an optional live turn, which lets the same code serve
  // streams with different element types.
  template <typename Turn>
  static ChatLiveTurn::LocalLiveTurnSource follow(Stream<Turn> stream) {
    const auto feed = std::make_shared<LocalLiveTurnFeed>();
    const std::weak_ptr<LocalLiveTurnFeed> weak = feed;
    // The feed owns the subscription and the subscription owns this callback. A strong capture
    // would close that circle and the feed would not be freed; the weak one is locked for each
    // event and ignores events that come too late.
    feed->m_subscription = stream.listen([weak](const Turn& turn) {
      if (const auto followed = weak.lock()) followed->add(turn);
    });
    return [feed] { return feed->turns(); };
  }

 private:
  void add(const std::optional<RivuProjectConversationLiveTurn>& turn) {
    // Clearing here drops the turns of every conversation at once, unlike an inactive turn, which
    // removes just its own conversation.
    if (!turn) {
      m_turns.clear();
      return;
    }
    // Names the conversation across organizations and projects: ids "o", "p" and "c" give "o/p/c".
    // Two turns of the same conversation share the key, which is how the newer one replaces the
    // older.
    const std::string key =
        turn->organizationId + "/" + turn->projectId + "/" + turn->conversationId;
    // A finished turn is removed rather than stored as inactive, so the map holds active turns
    // only. Erasing a key that is not there does nothing, so an end without a known start is
    // harmless.
    if (turn->isActive()) {
      m_turns.insert_or_assign(key, *turn);
    } else {
      m_turns.erase(key);
    }
  }
  std::vector<RivuProjectConversationLiveTurn> turns() const {
    std::vector<RivuProjectConversationLiveTurn> turns;
    // Copies the values, so the chat gets a snapshot that later events do not change. The order
    // follows the map's keys, not the time the turns arrived.
    for (const auto& [key, turn] : m_turns) turns.push_back(turn);
    return turns;
  }

  std::map<std::string, RivuProjectConversationLiveTurn> m_turns;
  StreamSubscription m_subscription;
};

// The host's own live turns handed to the chat once the account's graph stands: the
// coordinator's (reading them installs its Main Chat change scheduler's hooks) and its ticket
// runs'.
void attachLocalLiveTurns(const std::shared_ptr<AppFeatureBindings>& features,
                          const std::shared_ptr<HostCoordinatorControl>& control) {
  const auto chat = std::dynamic_pointer_cast<ChatProviderImpl>(features->chat());
  if (!chat) return;
  const auto adapter = std::dynamic_pointer_cast<HostCoordinatorControlAdapter>(control);
  // Null when the control is missing or is another implementation. Both attachments below are
  // still made then, with empty sources, so the chat is told in every case that it has no local
  // turns.
  const std::shared_ptr<AgentHostCoordinator> coordinator =
      adapter ? adapter->coordinator() : nullptr;
  chat->attachLocalConversationLiveTurns(
      coordinator ? LocalLiveTurnFeed::follow(coordinator->localConversationLiveTurns())
                  : ChatLiveTurn::LocalLiveTurnSource());
  chat->attachLocalTicketLiveTurns(
      coordinator ? LocalLiveTurnFeed::follow(coordinator->localTicketLiveTurns())
                  : ChatLiveTurn::LocalLiveTurnSource());
}

// What the primary previews borrow of the host coordinator once it stands: its repository
// services, a tip gateway over its backend and the foundation gateway's credential minting.
PrimaryPreviewSource::Platform primaryPreviewPlatform(
    const std::shared_ptr<std::weak_ptr<AgentHostCoordinator>>& coordinator,
    const std::shared_ptr<RivuFoundationGatewayImpl>& foundation) {
  // The strong reference is kept for the whole function because `context` refers into the
  // coordinator. With no coordinator, either not yet made or already gone, the caller gets an
  // empty platform.
  const auto made = coordinator->lock();
  if (!made) return {};
  const AgentHostContext& context = made->context();
  std::shared_ptr<RivuLocalManagedRepositoryTipGatewayImpl> tips;
  // Without a backend the tip gateway stays null, while the rest of the platform is still filled
  // in.
  if (context.services.backend) {
    const Backend::Services& backend = context.services.backend->services();
    tips = std::make_shared<RivuLocalManagedRepositoryTipGatewayImpl>(
        RivuLocalManagedRepositoryTipGatewayImpl::Services{.documents = backend.documents,
                                                           .functions = backend.functions,
                                                           .runner = context.services.runner,
                                                           .lock = RivuRepositoryIntegrationLock()});
  }
  PrimaryPreviewSource::MintToken mint;
  // Minting is offered only with a foundation gateway; otherwise the function stays empty. The
  // lambda holds the gateway strongly, so it stays usable after this call returns.
  if (foundation) {
    mint = [foundation](RivuGitHubInstallationTokenRequest request) {
      return foundation->mintGitHubInstallationToken(std::move(request));
    };
  }
  return {.attachments = context.repositoryAttachments,
          .workspaceStorage = context.workspaceStorage,
          .orchestrator = context.orchestrator,
          .tips = std::move(tips),
          .runner = context.services.runner,
          .mintToken = std::move(mint)};
}

// What the preview host serves live previews for other devices with: each host session's
// quick-tunnel relay installs the pinned tool under the application's data folder (one
// installation at a time per account) and keeps this machine from idle sleep while it runs.
PreviewHostImpl::LiveServices livePreviewServices(
    Clock& clock, const std::shared_ptr<RivuLivePreviewGateway>& live,
    const std::shared_ptr<std::weak_ptr<AgentHostCoordinator>>& coordinator,
    const std::shared_ptr<RivuFoundationGatewayImpl>& foundation,
    const std::shared_ptr<DebugLog>& log) {
  const auto installations = std::make_shared<SerialQueue>();
  Clock* const clockRef = &clock;
  // Runs when a relay connector is wanted, which is after the coordinator slot has had a chance to
  // be filled. It reads the process table and runner at that moment, so earlier connectors are not
  // affected by later changes.
  auto connectors = [clockRef, coordinator,
                     installations]() -> std::shared_ptr<PreviewRelayConnector> {
    QuickRelayServices relays;
    relays.clock = clockRef;
    // If the coordinator has gone, the connector is still created, with the process table and
    // runner left at their defaults.
    if (const auto made = coordinator->lock()) {
      relays.processTable = made->context().services.processTable;
      relays.runner = made->context().services.runner;
    }
    // The same queue goes to each connector made by this function. A queue created inside the
    // lambda would not stop two of them from installing at the same time.
    relays.installations = installations;
    relays.applicationSupportDirectory =
        RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory;
    relays.sleepInhibitor = [] { return std::make_unique<LogindIdleInhibitor>(); };
    return CloudflareQuickRelayConnector::create(std::move(relays));
  };
  return {.clock = &clock,
          .foundation = foundation,
          .livePreviews = live,
          .connectors = std::move(connectors),
          .gateways = {.clock = &clock, .browserOrigins = {}, .liveSettings = {}, .log = log.get()},
          .log = log};
}

// The account's preview host over the program's web runtimes; none without them.
std::shared_ptr<PreviewHostImpl> previewHost(
    const FeatureComposition::HostServices& host, Clock& clock, GatewayScope& gateways,
    const std::shared_ptr<std::weak_ptr<AgentHostCoordinator>>& coordinator,
    const std::shared_ptr<RivuFoundationGatewayImpl>& foundation,
    const std::shared_ptr<DebugLog>& log) {
  // Null is a valid result, which the code in composeHost passes on: the preview slot then locks
  // to null and the agent adapter is built over a null host.
  if (!host.webRuntimes) return nullptr;
  const std::shared_ptr<RivuLivePreviewGateway> live = gateways.get<RivuLivePreviewGateway>();
  return PreviewHostImpl::create(
      {.clock = &clock,
       .surfaces = gateways.get<RivuPreviewSurfaceGateway>(),
       .identity = [coordinator]() -> std::optional<RivuHostLaunchIdentity> {
         // The slot is still empty while the preview host is being created, because the
         // coordinator is made after it. That is why identity, environment and platform are
         // callbacks: each locks the slot when used and gives an empty answer until the
         // coordinator stands.
         const auto made = coordinator->lock();
         return made ? made->launchIdentity() : std::nullopt;
       },
       .environment =
           [coordinator](const std::vector<std::string>& names) {
             const auto made = coordinator->lock();
             // An empty map here means no values could be resolved because there is no
             // coordinator, not that the variables are empty.
             return made ? made->context().repositoryAttachments->resolveEnvironmentValues(names)
                         : std::map<std::string, std::string>{};
           },
       .platform = [coordinator,
                    foundation] { return primaryPreviewPlatform(coordinator, foundation); },
       .startupWindow = host.channels
                            ? std::make_shared<const PreviewStartupWindowBridge>(*host.channels,
                                                                                 clock, log.get())
                            : nullptr},
      RuntimeAdapterRegistry({host.webRuntimes("web", live), host.webRuntimes("flutterWeb", live)}),
      livePreviewServices(clock, live, coordinator, foundation, log));
}

}  // namespace

// Returns a composer that keeps its own copy of the host services and can run for several
// accounts. For an account it adds, in order, project setup, preview launching, the agent session
// and, where this process may host, the coordinator. Each later part has stricter needs, so a
// process that lacks something still gets the parts before it.
AccountHostComposer FeatureComposition::composeHost(HostServices host) {
  return [host](const AccountGraphServices& services, AppAccountFactories& account) {
    composeProjectSetup(services, account);
    // Installed before the clock test, so it is there even when the rest of the composition is
    // left out. It copes with a missing coordinator itself by attaching empty sources.
    account.attachLocalLiveTurns = attachLocalLiveTurns;
    Clock* clock = services.clock;
    if (!clock) return;
    // Without a log from the services, a new one writing to standard error is made, so the code
    // below can use the log without testing it.
    const std::shared_ptr<DebugLog> log =
        services.log ? services.log
                     : std::make_shared<DebugLog>(*clock, std::make_shared<StderrLogSink>());
    const std::shared_ptr<RivuFoundationGatewayImpl> foundation = services.foundation;
    // The account's preview host, once its host coordinator made one.
    const auto previewHostSlot = std::make_shared<std::weak_ptr<PreviewHostImpl>>();
    // Every account's Preview launching; it reports failed openings only while this Mac hosts.
    if (services.gateways) {
      // A raw pointer that the launch factory keeps, so the gateway scope must outlive the
      // account's factories. The gateways are fetched from it when the factory runs, not here.
      GatewayScope* scope = services.gateways;
      account.previewLaunch = [scope, log, previewHostSlot, foundation, host, clock](
                                  std::string accountId,
                                  std::shared_ptr<PreviewLaunchAccess> access) {
        // The preview host is looked up through the slot on each use, because the service may be
        // made before the coordinator factory has run. In an account that does not host, the slot
        // stays empty and the lookup gives null.
        return std::make_shared<PreviewLaunchServiceImpl>(PreviewLaunchServiceImpl::Services{
            .adapter = std::move(access),
            .conversations = scope->get<RivuProjectConversationGatewayImpl>(),
            .accountId = std::move(accountId),
            .log = log,
            .host = [previewHostSlot] { return previewHostSlot->lock(); },
            .projects = [foundation](std::string organizationId)
                -> QCoro::Task<std::vector<RivuFoundationProject>> {
              // Without a foundation gateway the project list is empty. Otherwise the first value
              // the observation delivers is taken, and the task waits until there is one.
              if (!foundation) co_return std::vector<RivuFoundationProject>{};
              co_return co_await foundation->observeProjects(organizationId).first();
            },
            .livePreviews = scope->get<RivuLivePreviewGateway>(),
            .surfaces = scope->get<RivuPreviewSurfaceGateway>(),
            .clock = clock,
            .browserOrigins = host.browserOrigins,
            .liveSettings = {},
            .openExternally = host.openUrl});
      };
    }
    // Every account's agent session, with this process's host where it has one: it holds the
    // bound organization's work policy, which the work-defaults guard settles before work goes.
    if (foundation && services.gateway) {
      account.agentSession = [services, log,
                              foundation](AppAccountFactories::SessionInputs inputs) {
        // The inputs carry the general control interface. The cast gives null for a missing or
        // different control, and the session is then created without a host.
        const auto control =
            std::dynamic_pointer_cast<HostCoordinatorControlAdapter>(inputs.coordinator);
        return AgentSessionProviderImpl::create({.availability = std::move(inputs.availability),
                                                 .runtime = std::move(inputs.runtime),
                                                 .workspaceGateway = services.gateway,
                                                 .host = control ? control->coordinator() : nullptr,
                                                 .foundation = foundation,
                                                 .clock = services.clock,
                                                 .log = log});
      };
    }
    // The host registers with the install identity and reaches the backend through the
    // window's gateways; without either this process takes no local work.
    if (!Platform::canRunLocalWorker() || !services.installIdentities || !services.gateways) return;
    // Set only past the test above, together with the coordinator factory below, so the flag and
    // the ability to make a coordinator stay in step.
    account.canRunLocalWorker = true;
    // The coordinator lambda captures this reference, not a copy, so the scope has to outlive the
    // account's factories.
    GatewayScope& gateways = *services.gateways;
    // Makes the account's preview host and then its coordinator. The coordinator owns the preview
    // host through the agent adapter, and the preview host refers back through `hostRef`, which is
    // weak; two strong links would keep both alive for good and awaitDisposal could not see the
    // coordinator go.
    account.coordinator = [host, services, log, foundation, &gateways, previewHostSlot](
                              std::string accountId, std::shared_ptr<AgentVersionAccess> versions)
        -> std::shared_ptr<HostCoordinatorControl> {
      AgentHostCoordinator::Services made;
      made.clock = services.clock;
      made.log = log;
      made.backend = gateways.services().backend;
      made.conversationRegistries = gateways.services().conversationRegistries;
      made.installIdentityStore = services.installIdentities;
      made.channels = host.channels;
      made.codex = host.codex;
      made.claude = host.claude;
      made.hostSecrets = host.hostSecrets;
      made.usageAttributions = services.usageAttributions;
      // The coordinator takes the concrete host gateway, while the scope is asked for the
      // interface. A different implementation would reach create as null.
      auto hostGateway =
          std::dynamic_pointer_cast<RivuHostGatewayImpl>(gateways.get<RivuHostGateway>());
      // The preview host reads the coordinator's launch identity and attachments once it stands.
      const auto hostRef = std::make_shared<std::weak_ptr<AgentHostCoordinator>>();
      // Must come before the coordinator, whose create call takes an adapter around this object.
      // The pointer is moved into that adapter, so the weak slot is assigned from it first.
      std::shared_ptr<PreviewHostImpl> previews =
          previewHost(host, *services.clock, gateways, hostRef, foundation, log);
      *previewHostSlot = previews;
      auto coordinator = AgentHostCoordinator::create(
          std::move(accountId), foundation, std::move(hostGateway),
          gateways.get<RivuHostedPreviewGateway>(), gateways.get<RivuPreviewSurfaceGateway>(),
          std::make_shared<PreviewHostAgentAdapter>(std::move(previews)), std::move(versions),
          std::move(made));
      *hostRef = coordinator;
      // Hosting stays off until the hosts provider turns it on; the flag drops at once.
      launch(coordinator->setHostingEnabled(false), "start the host with hosting off");
      // The registry is optional. It records the coordinator weakly, so that awaitDisposal can
      // tell when its disposal has finished.
      if (host.coordinators) host.coordinators->add(coordinator);
      return std::make_shared<HostCoordinatorControlAdapter>(coordinator);
    };
  };
}

// Returns a gate that work passes before it is sent: true lets it go. A device that cannot
// configure folders gets true without any question; one that can gets the answer of
// ensureProjectSource. The chat page passes true for `chooseFolder`, which goes on to that
// function unchanged.
TicketBoardProviderImpl::SourceWorkGate FeatureComposition::sourceWorkGate(
    const PaneInputs& inputs, bool chooseFolder) {
  // Without a way to ensure a source there is no gate at all; callers receive an empty function.
  if (!inputs.ensureProjectSource) return {};
  const std::function<QCoro::Task<bool>(bool)> ensure = inputs.ensureProjectSource;
  const std::weak_ptr<ProjectExecutionAccess> execution = inputs.projectExecution;
  return [ensure, execution, chooseFolder]() -> QCoro::Task<bool> {
    // A device that can link no folder (it neither hosts nor has a connected host) leaves the
    // source to the host that takes the work: asking here could only refuse, silently, and a
    // retry would never be sent.
    const bool canConfigure = [&execution] {
      // The lambda is called on the spot and returns a plain bool, so the strong reference taken
      // here is released before the coroutine waits. Held in the coroutine itself, it would keep
      // the execution access alive for the whole wait.
      const auto access = execution.lock();
      return access && access->canConfigureFolders();
    }();
    if (!canConfigure) co_return true;
    co_return co_await ensure(chooseFolder);
  };
}

WorkPane FeatureComposition::workPane(ViewServices services) {
  WorkPane pane;
  pane.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixTickets/TicketsScopeView.qml"));
  pane.makeScope = [services](const PaneInputs& inputs, QObject* parent) -> QObject* {
    const std::shared_ptr<AppFeatureBindings>& features = inputs.features;
    auto tickets = std::dynamic_pointer_cast<TicketActionsProviderImpl>(features->tickets());
    if (!tickets) return nullptr;
    // The same services that the chat page uses for its settings sheet; here just the label and
    // backend callbacks are taken, so board and sheet name tickets and backends alike.
    const TicketSettingsOpener::Services settings = ticketSettings(*features, services.resolver);
    const std::weak_ptr<SketchWorkspaceProvider> sketches = features->sketchWorkspace();
    // The account's usage meter, whose records the board's history reads; the cards' usage
    // comes with the board from the backend.
    const std::shared_ptr<UsageProvider> usage =
        features->agents() ? features->agents()->usageProvider() : nullptr;
    auto* scope = new TicketsScope(
        {.tickets = tickets,
         .navigation = features->ticketNavigation(),
         .usage = usage ? std::make_shared<TicketUsageAdapter>(usage) : nullptr,
         .usageChanges = usage,
         .settings = features->ticketSettings(),
         .settingsLabel = settings.settingsLabel,
         .backendInUse = settings.backendInUse,
         .ticketOpener =
             [opener = selectionController(*features, services.resolver, {}),
              sketches](RivuTicket ticket) {
               // A ticket opens in place of the Sketches area.
               if (const auto area = sketches.lock()) area->resetProject();
               // The controller is null when the account's selection provider is another
               // implementation; opening a ticket then still leaves the Sketches area but selects
               // nothing.
               if (opener) opener->select(std::move(ticket));
             },
         .workDefaultsGuard = inputs.workDefaultsGuard,
         .sourceWorkGate = sourceWorkGate(inputs),
         // The board opens only https pull request addresses.
         .openUrl = services.openUrl,
         .clock = services.clock,
         .log = services.log,
         .resolver = services.resolver},
        parent);
    scope->boardView()->setUsageFooterView(
        QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/UsageTicketFooter.qml")));
    // The history service belongs to the caller and may be absent. It outlasts a single scope, so
    // both callbacks given to it hold weak references and do not keep an old account's providers
    // alive.
    if (services.usageHistory) {
      // The usage history hook follows the newest board and the account's meter.
      const std::weak_ptr<AgentAvailabilityProvider> agents = features->agents();
      const std::weak_ptr<TicketActionsProviderImpl> board = tickets;
      const std::weak_ptr<ProjectCatalogProvider> projects = features->projects();
      services.usageHistory->attach(
          [agents]() -> std::shared_ptr<UsageProvider> {
            const auto availability = agents.lock();
            return availability ? availability->usageProvider() : nullptr;
          },
          [board, projects] {
            // Starts empty and is filled from whichever providers remain. The board's project and
            // the selected project come from different providers, so the two can differ, and one
            // can be present without the other.
            UsageHistoryBoard shown;
            if (const auto provider = board.lock()) {
              const TicketCollectionState state = provider->state();
              shown = {.projectId = state.projectId(),
                       .tickets = state.tickets(),
                       .reviewItems = state.reviewItems()};
            }
            if (const auto catalog = projects.lock()) shown.selectedProject = catalog->currentProject();
            return shown;
          });
    }
    // The function is empty for an account without image caches, and the board then gets no image
    // source. The object made here is a child of the scope and goes with it.
    if (const auto images = evidenceImages(inputs, services)) {
      scope->boardView()->setEvidenceImages(images(scope));
    }
    return scope;
  };
  // Given an account's bindings, returns a function that computes a signature of the current
  // tickets, jobs and project. It can be called repeatedly and holds the providers weakly, so
  // keeping it does not keep the account's features.
  pane.activity = [](const std::shared_ptr<AppFeatureBindings>& features) {
    const std::weak_ptr<TicketActionsProvider> tickets = features->tickets();
    const std::weak_ptr<ProjectCatalogProvider> projects = features->projects();
    return [tickets, projects]() -> std::string {
      const auto board = tickets.lock();
      const auto catalog = projects.lock();
      // Both providers are needed for a signature, so losing either gives the empty string.
      if (!board || !catalog) return {};
      return TicketActivity::signature(board->selectedProjectJobs(), catalog->currentProject(),
                                       board->tickets());
    };
  };
  pane.previewActivity = [](const std::shared_ptr<AppFeatureBindings>& features) {
    const std::weak_ptr<ProjectCatalogProvider> projects = features->projects();
    return [projects]() -> std::string {
      const auto catalog = projects.lock();
      // Unlike the ticket activity above, a missing catalog does not give an empty string
      // directly; the signature is computed for no project.
      return PreviewActivity::signature(catalog ? catalog->currentProject() : std::nullopt);
    };
  };
  pane.preview = previewPane(services);
  return pane;
}

namespace {

// The handlers hold their inspection weakly; the account's service holds it through these.
InspectionCommands heldCommands(const std::shared_ptr<void>& inspection,
                                InspectionCommands commands) {
  // Replaces each handler in place with a wrapper that also captures the inspection, and leaves
  // the names as they are. Without that capture the inspection would be destroyed when the source
  // lambda returns, and the weak handlers would have nothing to act on.
  for (auto& command : commands) {
    // Moved out before the slot is assigned again, because the new wrapper has to contain the old
    // handler. Capturing a reference to the slot would make the wrapper call itself.
    InspectionCommand handler = std::move(command.second);
    command.second = [inspection, handler](InspectionParameters parameters) {
      return handler(std::move(parameters));
    };
  }
  return commands;
}

}  // namespace

AccountInspectionSources FeatureComposition::inspectionSources(
    std::shared_ptr<PreviewHintPlace> previewHints) {
  AccountInspectionSources sources;
  // Builds a new inspection for the bindings it is given. Null bindings, missing features or
  // another chat implementation give an empty command set, so the caller need not test for them.
  sources.chat = [](const std::shared_ptr<AppAccountBindings>& bindings) -> InspectionCommands {
    const std::shared_ptr<AppFeatureBindings> features = bindings ? bindings->features() : nullptr;
    const auto chat =
        features ? std::dynamic_pointer_cast<ChatProviderImpl>(features->chat()) : nullptr;
    if (!chat) return {};
    const std::weak_ptr<ProjectCatalogProvider> projects = features->projects();
    const auto inspection = std::make_shared<ChatInspection>(
        chat, features->gateway(), [projects](const RivuTicket& ticket) {
          const auto catalog = projects.lock();
          return TicketDisplayLabel::forTicket(ticket,
                                               catalog ? catalog->currentProject() : std::nullopt);
        });
    return heldCommands(inspection, inspection->handlers());
  };
  sources.preview = [previewHints](
                        std::shared_ptr<PreviewInspectionAccess> access) -> InspectionCommands {
    const auto inspection = std::make_shared<PreviewInspection>(
        std::move(access), [previewHints]() -> QCoro::Task<void> {
          // With no place for hints, or none registered there yet, the request ends at once as a
          // finished task. The place is read on each call, so a hint function registered later is
          // picked up.
          if (!previewHints || !previewHints->show) return endedTask();
          return previewHints->show();
        });
    return heldCommands(inspection, inspection->handlers());
  };
  return sources;
}

UsagePane FeatureComposition::usagePane(ViewServices services) {
  UsagePane pane;
  pane.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/UsageSection.qml"));
  pane.makeScope = [services](const PaneInputs& inputs, QObject* parent) -> QObject* {
    const std::shared_ptr<AppFeatureBindings>& features = inputs.features;
    // The usage scope needs the agents provider and a clock, and the pane reports a missing one by
    // returning null.
    if (!features->agents() || !services.clock) return nullptr;
    return new UsageScope({.agents = features->agents(),
                           .capacitySource = features->changeSource(),
                           .clock = services.clock},
                          parent);
  };
  return pane;
}

AgentSettingsPane FeatureComposition::agentSettingsPane(ViewServices services) {
  AgentSettingsPane pane;
  pane.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/AgentPreferencesSection.qml"));
  pane.ticketWorkProfileRow =
      QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/TicketWorkProfileRow.qml"));
  pane.makeSection = [services](const std::shared_ptr<AppFeatureBindings>& features,
                                QObject* parent) -> AgentSettingsSection* {
    // Both the agents and the preferences are needed, since the section reads from one and writes
    // through an adapter of the other; lacking either, no section is made.
    if (!features->agents() || !features->preferences()) return nullptr;
    // One provider per opening of the sheet, over the account's shared availability provider
    // and a new adapter of its preferences.
    return new AgentPreferencesView(
        {.agents = features->agents(),
         .adapter = std::make_shared<AgentPreferencesAdapter>(features->preferences()),
         .log = services.log},
        parent);
  };
  return pane;
}

// Builds the history surface from the resolver and a new adapter, independent of any account.
// chatPane calls this once and copies the result into the pages it makes.
TicketHistorySurface FeatureComposition::ticketHistory(const ViewServices& services) {
  return TicketIterationView::historySurface(
      services.resolver, std::make_shared<TicketHistoryAdapter>(),
      QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/UsageTicketFooter.qml")));
}

}  // namespace trevix
