/*
 * Turns one set of outside peers into the factories, services and panes that the program runs on.
 * The constructor settles the defaults and builds the services shared across the engine, and the
 * const methods afterwards only read that state. Several of them return closures that carry their
 * own copies of the pointers they need, so the account graph can call them later. The account
 * features and host side come together in the window's scope, while the native services reach back
 * into this object whenever a resident preview needs an engine.
 */
#include "program_composition.h"

#include "resident_preview_engine.h"

#include "app/host_keychain_service.h"
#include "app/native_services.h"
#include "resident/composed_preview_engines.h"
#include "resident/trevix_rivu_preview_window_service.h"
#include "updates/app_info.h"
#include "updates/signed_feed_update_engine.h"
#include "updates/trevix_rivu_update_service.h"
#include "web/preview_startup_windows.h"
#include "web/web_preview_windows.h"

#include "base/crypto.h"
#include "base/error.h"
#include "preferences/usage/usage_history_service.h"
#include "preview/gateway/preview_browser_origin.h"
#include "preview/resident/preview_service.h"
#include "preview/web/io_web_runtime_adapter.h"
#include "preview/windows/web_preview_window_bridge.h"
#include "quilm/engine/quilm_services.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/launch/window_scope.h"
#include "shell/navigation/appearance_provider.h"
#include "shell/views/launch_view.h"

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include <cstdlib>
#include <utility>

namespace trevix {

namespace {

// The desktop's URL opener. Callers hand it only addresses they accept (the chat's web and mail
// links, the board's https pull requests).
QCoro::Task<void> openOnDesktop(std::string address) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
  co_return;
}

}  // namespace

// The closure captures the info, clock and relaunch by value and not `this`, so it stays callable
// apart from the composition. The build's values are read when the factory runs, once per engine
// made.
UpdateEngineFactory ProgramComposition::signedFeedEngine(std::shared_ptr<AppInfo> info) const {
  return [info, clock = m_peers.clock, relaunch = m_peers.relaunch](
             std::shared_ptr<TrevixRivuUpdateUserDriver> driver,
             AllowedChannels allowed) -> std::unique_ptr<UpdateEngine> {
    const Value values = info->info();
    SignedFeedUpdateEngine::Settings settings{.clock = clock, .relaunch = relaunch};
    // An absent key falls back to an empty string here, and the public key does the same below.
    settings.feedUrl = values.value(app_info_key::kFeedUrl, std::string());
    try {
      settings.publicKey = base64Decode(values.value(app_info_key::kPublicEdKey, std::string()));
    } catch (const Error&) {
      // The feed policy refuses such a build before the engine is made.
    }
    const std::string build = values.value(app_info_key::kVersion, std::string("0"));
    // Reads the leading decimal digits and stops at the first other character: "412" gives 412,
    // "1.4.2" gives 1, and text that starts with no number gives 0.
    settings.currentBuild = std::strtoll(build.c_str(), nullptr, 10);
    settings.installRoot = info->installRoot();
    return std::make_unique<SignedFeedUpdateEngine>(std::move(settings), std::move(driver),
                                                    std::move(allowed));
  };
}

// Defaults are written back into `m_peers`, so the other methods and the callers of `peers()` see
// the filled-in values and need no fallback of their own.
ProgramComposition::ProgramComposition(ProgramPeers peers) : m_peers(std::move(peers)) {
  if (!m_peers.openUrl) m_peers.openUrl = openOnDesktop;
  // Both peers are needed. With either one missing `m_usageHistory` stays null, and `viewServices`
  // passes that null on to the panes.
  if (m_peers.extensions && m_peers.clock) {
    m_usageHistory = std::make_shared<UsageHistoryService>(*m_peers.clock);
    m_usageHistory->registerWith(*m_peers.extensions);
  }
  // One object is made here and not one per account, so that every host side composed later
  // records into the same place and `peers()` can reach it.
  if (!m_peers.coordinators) m_peers.coordinators = std::make_shared<HostCoordinators>();
  std::filesystem::path origins = m_peers.browserOriginFolder;
  // A folder given by the peers wins, and the default is looked up only without one. A failed
  // lookup leaves the path empty, which the next step takes as having no registry.
  if (origins.empty()) {
    try {
      origins = PreviewBrowserOrigin::defaultRegistryFolder();
    } catch (const Error&) {
      // Without a support folder, a preview that needs a stable origin fails when it starts.
    }
  }
  // Without a folder or a clock the pointer stays null, and the web runtimes are then made with no
  // origin registry.
  if (!origins.empty() && m_peers.clock) {
    m_browserOrigins =
        std::make_shared<PreviewBrowserOrigin>(*m_peers.clock, origins, m_peers.log.get());
  }
}

