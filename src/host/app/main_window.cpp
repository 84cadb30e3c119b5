#include "app/main_window.h"

#include "app/legacy_preferences.h"
#include "browser/preview_browser_plugin.h"

#include "program_composition.h"
#include "program_window_scope.h"
#include "startup_status.h"

#include "backend/api/backend.h"
#include "backend/api/preferences_store.h"
#include "base/async/launch.h"
#include "base/error.h"
#include "gateway/host/backend_cache_retention_document_reader.h"
#include "platform/cache/agent_cache_maintenance.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "shell/launch/app_lifecycle_binding.h"
#include "shell/launch/window_scope.h"
#include "shell/navigation/appearance_provider.h"
#include "shell/startup/platform.h"
#include "shell/startup/setup_dependencies.h"
#include "shell/startup/shell_engine.h"
#include "shell/startup/startup_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/launch_view.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

// Pops the top route of the window's root navigator when it can be popped: its top sheet, else
// its top page.
void popTopRoute(QQuickWindow* window) {
  auto* navigator = window->findChild<QQuickItem*>(QStringLiteral("quilm-app-navigator"));
  if (!navigator) return;
  const QList<ModalSheetRoute*> sheets = navigator->findChildren<ModalSheetRoute*>();
  if (!sheets.isEmpty()) {
    sheets.constLast()->maybePop();
    return;
  }
  if (navigator->property("depth").toInt() > 1) QMetaObject::invokeMethod(navigator, "pop");
}

// The user's data folder, made the start-up's first step: a folder that cannot be made (a file
// in its place, a home that cannot be written) is then said in the window, and a retry once it
// is mended starts over.
void makeDataFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!error && std::filesystem::is_directory(folder, error)) return;
  throw Error("data_folder", "Could not make the data folder " + folder.string() + ": " +
                                 (error ? error.message() : std::string("a file is in its place")) +
                                 ".");
}

QCoro::Task<void> startInDataFolder(std::filesystem::path folder,
                                    std::shared_ptr<ShellEngine> engine) {
  makeDataFolder(folder);
  co_await setupDependencies(std::move(engine));
}

// Tells of each close of the window it filters, as the close arrives.
class CloseObserver final : public QObject {
 public:
  CloseObserver(QObject* window, std::function<void()> willClose)
      : QObject(window), m_willClose(std::move(willClose)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) m_willClose();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> m_willClose;
};

}  // namespace

// Declared in the order they are made; they go in reverse.
struct MainWindow::State {
  LaunchView launchView;
  std::unique_ptr<AppLifecycleBinding> lifecycle;
  QQmlApplicationEngine engine;
  QPointer<QQuickWindow> window;
  std::unique_ptr<ProgramWindowScope> windowScope;
  std::shared_ptr<AppearanceProviderImpl> appearance;
  std::unique_ptr<StartupStatus> startup;
  // After the engine: it goes first.
  std::shared_ptr<void> nativeViews;
};

MainWindow::MainWindow(Parts parts)
    : m_parts(std::move(parts)), m_state(std::make_unique<State>()) {}

MainWindow::~MainWindow() = default;

