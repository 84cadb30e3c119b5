// trevix-rivu: the native host program. It starts the toolkit, shows the main window on its own
// engine, and runs the engine's start-up there: the backend (embedded in the user's data folder,
// or a team's server) through the gateway's start-up, then the launch account. Once started, the
// window's scope (gateways, sign-in session, account scope) drives the launch surface. Started
// with --inspection, it serves the developer inspection hooks on an owner-only local socket.
// Started with `--entrypoint trevixRivuPreviewEntrypoint JSON`, it runs a resident preview's
// engine instead: that entry point alone, without the main engine's start-up sequence.

#include "command_line_help.h"
#include "termination_signals.h"

#include "app/app_delegate.h"
#include "app/main_window.h"
#include "program_composition.h"
#include "resident_preview_engine.h"
#include "window_inspection.h"

#include "startup_status.h"
#include "web/quick_preview_windows.h"

#include "backend/api/backend.h"
#include "backend/embedded/client/embedded_preferences_store.h"
#include "backend/embedded/network/remote_backend.h"
#include "backend/embedded/server/code_host/code_host_client.h"
#include "base/async/launch.h"
#include "base/async/post.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "browser/preview_browser_views.h"
#include "host/webengine/web_engine_setup.h"
#include "platform/host/host_keychain_channel.h"
#include "platform/host/process_activity.h"
#include "platform/host/rivu_host_install_identity_store.h"
#include "platform/paths/rivu_managed_paths.h"
#include "preview/resident/preview_service.h"
#include "preview/runtime/preview_instance_runtime_impl.h"
#include "preview/views/quick_window_frames.h"
#include "shell/auth/auth_session_provider_impl.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/inspection/inspection_socket.h"
#include "shell/preview_entry/preview_entrypoint.h"
#include "shell/startup/embedded_gateway_backend_app.h"
#include "shell/startup/shell_engine.h"
#include "shell/views/application_state_source.h"
#include "shell/views/launch_view.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickWindow>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef TREVIX_HAVE_QTKEYCHAIN
#include "platform/host/qt_keychain_host_secret_store.h"
#endif

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSignInPlugin)
Q_IMPORT_QML_PLUGIN(TrevixTicketsPlugin)
Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)
Q_IMPORT_QML_PLUGIN(TrevixProjectsPlugin)
Q_IMPORT_QML_PLUGIN(TrevixPreferencesPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSketchesPlugin)
Q_IMPORT_QML_PLUGIN(TrevixDeviceFramePlugin)
Q_IMPORT_QML_PLUGIN(TrevixPreviewPlugin)
Q_IMPORT_QML_PLUGIN(TrevixStartupViewPlugin)

namespace {

constexpr int kExitNoDisplay = 2;
constexpr int kExitCouldNotStart = 1;
// How long the program waits for its hosts to close after the window went.
constexpr trevix::Duration kHostDisposalLimit = std::chrono::seconds(30);

bool isSet(const char* name) {
  return !qEnvironmentVariableIsEmpty(name);
}

// Without a display the toolkit would abort; say what is missing instead.
bool hasDisplay() {
  return isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

void fail(const char* what, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trevix-rivu: could not %s: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "trevix-rivu: could not %s\n", what);
  }
}

constexpr const char* kEntrypointSwitch = "--entrypoint";
constexpr const char* kPreviewEntrypoint = "trevixRivuPreviewEntrypoint";
// What the native side calls a preview engine that did not start.
constexpr const char* kPreviewEngineStartFailed = "preview_engine_start_failed";

// The program's own switches: those before `--entrypoint`. What follows the entry point's name
// belongs to the entry point, whatever it looks like.
QStringList programSwitches(const QStringList& arguments) {
  const qsizetype entry = arguments.indexOf(QString::fromLatin1(kEntrypointSwitch));
  return entry < 0 ? arguments : arguments.mid(0, entry);
}