// A plain function with nothing bound to it: the gateway, log and clock come with each call's own
// argument, as `previewFeatures` shows.
AccountFeatureComposer ProgramComposition::accountFeatures() const {
  return FeatureComposition::composeAccount;
}

// The web runtime factory is made once here and copied into the host's settings, while the
// adapters themselves are made only when the host calls it. Coordinators and browser origins are
// the constructor's shared objects, so separate accounts work on the same ones.
AccountHostComposer ProgramComposition::accountHost() const {
  return FeatureComposition::composeHost({.channels = m_peers.channels,
                                          .hostSecrets = m_peers.hostSecrets,
                                          .codex = m_peers.codex,
                                          .claude = m_peers.claude,
                                          .coordinators = m_peers.coordinators,
                                          .webRuntimes = webRuntimes(),
                                          .browserOrigins = m_browserOrigins,
                                          .openUrl = m_peers.openUrl});
}

// Needs a clock: it is dereferenced below with no check, although the constructor accepts peers
// without one.
AppDelegate::Services ProgramComposition::nativeServices() const {
  // The same info goes to the signed feed engine and to the update service, so both judge the same
  // build.
  const std::shared_ptr<AppInfo> info = m_peers.appInfo ? m_peers.appInfo : buildAppInfo();
  UpdateEngineFactory engine = m_peers.updateEngine;
  if (!engine) engine = signedFeedEngine(info);
  // Begin with the absent services, so the delegate gets an object for both slots even when no
  // browser engine is given.
  std::shared_ptr<WebPreviewWindowService> webPreviews = absentWebPreviewWindows();
  std::shared_ptr<PreviewStartupWindowService> startupWindows = absentPreviewStartupWindows();
  if (m_peers.previewWindows) {
    // One startup object serves both channels: the web previews are created over it and the
    // delegate receives it as the startup service. Two separate ones would not know each other's
    // windows.
    const auto startup = PreviewStartupWindows::create(m_peers.previewWindows);
    webPreviews = WebPreviewWindows::create(*m_peers.clock, m_peers.previewWindows, startup);
    startupWindows = startup;
  }
  // The engines keep a reference to this composition and call `previewEngine` on it for each
  // preview, so the returned service must not make engines after the composition is gone.
  return {.previewWindowService = TrevixRivuPreviewWindowService::create(
              {.clock = m_peers.clock,
               .log = m_peers.log,
               .engines = std::make_shared<ComposedPreviewEngines>(*this, m_peers.previewBackend)}),
          .webPreviewWindowService = std::move(webPreviews),
          .previewStartupWindowService = std::move(startupWindows),
          .updateService = TrevixRivuUpdateService::create(info, *m_peers.clock, std::move(engine)),
          .hostKeychainService =
              std::make_shared<HostKeychainService>(m_peers.hostSecrets, m_peers.hostKeychainLock)};
}

// Features and host side are composed anew on each call; what two scopes would have in common is
// the peers and the constructor's shared services.
std::unique_ptr<WindowScope> ProgramComposition::windowScope(
    std::shared_ptr<ShellEngine> engine) const {
  return WindowScope::create({.engine = std::move(engine),
                              .applicationStates = m_peers.applicationStates,
                              .extensions = m_peers.extensions,
                              .installIdentities = m_peers.installIdentities,
                              .desktop = m_peers.desktop,
                              .features = accountFeatures(),
                              .host = accountHost(),
                              .channels = m_peers.channels});
}

// The resolver and the memory images belong to the given engine, so the result must not be used
// for views of another one. `previewHints` is left unset here, and `composeLaunchView` adds it for
// the main window.
FeatureComposition::ViewServices ProgramComposition::viewServices(QuilmServices& quilm) const {
  return {.resolver = quilm.resolver(),
          .memoryImages = quilm.memoryImages(),
          .clock = m_peers.clock,
          .log = m_peers.log.get(),
          .openUrl = m_peers.openUrl,
          .photoDialog = m_peers.photoDialog,
          .usageHistory = m_usageHistory,
          .applicationStates = m_peers.applicationStates,
          .preferences = m_peers.preferences,
          .channels = m_peers.channels};
}