bool MainWindow::awake() {
  State& state = *m_state;
  if (m_parts.legacyPreferences && m_parts.preferences) {
    launch(migrateLegacyPreferences(m_parts.legacyPreferences, m_parts.preferences),
           "carry the legacy preferences over");
  }
  const ProgramComposition& composition = *m_parts.composition;
  // The library asks the preview browser's channel before it embeds a browser view.
  if (const std::shared_ptr<ChannelHub> hub = channels()) PreviewBrowserPlugin::registerOn(*hub);
  if (m_parts.makeNativeViews) {
    state.nativeViews = m_parts.makeNativeViews(
        state.engine, [&state]() -> QQuickWindow* { return state.window.data(); });
  }
  state.windowScope = std::make_unique<ProgramWindowScope>(
      ProgramWindowScope::Parts{.shell = m_parts.shell,
                                .engine = &state.engine,
                                .launch = &state.launchView,
                                .makeScope =
                                    [&composition](std::shared_ptr<ShellEngine> started) {
                                      return composition.windowScope(std::move(started));
                                    },
                                .popTopRoute =
                                    [&state] {
                                      if (state.window) popTopRoute(state.window);
                                    }});

  // The engine's services, in their fixed order: the design system's (clock, texts, images),
  // then the panes and appearance the features bring to the launch surface.
  QuilmServices::Options options = QuilmServices::optionsFromEnvironment();
  options.clock = m_parts.clock;
  options.resolver = std::make_shared<AppStringResolver>();
  QuilmServices& quilm = QuilmServices::install(state.engine, std::move(options));
  state.appearance = composition.composeLaunchView(state.launchView, quilm);
  QObject::connect(&quilm, &QuilmServices::platformAppearanceChanged, &quilm, [&state, &quilm] {
    if (state.lifecycle) {
      state.lifecycle->updateSystemBrightness(quilm.platformDark());
    } else {
      state.appearance->updateSystemBrightness(quilm.platformDark());
    }
  });

  // The library's main entry: a failed start, or a window scope that cannot be made, shows the
  // failure view instead of a blank window; retry runs again what failed.
  const std::shared_ptr<ShellEngine> shell = m_parts.shell;
  Clock& clock = *m_parts.clock;
  state.startup = std::make_unique<StartupStatus>(StartupProvider::create(
      shell,
      [support = m_parts.support](std::shared_ptr<ShellEngine> engine) {
        return startInDataFolder(support, std::move(engine));
      },
      [&state, shell, &clock] {
        state.lifecycle = std::make_unique<AppLifecycleBinding>(
            AppLifecycleBinding::Services{.appearance = state.appearance,
                                          .native = NativeAppearance(),
                                          .maintenance = std::make_shared<AgentCacheMaintenance>(
                                              clock, *shell->log(),
                                              std::make_shared<BackendCacheRetentionDocumentReader>(
                                                  shell->backend()->services().documents)),
                                          .canRunLocalWorker = Platform::canRunLocalWorker()});
        try {
          state.windowScope->mount();
        } catch (...) {
          state.lifecycle.reset();
          throw;
        }
      }));
  state.startup->setQuit(m_parts.requestQuit);
  state.engine.rootContext()->setContextProperty(QStringLiteral("startup"), state.startup.get());
  state.engine.rootContext()->setContextProperty(QStringLiteral("launchView"), &state.launchView);
  state.engine.load(QUrl(QStringLiteral("qrc:/qt/qml/TrevixHost/Main.qml")));
  state.window = state.engine.rootObjects().isEmpty()
                     ? nullptr
                     : qobject_cast<QQuickWindow*>(state.engine.rootObjects().constFirst());
  if (!state.window) return false;
  auto* quit = new QShortcut(QKeySequence::Quit, state.window);
  quit->setContext(Qt::ApplicationShortcut);
  QObject::connect(quit, &QShortcut::activated, state.window, [requestQuit = m_parts.requestQuit] {
    if (requestQuit) requestQuit();
  });
  return true;
}

void MainWindow::start() {
  if (m_state->startup) m_state->startup->start();
}

QQuickWindow* MainWindow::window() const {
  return m_state->window.data();
}

StartupStatus* MainWindow::startup() const {
  return m_state->startup.get();
}

LaunchView& MainWindow::launchView() const {
  return m_state->launchView;
}

void MainWindow::unmount() {
  // The window and its views go first: their bindings read the launch view, the start-up and the
  // window's scope, which must not go from under them while they stand.
  delete m_state->window.data();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  m_state->nativeViews.reset();
  // The window's scope goes before the engine, which goes before the backend.
  if (m_state->windowScope) m_state->windowScope->unmount();
  m_state->lifecycle.reset();
}

std::shared_ptr<ChannelHub> MainWindow::channels() const {
  return m_parts.composition->peers().channels;
}

std::shared_ptr<void> MainWindow::observeWillClose(std::function<void()> willClose) {
  QQuickWindow* window = m_state->window.data();
  if (!window) return nullptr;
  const QPointer<CloseObserver> observer = new CloseObserver(window, std::move(willClose));
  return std::shared_ptr<void>(nullptr, [observer](void*) { delete observer.data(); });
}

}  // namespace trevix