// The engine's developer extensions on a socket, when the program's switches ask for them.
std::unique_ptr<trevix::InspectionSocket> serveInspection(
    const QStringList& arguments, std::shared_ptr<trevix::InspectionExtensions> extensions) {
  if (!programSwitches(arguments).contains(
          QString::fromLatin1(trevix::InspectionSocket::kSwitch))) {
    return nullptr;
  }
  try {
    auto inspection = std::make_unique<trevix::InspectionSocket>(
        std::move(extensions), trevix::InspectionSocket::defaultFolder());
    std::fprintf(stderr, "trevix-rivu: inspection on %s (token in %s)\n",
                 inspection->socketPath().c_str(), inspection->tokenPath().c_str());
    return inspection;
  } catch (...) {
    fail("serve inspection", std::current_exception());
    return nullptr;
  }
}

// The backend the program runs on: the embedded one in the user's data folder, or a team's
// server when the environment names one.
trevix::BackendAppConfiguration programBackend(const std::filesystem::path& support,
                                               std::filesystem::path& dataFolder) {
  trevix::BackendAppConfiguration configuration;
  if (auto server = trevix::backendServerFromEnvironment()) {
    // A team's server: only the sign-in and the document cache are kept here.
    dataFolder = support / "remote-backend";
    configuration.server = std::move(server);
    configuration.remoteDataFolder = dataFolder;
  } else {
    dataFolder = support / "backend";
    configuration.embedded.dataFolder = dataFolder;
    configuration.embedded.codeHost = trevix::CodeHostSettings::fromEnvironment();
  }
  return configuration;
}

// A resident preview's engine on its own, in a window of its own: its engine, channel hub and
// inspection extensions, and one run of the preview entry point with `entryArguments`. Its
// backend is the program's own data, when the program has made it (a preview engine never makes
// it); no native window service answers it, so its ready report says so. Says "preview engine
// started" once the entry point has completed; a failed start ends the program with a failure.
int runPreviewEngine(const QStringList& arguments, trevix::Clock& clock) {
  const qsizetype entry = arguments.indexOf(QString::fromLatin1(kEntrypointSwitch));
  const QString name = arguments.value(entry + 1);
  std::vector<std::string> entryArguments;
  for (const QString& argument : arguments.mid(entry + 2)) {
    entryArguments.push_back(argument.toStdString());
  }

  // The preview's chat and Work tab write their failures where the program's own go.
  const trevix::ProgramComposition composition(
      {.clock = &clock,
       .log =
           std::make_shared<trevix::DebugLog>(clock, std::make_shared<trevix::StderrLogSink>())});
  std::shared_ptr<trevix::GatewayBackendApp> backendApp;
  std::shared_ptr<trevix::PreferencesStore> preferences;
  try {
    const std::filesystem::path support(
        trevix::RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory);
    std::filesystem::path dataFolder;
    trevix::BackendAppConfiguration configuration = programBackend(support, dataFolder);
    if (std::filesystem::is_directory(dataFolder)) {
      backendApp =
          std::make_shared<trevix::EmbeddedGatewayBackendApp>(std::move(configuration), clock);
      preferences =
          trevix::EmbeddedPreferencesStore::create((support / "preferences.sqlite").string());
    }
  } catch (...) {
    fail("read the backend's configuration", std::current_exception());
  }
  // The window goes last: the runtime takes its view out of it first.
  QQuickWindow window;
  window.setTitle(QStringLiteral("Trevix Rivu Preview"));
  const std::shared_ptr<trevix::ResidentPreviewEngine> engine =
      composition.previewEngine(std::move(backendApp), std::move(preferences));
  trevix::ResidentPreviewEngine& preview = *engine;
  const std::unique_ptr<trevix::InspectionSocket> inspection =
      serveInspection(arguments, preview.extensions());
  preview.setWindow(&window);

  trevix::TerminationSignals signals;
  QObject::connect(&signals, &trevix::TerminationSignals::terminationRequested, &window,
                   [](int) { QGuiApplication::quit(); });
  trevix::launch(
      [&preview, &window, name, entryArguments]() -> QCoro::Task<void> {
        // Inside the loop, so that a failure's exit ends it.
        co_await trevix::afterCurrentEvent();
        try {
          if (name != QString::fromLatin1(kPreviewEntrypoint)) {
            throw trevix::Error(kPreviewEngineStartFailed,
                                "There is no entry point named \"" + name.toStdString() + "\".");
          }
          co_await preview.run(entryArguments);
        } catch (const std::exception& e) {
          // As the native side would report it: its code, then the entry point's own sentence.
          std::fprintf(stderr, "trevix-rivu: could not start the preview engine (%s): %s\n",
                       kPreviewEngineStartFailed, e.what());
          std::fflush(stderr);
          QCoreApplication::exit(kExitCouldNotStart);
          co_return;
        } catch (...) {
          fail("start the preview engine", std::current_exception());
          QCoreApplication::exit(kExitCouldNotStart);
          co_return;
        }
        trevix::PreviewInstanceRuntimeImpl& runtime = *preview.runtime();
        if (QQuickItem* root = preview.rootItem()) {
          window.resize(runtime.viewportWidth(), runtime.viewportHeight());
          root->setParentItem(window.contentItem());
          root->setSize(window.contentItem()->size());
          QObject::connect(&window, &QQuickWindow::widthChanged, root,
                           [root, &window] { root->setWidth(window.width()); });
          QObject::connect(&window, &QQuickWindow::heightChanged, root,
                           [root, &window] { root->setHeight(window.height()); });
          window.show();
        }
        std::fprintf(stderr, "trevix-rivu: preview engine started (%s, revision %lld)\n",
                     runtime.configuration()->identity().key().c_str(),
                     static_cast<long long>(runtime.revision()));
        std::fflush(stderr);
        // Said once the ready report has run; the listener goes with the runtime.
        runtime.addListener([&runtime, said = false]() mutable {
          if (said || !runtime.readyReported().isDone()) return;
          said = true;
          const std::optional<std::string>& failure = runtime.failure();
          std::fprintf(stderr, "trevix-rivu: preview engine %s%s\n",
                       runtime.isReady() ? "ready" : "not ready",
                       failure ? (": " + *failure).c_str() : "");
          std::fflush(stderr);
        });
      },
      "start the preview engine");
  const int code = QGuiApplication::exec();
  preview.setWindow(nullptr);
  return code;
}

