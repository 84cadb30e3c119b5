// The right panel's Preview tab of each account graph: the panel preview over the account's
// Preview launching (the embedded address of the selected project's hosted preview, its opening
// phases and the report of a failed opening) and the chat, which carries the setup request to the
// project's Main Chat.

#include "feature_composition.h"

#include "base/async/launch.h"
#include "base/channels/channel_hub.h"
#include "base/channels/platform_views.h"
#include "base/error.h"
#include "chat/conversation/chat_provider_impl.h"
#include "preview/launch/preview_launch_service_impl.h"
#include "preview/screens/preview_browser_controller.h"
#include "preview/views/right_panel_preview.h"
#include "gateway/foundation/rivu_foundation_project.h"
#include "projects/appearance/project_visuals.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/features/project_catalog_provider.h"
#include "shell/features/project_setup_provider.h"

#include <QtCore/QPointer>
#include <QtCore/QUrl>

namespace trevix {

namespace {

// Selects the project's own conversation, its Main Chat, and sends the text there, where the
// user then sees the request and the agent's answer.
QCoro::Task<void> sendToMainChat(std::weak_ptr<ChatProviderImpl> weak, std::string projectId,
                                 std::string text) {
  // Declared outside the locked scopes: the provider is held only while a task is being started,
  // and the coroutine itself does not keep it alive while suspended.
  std::string conversationId;
  std::optional<QCoro::Task<void>> selecting;
  if (const auto chat = weak.lock()) {
    conversationId = chat->projectConversationId(projectId);
    selecting.emplace(chat->selectConversation(conversationId, false));
  }
  if (!selecting) throw Error("state_error", "Main Chat is not available.");
  // Selection has to finish before the send starts, so that the message goes out with the
  // project's conversation already selected.
  co_await std::move(*selecting);
  std::optional<QCoro::Task<RivuMessageDeliveryState>> sending;
  // The provider may have gone away during the selection, so it is locked again. If it has, the
  // conversation may be selected but the text is not sent, and the caller gets the state error.
  if (const auto chat = weak.lock()) sending.emplace(chat->sendMessage(std::move(text)));
  if (!sending) throw Error("state_error", "Main Chat is not available.");
  co_await std::move(*sending);
}

// The selected project's record and repository as project setup holds them, for the launch
// service; a state error (a host that is unavailable) when setup is on another project.
struct PanelProject {
  RivuFoundationProject project;
  RivuRepository repository;
};

// Setup is read in one go before the first suspension, so the repository and the project id check
// belong to the same moment. The launch service is taken as a shared pointer and stays alive in
// the coroutine's frame until the task ends.
QCoro::Task<PanelProject> panelProject(std::shared_ptr<PreviewLaunchServiceImpl> launch,
                                       std::weak_ptr<ProjectSetupProvider> weakSetup,
                                       std::string projectId) {
  std::optional<RivuRepository> repository;
  std::optional<RivuProject> selected;
  if (const auto setup = weakSetup.lock()) {
    repository = setup->repository();
    selected = setup->project();
  }
  // One error covers three cases: setup is gone, it holds no repository or project yet, or it has
  // moved on to another project. Without the id check, project A could be paired with the
  // repository of project B.
  if (!repository || !selected || selected->id != projectId) {
    throw Error("state_error", "The selected project has no local Preview.");
  }
  RivuFoundationProject project =
      co_await launch->foundationProject(repository->organizationId, projectId);
  // The repository is moved out only now, because the call above still reads its organizationId.
  co_return PanelProject{.project = std::move(project), .repository = std::move(*repository)};
}

// The panel record lives in this coroutine's frame, so it stays valid while the link is being
// made. A state error from panelProject passes through to whoever awaits the link.
QCoro::Task<std::string> embeddedLink(std::shared_ptr<PreviewLaunchServiceImpl> launch,
                                      std::weak_ptr<ProjectSetupProvider> setup,
                                      std::string projectId) {
  const PanelProject panel = co_await panelProject(launch, std::move(setup), std::move(projectId));
  co_return co_await launch->createEmbeddedProjectPreviewLink(panel.project, panel.repository);
}

// Follows the same path as embeddedLink but asks the service for the project preview link, the one
// stopPhoneLink ends.
QCoro::Task<std::string> phoneLink(std::shared_ptr<PreviewLaunchServiceImpl> launch,
                                   std::weak_ptr<ProjectSetupProvider> setup,
                                   std::string projectId) {
  const PanelProject panel = co_await panelProject(launch, std::move(setup), std::move(projectId));
  co_return co_await launch->createProjectPreviewLink(panel.project, panel.repository);
}

// Stopping needs just the project record, yet it goes through panelProject and therefore has the
// same condition: setup must be on this project and hold its repository.
QCoro::Task<void> stopPhoneLink(std::shared_ptr<PreviewLaunchServiceImpl> launch,
                                std::weak_ptr<ProjectSetupProvider> setup, std::string projectId) {
  const PanelProject panel = co_await panelProject(launch, std::move(setup), std::move(projectId));
  co_await launch->stopProjectPreviewLink(panel.project);
}

// The catalog's record of a project, when it holds one.
std::optional<RivuProject> catalogProject(const std::weak_ptr<ProjectCatalogProvider>& weak,
                                          const std::string& projectId) {
  // The locked pointer holds the catalog for the whole search, and the match is returned as a copy
  // that stays usable afterwards. A closed catalog and an unknown id both give nullopt.
  const auto catalog = weak.lock();
  if (!catalog) return std::nullopt;
  for (const RivuProject& project : catalog->projects()) {
    if (project.id == projectId) return project;
  }
  return std::nullopt;
}

// The failure is taken by value because it has to survive the wait for the project record before
// it is reported.
QCoro::Task<void> reportPanelFailure(std::shared_ptr<PreviewLaunchServiceImpl> launch,
                                     std::weak_ptr<ProjectSetupProvider> setup,
                                     std::string projectId, PreviewLaunchFailure failure) {
  const PanelProject panel = co_await panelProject(launch, std::move(setup), std::move(projectId));
  co_await launch->reportProjectPreviewLaunchFailure(std::move(failure), panel.project);
}

// The program's view factory makes the views; without it (a window composed without the browser
// engine) the pages keep their embedded web view.
QCoro::Task<bool> nativeBrowserAvailable(std::weak_ptr<ChannelHub> weak) {
  {
    // The inner block releases the hub before the await below, so waiting for the browser's answer
    // does not keep the hub alive. The cheap factory check comes first and spares the query when
    // no native view could be made.
    const std::shared_ptr<ChannelHub> hub = weak.lock();
    if (!hub || !hub->platformViews().hasFactory(PreviewBrowserController::kPluginChannel)) {
      co_return false;
    }
  }
  co_return co_await PreviewBrowserController::isAvailable(std::move(weak));
}

}  // namespace

// Returns the QML page together with a factory for its scope object. The services are copied into
// the factory, which can therefore run after this call has returned, and each run builds a
// separate RightPanelPreview with its own callbacks.
PreviewPane FeatureComposition::previewPane(ViewServices services) {
  PreviewPane pane;
  pane.view = QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreview/RightPanelPreview.qml"));
  pane.makeScope = [services](const PaneInputs& inputs, QObject* parent) -> QObject* {
    // No scope is made without a clock; the other services are passed on as they are, and the
    // optional callbacks below are set only when their source exists.
    if (!services.clock) return nullptr;
    RightPanelPreview::Sources sources{.clock = services.clock,
                                       .resolver = services.resolver,
                                       .log = services.log,
                                       .applicationStates = services.applicationStates,
                                       .channels = services.channels,
                                       .preferences = services.preferences};
    const std::weak_ptr<ProjectCatalogProvider> projects = inputs.features->projects();
    sources.projectAccent = [projects](std::string projectId) -> std::optional<QColor> {
      const std::optional<RivuProject> project = catalogProject(projects, projectId);
      // No record means no accent, which leaves the choice of a fallback colour to the preview.
      if (!project) return std::nullopt;
      return QColor::fromRgba(ProjectVisuals::color(project->colorKey));
    };
    sources.autoUpdatesPreviews = [projects](std::string projectId) {
      const std::optional<RivuProject> project = catalogProject(projects, projectId);
      // A project the catalog does not hold counts as not updating automatically.
      return project && project->autoUpdatePreviews;
    };
    if (services.channels) {
      sources.nativeBrowserAvailable = [hub = std::weak_ptr<ChannelHub>(services.channels)] {
        return nativeBrowserAvailable(hub);
      };
    }
    // The link, phase and failure calls need the concrete service. With another implementation or
    // none, all five callbacks stay unset.
    if (const auto launch =
            std::dynamic_pointer_cast<PreviewLaunchServiceImpl>(inputs.previewLaunch)) {
      // The callbacks hold the service weakly, so an open panel does not keep a closed account's
      // service alive; only a running task does.
      const std::weak_ptr<PreviewLaunchServiceImpl> weak = launch;
      const std::weak_ptr<ProjectSetupProvider> setup = inputs.projectSetup;
      sources.phases = [weak](std::string projectId) -> std::optional<Stream<std::string>> {
        if (const auto made = weak.lock()) return made->observeOpening(projectId);
        return std::nullopt;
      };
      // Each a task its caller awaits: it keeps the account's launch service until it ends.
      sources.prepareLink = [weak, setup](std::string projectId) -> QCoro::Task<std::string> {
        // This lambda is a plain function, not a coroutine: it throws at the call itself, before
        // there is a task to await. It also hands copies of its captures to embeddedLink, so the
        // task does not depend on the closure staying alive.
        const auto made = weak.lock();
        if (!made) throw Error("state_error", "The account's Preview is closed.");
        return embeddedLink(made, setup, std::move(projectId));
      };
      sources.createLink = [weak, setup](std::string projectId) -> QCoro::Task<std::string> {
        const auto made = weak.lock();
        if (!made) throw Error("state_error", "The account's Preview is closed.");
        return phoneLink(made, setup, std::move(projectId));
      };
      sources.stopLink = [weak, setup](std::string projectId) -> QCoro::Task<void> {
        const auto made = weak.lock();
        // With the service gone there is no link left to stop through it, so this ends quietly
        // where creating a link throws. Reporting a failure below does the same.
        if (!made) return endedTask();
        return stopPhoneLink(made, setup, std::move(projectId));
      };
      sources.reportFailure = [weak, setup](std::string projectId,
                                            PreviewLaunchFailure failure) -> QCoro::Task<void> {
        const auto made = weak.lock();
        if (!made) return endedTask();
        return reportPanelFailure(made, setup, std::move(projectId), std::move(failure));
      };
    }
    // The chat is held weakly too, and without the concrete provider the preview gets no way to
    // send to Main Chat.
    if (const auto chat = std::dynamic_pointer_cast<ChatProviderImpl>(inputs.features->chat())) {
      const std::weak_ptr<ChatProviderImpl> weak = chat;
      sources.sendMainChatMessage = [weak](std::string projectId, std::string text) {
        return sendToMainChat(weak, std::move(projectId), std::move(text));
      };
    }
    // The sources are moved in here, so every callback has to be set before this line.
    auto* made = new RightPanelPreview(std::move(sources), parent);
    // A change of the project's colour or preview setting reaches the preview's loading views.
    const std::shared_ptr<Listenable> changes = inputs.features->changeSource();
    if (changes) {
      // The change source can notify after the preview is destroyed; the QPointer makes such a
      // call do nothing.
      const QPointer<RightPanelPreview> shown(made);
      const Listenable::ListenerId listener = changes->addListener([shown] {
        if (shown) shown->projectChanged();
      });
      const std::weak_ptr<Listenable> weakChanges = changes;
      // Ties the registration to the preview's lifetime, so rebuilt scopes do not pile up
      // listeners. The source is captured weakly because it may be gone before the preview is.
      QObject::connect(made, &QObject::destroyed, [weakChanges, listener] {
        if (const auto source = weakChanges.lock()) source->removeListener(listener);
      });
    }
    if (services.previewHints) {
      const QPointer<RightPanelPreview> shown(made);
      // The hints object is shared through the services, so the scope built last takes over this
      // slot. After that preview is destroyed, a call ends at once without showing anything.
      services.previewHints->show = [shown]() -> QCoro::Task<void> {
        if (!shown) return endedTask();
        return shown->showDismissHint();
      };
    }
    return made;
  };
  return pane;
}

}  // namespace trevix
