#pragma once

// The features this program carries, joined to the shell, which includes none of them: the ticket
// board's, the chat's and the projects' providers in each account's graph, the host side of each
// account where this process may run local work, the board as the Work tab's view, the chat page
// as the workspace's body, the project list in the left pane and the board's history view of a
// ticket's work iterations for the chat's timeline.
//
// Lifetime: what it returns holds the services it was given; the clock, the log and the engine's
// memory images must outlive the account graphs and views made from it. Runs on the engine's
// event loop.

#include "agents/runtimes/claude/claude_rivu_client.h"
#include "agents/runtimes/codex/codex_app_server_client.h"
#include "base/async/stream.h"
#include "base/time.h"
#include "media/system_media_photo_picker.h"
#include "shell/inspection/account_inspection.h"
#include "shell/launch/account_graph.h"
#include "shell/views/sketch_workspace_surface.h"
#include "shell/views/ticket_history_surface.h"
#include "shell/views/work_pane.h"
#include "tickets/presentation/ticket_board_provider_impl.h"
#include "tickets/views/ticket_settings_opener.h"

#include <QtCore/qnamespace.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class PreviewBrowserOrigin;

class UsageHistoryService;

class AgentHostCoordinator;
class AppFeatureBindings;
class ChatPageView;
class ChannelHub;
class Clock;
class DebugLog;
class HostSecretStore;
class MemoryImageCache;
class PreferencesStore;
class RivuLivePreviewGateway;
class RuntimeAdapter;
class StringResolver;
class TicketSelectionController;

// The desktop's opener of web and mail addresses.
using LinkOpener = std::function<QCoro::Task<void>(std::string address)>;

// The host coordinators the program's accounts made, so that the program can let their disposal
// (which still talks to the backend) end before the backend goes.
class HostCoordinators {
 public:
  void add(const std::shared_ptr<AgentHostCoordinator>& coordinator);
  // Whether every coordinator made so far is gone.
  bool allGone() const;
  // Turns the event loop until allGone() or `limit` has passed; whether all are gone.
  bool awaitDisposal(Duration limit) const;

 private:
  std::vector<std::weak_ptr<AgentHostCoordinator>> m_made;
};

// Where the preview's inspection command shows the dismiss hint: over the account's newest
// Preview tab, which sets it.
struct PreviewHintPlace {
  std::function<QCoro::Task<void>()> show;
};

struct FeatureComposition {
  // Fills an account graph's ticket factories: the board over the workspace gateway and the
  // client cache, and the ticket selection over it.
  static void composeAccount(const AccountGraphServices& services, AppFeatureFactories& factories);
  // The chat's providers: the composer drafts and the chat over the workspace gateway. They write
  // their background failures to the debug log, so without one the chat stays a least form.
  static void composeChat(const AccountGraphServices& services, AppFeatureFactories& factories);
  // The project catalog over the workspace and foundation gateways, the client cache and the warm
  // conversation caches, with this machine's command runner and the host's folder operations for
  // its code folders.
  static void composeProjects(const AccountGraphServices& services, AppFeatureFactories& factories);
  // The sketch catalog over the workspace gateway, the client cache and the device's editor state
  // in the preferences, and the Sketches area's workspace over it and the chat.
  static void composeSketches(const AccountGraphServices& services, AppFeatureFactories& factories);

  struct HostServices {
    // Where the program's quit hook asks the coordinator to prepare for termination.
    std::shared_ptr<ChannelHub> channels;
    // The keyring that seals the host's cached validation checks; none keeps the key in memory.
    std::shared_ptr<HostSecretStore> hostSecrets{};
    // The agent clients' settings; the installed programs when left empty.
    CodexAppServerClientSettings codex{};
    ClaudeRivuClientSettings claude{};
    // Records each coordinator made.
    std::shared_ptr<HostCoordinators> coordinators{};
    // The web runtime adapter of a browser surface key; without it the host runs no primary
    // previews.
    std::function<std::shared_ptr<RuntimeAdapter>(
        std::string adapterKey, std::shared_ptr<RivuLivePreviewGateway> livePreviews)>
        webRuntimes{};
    // The stable loopback origins of the in-app browser's profiles, and the desktop's link
    // opener: what another machine's live preview is shown with.
    std::shared_ptr<PreviewBrowserOrigin> browserOrigins{};
    LinkOpener openUrl{};
  };
  // Fills an account graph's host side when the platform lets this process run local work and
  // the account has an install identity store: the agent host coordinator over the account's
  // backend and gateways (hosting off until the hosts provider turns it on), and the agent
  // session over it.
  static AccountHostComposer composeHost(HostServices host);