// Said for whoever started the program (and its tests): the window's first frame, each new
// screen of the launch surface once its first frame is out, and the window's scope standing.
void sayProgress(trevix::MainWindow& main, const std::filesystem::path& dataFolder) {
  QQuickWindow* window = main.window();
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [dataFolder] {
        std::fprintf(stderr, "trevix-rivu: main window open (data in %s)\n",
                     dataFolder.string().c_str());
        std::fflush(stderr);
      },
      Qt::SingleShotConnection);
  trevix::LaunchView& launchView = main.launchView();
  QObject::connect(&launchView, &trevix::LaunchView::changed, window,
                   [window, &launchView, said = QString()]() mutable {
                     const QString screen = launchView.screen();
                     if (screen == said) return;
                     said = screen;
                     QObject::connect(
                         window, &QQuickWindow::frameSwapped, window,
                         [screen] {
                           std::fprintf(stderr, "trevix-rivu: showing %s\n",
                                        screen.toUtf8().constData());
                           std::fflush(stderr);
                         },
                         Qt::SingleShotConnection);
                     window->update();
                   });
  trevix::StartupStatus* startup = main.startup();
  QObject::connect(startup, &trevix::StartupStatus::changed, window,
                   [startup, said = false]() mutable {
                     if (said || startup->phase() != QStringLiteral("ready")) return;
                     said = true;
                     std::fprintf(stderr, "trevix-rivu: started\n");
                     std::fflush(stderr);
                   });
}

}  // namespace

// Read only by the address sanitizer of an instrumented build: the browser engine's own code
// deletes some of its objects through another size than it made them with, which is not ours to
// report and would otherwise end the program when a web view is resized.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TREVIX_RIVU_ADDRESS_SANITIZER
#endif
#endif

#ifdef TREVIX_RIVU_ADDRESS_SANITIZER
// An instrumented program keeps every library it loads to the end: the display's graphics driver
// is unloaded before the leak check runs, and what it still held would be reported as leaks of an
// unnamed library. The build exports this definition so that it stands in for the C library's.
extern "C" int dlclose(void* /*handle*/) {
  return 0;
}