std::shared_ptr<AppearanceProviderImpl> ProgramComposition::composeLaunchView(
    LaunchView& launch, QuilmServices& quilm) const {
  const auto appearance =
      std::make_shared<AppearanceProviderImpl>(quilm.platformDark(), std::nullopt);
  launch.setAppearance(appearance);
  FeatureComposition::ViewServices views = viewServices(quilm);
  // Set before the first pane is made, because the panes receive it through `views`. The
  // inspection sources get the same place at the end; with a second one they would look at hints
  // that no pane shares.
  views.previewHints = std::make_shared<PreviewHintPlace>();
  launch.setWorkPane(FeatureComposition::workPane(views));
  launch.setPresetSheetView(
      QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreferences/ComposerPresetSettingsSheet.qml")));
  launch.setChatPane(FeatureComposition::chatPane(views));
  launch.setProjectsPane(FeatureComposition::projectsPane(views));
  launch.setUsagePane(FeatureComposition::usagePane(views));
  launch.setAgentSettingsPane(FeatureComposition::agentSettingsPane(views));
  launch.setInspectionSources(FeatureComposition::inspectionSources(views.previewHints));
  return appearance;
}

std::function<void(const std::shared_ptr<RivuGateway>&, AppFeatureFactories&)>
ProgramComposition::previewFeatures() const {
  // Only the feature half of an account is composed for a preview, with no host side. Log and
  // clock are captured by value, so the function does not depend on this object.
  return [log = m_peers.log, clock = m_peers.clock](const std::shared_ptr<RivuGateway>& gateway,
                                                    AppFeatureFactories& factories) {
    FeatureComposition::composeAccount({.gateway = gateway, .log = log, .clock = clock}, factories);
  };
}

// Builds its view services afresh and without a hint place, unlike the launch view's pane.
WorkPane ProgramComposition::workPane(QuilmServices& quilm) const {
  return FeatureComposition::workPane(viewServices(quilm));
}

ChatPane ProgramComposition::chatPane(QuilmServices& quilm) const {
  return FeatureComposition::chatPane(viewServices(quilm));
}

std::shared_ptr<PreviewService> ProgramComposition::residentPreviews(
    std::shared_ptr<PreviewEngineFrames> frames) const {
  const auto previews = PreviewService::create({.hub = m_peers.channels,
                                                .clock = m_peers.clock,
                                                .log = m_peers.log,
                                                .frames = std::move(frames)});
  // Exactly one of the two routes is taken: the hook registered with the extensions where the
  // engine has them, the bridge otherwise.
  if (m_peers.extensions) {
    previews->registerServiceExtension(*m_peers.extensions);
  } else {
    previews->attachBridge();
  }
  return previews;
}

std::shared_ptr<ResidentPreviewEngine> ProgramComposition::previewEngine(
    std::shared_ptr<GatewayBackendApp> backendApp, std::shared_ptr<PreferencesStore> preferences,
    std::optional<std::string> isolateId) const {
  // The backend client may be null, as when `ComposedPreviewEngines` has no factory for one, and
  // is handed on unchanged.
  return std::make_shared<ResidentPreviewEngine>(
      ResidentPreviewEngine::Services{.composition = this,
                                      .backendApp = std::move(backendApp),
                                      .preferences = std::move(preferences),
                                      .isolateId = std::move(isolateId)});
}

std::function<std::shared_ptr<RuntimeAdapter>(std::string, std::shared_ptr<RivuLivePreviewGateway>)>
ProgramComposition::webRuntimes() const {
  return [clock = m_peers.clock, log = m_peers.log, channels = m_peers.channels,
          origins = m_browserOrigins](std::string adapterKey,
                                      std::shared_ptr<RivuLivePreviewGateway> livePreviews) {
    // Each adapter gets a window bridge of its own, but all share one origin registry, which may
    // be null. The hub is dereferenced here and not when the factory is made, so channels must be
    // present by the time a runtime is asked for.
    return createTrevixRivuWebRuntimeAdapter(
        std::move(adapterKey),
        WebRuntimeServices{.clock = clock,
                           .log = log,
                           .windows = std::make_shared<WebPreviewWindowBridge>(*channels),
                           .browserOrigins = origins,
                           .livePreviews = std::move(livePreviews)});
  };
}

std::shared_ptr<RuntimeAdapter> ProgramComposition::webRuntimeAdapter(
    std::string adapterKey, std::shared_ptr<RivuLivePreviewGateway> livePreviews) const {
  // Goes through the same factory that the account host uses, so an adapter made directly has the
  // same services as one made by the host.
  return webRuntimes()(std::move(adapterKey), std::move(livePreviews));
}

}  // namespace trevix
