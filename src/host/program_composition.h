#pragma once

// The program's one composition. Over the outside peers it is given (the native side's channels,
// the keyring, the agent tools, the desktop's link opener and photo dialog, the application's
// states; the backend comes with the shell engine) it builds every account's features and host
// side, the window's scope, and the panes its launch surface shows. The program's main and its
// end-to-end tests compose through it alike: a test replaces peers, never a service of ours.
//
// Lifetime: one per engine, made before the window's scope; what it hands out holds copies of the
// peers. The clock, the log and the engine's memory images must outlive the graphs and views made
// from it. Runs on the engine's event loop.

#include "feature_composition.h"

#include "app/app_delegate.h"
#include "updates/update_engine.h"

#include "base/async/stream.h"
#include "media/system_media_photo_picker.h"

#include <QtCore/qnamespace.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AppInfo;
class UsageHistoryService;
class AppearanceProviderImpl;
class ChannelHub;
class Clock;
class DebugLog;
class DesktopNotificationService;
class GatewayBackendApp;
class HostSecretStore;
class InspectionExtensions;
class LaunchView;
class PreferencesStore;
class PreviewBrowserOrigin;
class PreviewEngineFrames;
class PreviewService;
class PreviewWindowFactory;
class QuilmServices;
class ResidentPreviewEngine;
class RivuGateway;
class RivuHostInstallIdentityStore;
class RivuLivePreviewGateway;
class RuntimeAdapter;
class ShellEngine;
class WindowScope;

// What lies outside the program's own services. Empty peers are the desktop's own, or absent
// where the program runs without them (no keyring: this process hosts nothing).
struct ProgramPeers {
  Clock* clock = nullptr;
  // The engine's debug log.
  std::shared_ptr<DebugLog> log;
  // Where the native side answers: the host's quit hook, the keyring channel, the update service.
  std::shared_ptr<ChannelHub> channels;
  // The keyring and the install identity kept in it; none hosts nothing.
  std::shared_ptr<HostSecretStore> hostSecrets{};
  std::shared_ptr<RivuHostInstallIdentityStore> installIdentities{};
  // The lock file that serialises the host proof's resolutions across this user's processes;
  // none serialises those of this process only.
  std::filesystem::path hostKeychainLock{};
  // The agent command-line tools; the installed programs when left empty.
  CodexAppServerClientSettings codex{};
  ClaudeRivuClientSettings claude{};
  // Records each host coordinator made, so that the program can await their disposal.
  std::shared_ptr<HostCoordinators> coordinators{};
  // The application's state changes (foreground, background).
  std::optional<Stream<Qt::ApplicationState>> applicationStates{};
  // The user's preferences, which the screens keep small choices in (the preview's dismiss hint).
  std::shared_ptr<PreferencesStore> preferences{};
  // The engine's developer extensions.
  std::shared_ptr<InspectionExtensions> extensions{};
  // The desktop's notifications; the platform's unless given.
  std::shared_ptr<DesktopNotificationService> desktop{};
  // The desktop's URL opener; QDesktopServices unless given.
  LinkOpener openUrl{};
  // The desktop's image dialog; the chat page's own file dialog unless given.
  SystemMediaPhotoPicker::Dialog photoDialog{};
  // The registry of the previews' stable browser origins; the application's support folder's
  // unless given.
  std::filesystem::path browserOriginFolder{};
  // What the build says of itself (version, update channel and feed policy); the build's own
  // unless given, and the update engine the update service starts.
  std::shared_ptr<AppInfo> appInfo{};
  UpdateEngineFactory updateEngine{};
  // A new client of the main engine's backend for each resident preview's engine; none starts
  // them without one (their runtimes then report that they have no backend).
  std::function<std::shared_ptr<GatewayBackendApp>()> previewBackend{};
  // The desktop's preview windows and web pages (the browser engine); without them the web
  // preview and startup window channels stay unserved.
  std::shared_ptr<PreviewWindowFactory> previewWindows{};
  // Ends the program through its quit handshake and starts an installed release's program
  // after it.
  std::function<void(std::filesystem::path program)> relaunch{};
};

class ProgramComposition {
 public:
  explicit ProgramComposition(ProgramPeers peers);

  const ProgramPeers& peers() const { return m_peers; }

  // The features of each account's graph.
  AccountFeatureComposer accountFeatures() const;
  // The host side of each account's graph, where this process may run local work.
  AccountHostComposer accountHost() const;
  // The program's five native services, bound on the main engine by the delegate: the resident
  // previews' windows and engines, the keyring's over the peers' secret store, and the web
  // preview and startup windows over the peers' browser engine.
  AppDelegate::Services nativeServices() const;
  // The window's scope over the engine, once its start-up is done.
  std::unique_ptr<WindowScope> windowScope(std::shared_ptr<ShellEngine> engine) const;

  // What the panes of one engine are made with.
  FeatureComposition::ViewServices viewServices(QuilmServices& quilm) const;
  // The window's launch view: its appearance (the platform's until the user toggles it, which
  // is returned) and the panes the features bring.
  std::shared_ptr<AppearanceProviderImpl> composeLaunchView(LaunchView& launch,
                                                            QuilmServices& quilm) const;
  // The features of a resident preview's own bindings, over the preview's gateway.
  std::function<void(const std::shared_ptr<RivuGateway>& gateway, AppFeatureFactories& factories)>
  previewFeatures() const;
  // The panes a preview engine's app preview shows over its own feature bindings.
  WorkPane workPane(QuilmServices& quilm) const;
  ChatPane chatPane(QuilmServices& quilm) const;
  // The main engine's resident preview service over the native side's channels, its hook
  // registered with the engine's extensions; `frames` are the main window's.
  std::shared_ptr<PreviewService> residentPreviews(
      std::shared_ptr<PreviewEngineFrames> frames) const;
  // One resident preview's engine in this process, with its own client of the backend from
  // `backendApp` and its own preferences. It must not outlive this composition.
  std::shared_ptr<ResidentPreviewEngine> previewEngine(
      std::shared_ptr<GatewayBackendApp> backendApp, std::shared_ptr<PreferencesStore> preferences,
      std::optional<std::string> isolateId = std::nullopt) const;
  // A web runtime adapter of this engine for "web" or "flutterWeb": the native web preview
  // window service over the channels, this engine's stable browser origins, and the account's
  // live preview gateway for the surfaces that ask for browser verification.
  std::shared_ptr<RuntimeAdapter> webRuntimeAdapter(
      std::string adapterKey, std::shared_ptr<RivuLivePreviewGateway> livePreviews) const;
  // The same, as the account's host side makes them for its preview host.
  std::function<std::shared_ptr<RuntimeAdapter>(std::string adapterKey,
                                                std::shared_ptr<RivuLivePreviewGateway>)>
  webRuntimes() const;

 private:
  // The program's own update engine over the build's feed, key and install root.
  UpdateEngineFactory signedFeedEngine(std::shared_ptr<AppInfo> info) const;

  ProgramPeers m_peers;
  // Shared by every gateway of the engine: allocations of one registry run one at a time.
  std::shared_ptr<PreviewBrowserOrigin> m_browserOrigins;
  // The engine's "ext.rivu.usageHistory" hook, registered with its extensions.
  std::shared_ptr<UsageHistoryService> m_usageHistory;
};

}  // namespace trevix