// The message bus library keeps what it read of a missing session bus's address for good; the
// browser engine of the web previews keeps its own state, and the fonts it looked up, to the end
// of the process (it frees them on its threads after the check would run).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
#endif

int main(int argc, char** argv) {
  if (const std::optional<int> answered = trevix::answerInformationSwitch(argc, argv)) {
    return *answered;
  }
  if (!hasDisplay()) {
    std::fprintf(stderr,
                 "trevix-rivu: there is no display to open the window on (neither DISPLAY nor "
                 "WAYLAND_DISPLAY is set). Start it from a desktop session, or set "
                 "QT_QPA_PLATFORM=offscreen to run it without one.\n");
    return kExitNoDisplay;
  }

  // The browser engine starts before the application object, as it must.
  trevix::prepareWebEngine();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Trevix Rivu"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Trevix Rivu"));

  trevix::SystemClock clock;
  if (QCoreApplication::arguments().contains(QString::fromLatin1(kEntrypointSwitch))) {
    const int code = runPreviewEngine(QCoreApplication::arguments(), clock);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    trevix::finishPendingWork();
    return code;
  }
  std::shared_ptr<trevix::ShellEngine> shell;
  // Each resident preview's engine is its own client of this backend.
  std::shared_ptr<trevix::EmbeddedGatewayBackendApp> mainBackendApp;
  std::filesystem::path support;
  std::filesystem::path dataFolder;
  try {
    support = trevix::RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory;
    trevix::BackendAppConfiguration configuration = programBackend(support, dataFolder);
    trevix::ShellEngine::Services services;
    mainBackendApp =
        std::make_shared<trevix::EmbeddedGatewayBackendApp>(std::move(configuration), clock);
    services.backendApp = mainBackendApp;
    services.preferences =
        trevix::EmbeddedPreferencesStore::create((support / "preferences.sqlite").string());
    services.log =
        std::make_shared<trevix::DebugLog>(clock, std::make_shared<trevix::StderrLogSink>());
    shell = std::make_shared<trevix::ShellEngine>(std::move(services), clock);
  } catch (...) {
    fail("read the backend's configuration", std::current_exception());
    return kExitCouldNotStart;
  }

  // The engine's native channels. The host's install identity and proof live in the desktop
  // keyring; without one this process hosts nothing.
  const auto channels = std::make_shared<trevix::ChannelHub>();
  std::shared_ptr<trevix::HostSecretStore> hostSecrets;
  std::shared_ptr<trevix::RivuHostInstallIdentityStore> installIdentities;
#ifdef TREVIX_HAVE_QTKEYCHAIN
  hostSecrets = std::make_shared<trevix::QtKeychainHostSecretStore>(clock);
  installIdentities = std::make_shared<trevix::KeyringHostInstallIdentityStore>(
      hostSecrets, trevix::MethodChannel(*channels, trevix::HostKeychainChannel::kChannel));