  struct ViewServices {
    std::shared_ptr<const StringResolver> resolver;
    // The engine's memory images, where request evidence thumbnails are registered.
    std::weak_ptr<MemoryImageCache> memoryImages;
    Clock* clock = nullptr;
    DebugLog* log = nullptr;
    // Where the chat's links and the board's pull requests open.
    LinkOpener openUrl{};
    // The desktop's image dialog for the composer's photos; the chat page's own when empty.
    SystemMediaPhotoPicker::Dialog photoDialog{};
    // The engine's usage history hook, which follows the newest ticket board; none without
    // inspection.
    std::shared_ptr<UsageHistoryService> usageHistory{};
    // The application's state changes, which suspend and resume preview pages.
    std::optional<Stream<Qt::ApplicationState>> applicationStates{};
    // The user's preferences (the preview's dismiss hint); none saves nothing there.
    std::shared_ptr<PreferencesStore> preferences{};
    // Shared with the inspection sources, which show the dismiss hint there.
    std::shared_ptr<PreviewHintPlace> previewHints{};
    // The engine's channels: the preview pages embed the program's native browser view there.
    std::shared_ptr<ChannelHub> channels{};
  };
  // The Work tab's ticket board (a TicketsScope in TicketsScopeView) of each graph that carries
  // the tickets feature, with the Preview tab beside it; its request evidence shows only with the
  // account's image caches.
  static WorkPane workPane(ViewServices services);
  // The right panel's Preview tab (a RightPanelPreview in RightPanelPreview.qml) of each account
  // graph, over the account's Preview launching and its chat.
  static PreviewPane previewPane(ViewServices services);
  // The chat pane (a ChatPageView in ChatPageContainer) of each graph that carries the chat
  // feature; its header's theme toggle is the showing view's.
  static ChatPane chatPane(ViewServices services);
  // The left pane's project list (a ProjectsScope in ProjectsScopeView) of each graph that
  // carries the projects feature, and the workspace's data notice.
  static ProjectsPane projectsPane(ViewServices services);
  // The chat's commands of each account's inspection hook, over its chat provider, workspace
  // gateway and ticket labels; none without the chat feature.
  static AccountInspectionSources inspectionSources(
      std::shared_ptr<PreviewHintPlace> previewHints = {});
  // The left pane's usage section (a UsageScope in UsageSection) of each graph, over its agent
  // availability provider and its usage meter; the weekly usage dialog opens from it.
  static UsagePane usagePane(ViewServices services);
  // The global settings sheet's agent section (an AgentPreferencesView in
  // AgentPreferencesSection) of each opening, over the graph's availability provider and an
  // adapter of its preferences.
  static AgentSettingsPane agentSettingsPane(ViewServices services);
  // The Sketches area of a chat page of a graph that carries the sketches feature; none otherwise.
  static SketchWorkspaceSurfaceFactory sketchSurface(
      const ViewServices& services, const std::shared_ptr<AppFeatureBindings>& features);
  // The iteration rows of a ticket's conversation, drawn by the board's iteration card.
  static TicketHistorySurface ticketHistory(const ViewServices& services);
  // The selected project's folder, linked where this device can link one: the board's check
  // before it sends work, or with `chooseFolder` the chat's before it retries a message that
  // failed for want of a folder. None without the projects pane.
  static TicketBoardProviderImpl::SourceWorkGate sourceWorkGate(const PaneInputs& inputs,
                                                                bool chooseFolder = false);
  // The account's request evidence images, made for a view; none without the account's image
  // caches.
  static std::function<QObject*(QObject*)> evidenceImages(const PaneInputs& inputs,
                                                          const ViewServices& services);
  // What a ticket's settings sheet is opened with, from the board and from the chat.
  static TicketSettingsOpener::Services ticketSettings(
      const AppFeatureBindings& features, std::shared_ptr<const StringResolver> resolver);
  // The shell's handle on a graph's ticket selection; its active-ticket picker opens over the
  // page `page` gives (none picks nothing). None without the tickets feature.
  static std::shared_ptr<TicketSelectionController> selectionController(
      const AppFeatureBindings& features, std::shared_ptr<const StringResolver> resolver,
      std::function<ChatPageView*()> page);
};

}  // namespace trevix