#endif
  const auto coordinators = std::make_shared<trevix::HostCoordinators>();
  // The engine's developer extensions; served only when asked for on the command line.
  const auto extensions = std::make_shared<trevix::InspectionExtensions>();
  trevix::ApplicationStateSource applicationStates(&app);
  // An installed update relaunches the program: after the quit handshake, by absolute path.
  std::optional<std::filesystem::path> relaunchProgram;
  std::function<void()> quitForRelaunch;
  // The web preview and startup windows, over the browser engine.
  const auto previewWindows = std::make_shared<trevix::QuickPreviewWindows>(clock);
  // Resolutions of the host proof in every process of this user wait for each other here.
  const std::filesystem::path keychainLock = support / trevix::HostKeychainChannel::kLockFileName;
  const trevix::ProgramComposition composition(
      {.clock = &clock,
       .log = shell->log(),
       .channels = channels,
       .hostSecrets = hostSecrets,
       .installIdentities = installIdentities,
       .hostKeychainLock = keychainLock,
       .coordinators = coordinators,
       .applicationStates = applicationStates.states(),
       .preferences = shell->preferences(),
       .extensions = extensions,
       .previewBackend = [mainBackendApp] { return mainBackendApp->companion(); },
       .previewWindows = previewWindows,
       .relaunch =
           [&relaunchProgram, &quitForRelaunch](std::filesystem::path program) {
             relaunchProgram = std::move(program);
             if (quitForRelaunch) quitForRelaunch();
           }});

  // Every way of quitting goes through the delegate's handshake with the library: the last
  // window closing, Ctrl+Q, the failure view's Quit, SIGTERM, SIGINT and SIGHUP.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  const std::shared_ptr<trevix::AppDelegate> delegate = trevix::AppDelegate::create(
      composition.nativeServices(), {.clock = &clock,
                                     .activity = std::make_shared<trevix::LogindIdleInhibitor>(),
                                     .terminate = [] { QGuiApplication::quit(); }});
  const std::weak_ptr<trevix::AppDelegate> weakDelegate = delegate;
  const auto requestQuit = [weakDelegate] {
    if (const auto self = weakDelegate.lock()) self->requestQuit();
  };
  quitForRelaunch = requestQuit;
  trevix::TerminationSignals signals;
  QObject::connect(&signals, &trevix::TerminationSignals::terminationRequested, &app,
                   [requestQuit](int) { requestQuit(); });
  QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, [weakDelegate] {
    if (const auto self = weakDelegate.lock()) self->lastWindowClosed();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [weakDelegate] {
    if (const auto self = weakDelegate.lock()) self->willTerminate();
  });

  const std::unique_ptr<trevix::InspectionSocket> inspection =
      serveInspection(QCoreApplication::arguments(), extensions);
  // The resident previews of this engine: its hook answers from the start; their windows and
  // engines are the native window service's, bound with the delegate's services.
  QPointer<QQuickWindow> mainWindow;
  trevix::WindowInspection::registerOn(*extensions,
                                       [&mainWindow]() -> QQuickWindow* { return mainWindow; });
  const std::shared_ptr<trevix::PreviewService> previews =
      composition.residentPreviews(std::make_shared<trevix::QuickWindowFrames>(
          [&mainWindow]() -> QQuickWindow* { return mainWindow.data(); }, clock));

  int code = kExitCouldNotStart;
  {
    trevix::MainWindow main({.composition = &composition,
                             .shell = shell,
                             .clock = &clock,
                             .support = support,
                             .dataFolder = dataFolder,
                             .preferences = shell->preferences(),
                             .requestQuit = requestQuit,
                             .makeNativeViews =
                                 [&clock, channels](QQmlEngine& engine,
                                                    std::function<QQuickWindow*()> window) {
                                   return std::static_pointer_cast<void>(
                                       std::make_shared<trevix::PreviewBrowserViews>(
                                           trevix::PreviewBrowserViews::Services{
                                               .engine = &engine,
                                               .clock = &clock,
                                               .hub = channels,
                                               .opener =
                                                   std::make_shared<trevix::DesktopUrlOpener>(),
                                               .camera =
                                                   std::make_shared<trevix::DialogCameraConsent>(
                                                       engine, std::move(window))}));
                                 }});
    QQuickWindow* window = main.awake() ? main.window() : nullptr;
    mainWindow = window;
    if (!window) {
      std::fprintf(stderr, "trevix-rivu: could not open the main window\n");
    } else {
      sayProgress(main, dataFolder);
      main.start();
      delegate->didFinishLaunching(
          [&main]() -> trevix::EngineWindow* { return main.window() ? &main : nullptr; });
      code = QGuiApplication::exec();
    }
    main.unmount();
  }
  // A disposed host still stops its presence and its agent programs through the backend.
  if (!coordinators->awaitDisposal(kHostDisposalLimit)) {
    std::fprintf(stderr, "trevix-rivu: the host did not close within %lld s\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(kHostDisposalLimit).count()));
  }
  // What the window and the backend handed to deleteLater() (a network manager still closing its
  // connection, say) goes while the application still exists, not during its teardown.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  shell.reset();
  // Calls still queued run now too, before the application goes.
  trevix::finishPendingWork();
  if (relaunchProgram) {
    if (!QProcess::startDetached(QString::fromStdString(relaunchProgram->string()), {})) {
      std::fprintf(stderr, "trevix-rivu: could not start the updated program %s\n",
                   relaunchProgram->string().c_str());
    }
  }
  return code;
}
