// The workspace shell of a signed-in account in a 1200 x 800 window, every surface (chat, board,
// preview, projects, usage) showing its placeholder, over the recording feature providers:
//  - a project switch, from the catalogue's change until the next frame after the workspace took
//    the new project. The shell's keyed panes only take the new keys, which changes no pixel, so
//    the window is asked for that frame once the switch has landed;
//  - opening the global settings sheet from the left pane's control, until its first frame with
//    the sheet shown; it is closed again between rounds.
// The first run of each builds its views cold; the later runs are warm. Animations are off; each
// round settles for 700 ms. A timed program on the offscreen platform unless another is set.
//
// Last measured in the sanitized Debug build (no Release build on hand), offscreen, 15 rounds, on
// a machine of 8 cores shared by other builds (load average 11.5 to 13.7): project switch to next
// frame first 7.8 ms, later median 7.6 ms; the settings sheet's first frame first 207.9 ms,
// later median 183.9 ms.
//
//   trevix_workspace_shell_bench [--rounds N]     (default: 15 rounds of each)

#include "bench_support.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/workspace_view.h"
#include "support/recording_feature_graph.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)

namespace trevix {
namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 800;
constexpr std::chrono::seconds kFrameBound(30);
constexpr std::chrono::milliseconds kSettle(700);

QObject* findNamed(QObject* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  if (auto* item = qobject_cast<QQuickItem*>(root)) {
    for (QQuickItem* child : item->childItems()) {
      if (QObject* found = findNamed(child, name)) return found;
    }
  }
  // Items were searched above as visual children; the rest of the object tree holds the others.
  for (QObject* child : root->children()) {
    if (qobject_cast<QQuickItem*>(child)) continue;
    if (QObject* found = findNamed(child, name)) return found;
  }
  return nullptr;
}

class WorkspaceBench {
 public:
  WorkspaceBench() : m_engine(std::make_unique<QQmlEngine>()) {
    QuilmServices::Options options;
    options.clock = &m_clock;
    options.appearance.watchPortal = false;
    options.resolver = std::make_shared<AppStringResolver>();
    QuilmServices::install(*m_engine, std::move(options));
    m_features = AppFeatureBindings::fromCache("bench-account", Value::object(), nullptr,
                                               m_graph.factories());
    m_graph.projects->catalog = {RivuProject{.id = "p1", .name = "One"},
                                 RivuProject{.id = "p2", .name = "Two"}};
    m_graph.projects->current = m_graph.projects->catalog.front();
    bench::awaitTask(m_features->navigation()->selectProject("p1"));
    m_workspace = new WorkspaceView(
        m_features,
        {.work = [] { return std::string("w1"); }, .preview = [] { return std::string("p1"); }},
        {.signOut = []() -> QCoro::Task<void> { co_return; }, .clearAccountCache = {}},
        m_engine.get());
    m_engine->rootContext()->setContextProperty(QStringLiteral("benchWorkspace"), m_workspace);

    QQmlComponent component(m_engine.get());
    component.setData(R"(
      import QtQuick
      import QtQuick.Controls.Basic as C
      import Quilm
      import TrevixShell
      AppTheme {
        palette: Quilm.lightPalette
        Component.onCompleted: Quilm.animationsDisabled = true
        C.StackView {
          anchors.fill: parent
          initialItem: AppScope {
            WorkspaceShell { anchors.fill: parent; workspace: benchWorkspace }
          }
        }
      })",
                      QUrl(QStringLiteral("qrc:/bench/WorkspaceBench.qml")));
    m_root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!m_root) {
      throw std::runtime_error("the workspace did not load: " +
                               component.errorString().toStdString());
    }
    m_window.resize(kWidth, kHeight);
    m_root->setParentItem(m_window.contentItem());
    m_root->setSize(QSizeF(kWidth, kHeight));
    QObject::connect(&m_window, &QQuickWindow::frameSwapped, &m_window,
                     [this] { m_framed = true; });
    m_window.show();
    settle();
  }

  ~WorkspaceBench() {
    m_root.reset();
    delete m_workspace;
    m_features->dispose();
    m_engine.reset();
  }

  // From the current project's change to the next frame showing the other project.
  double projectSwitchMs() {
    const std::string next = m_graph.projects->current->id == "p1" ? "p2" : "p1";
    const QString nextId = QString::fromStdString(next);
    m_graph.projects->current = RivuProject{.id = next, .name = next == "p1" ? "One" : "Two"};
    QElapsedTimer timer;
    timer.start();
    m_graph.projects->notifyListeners();
    untilFramed([&] { return m_workspace->projectId() == nextId; }, "the project switch");
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    settle();
    return ms;
  }

  // From the left pane's settings control to the first frame of the sheet; closed afterwards.
  double settingsSheetMs() {
    auto* panel = findNamed(m_window.contentItem(), QStringLiteral("trevix-code-left-panel"));
    if (!panel) throw std::runtime_error("no left panel");
    QElapsedTimer timer;
    timer.start();
    QVariant route;
    QMetaObject::invokeMethod(panel, "openGlobalSettings", Q_RETURN_ARG(QVariant, route));
    untilFramed(
        [this] {
          auto* sheet = qobject_cast<QQuickItem*>(findNamed(
              m_window.contentItem(), QStringLiteral("trevix-code-global-settings-sheet")));
          return sheet && sheet->isVisible();
        },
        "the settings sheet");
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    auto* sheetRoute = route.value<ModalSheetRoute*>();
    if (!sheetRoute) throw std::runtime_error("the settings sheet has no route");
    sheetRoute->pop();
    settle();
    if (m_workspace->settingsOpen()) throw std::runtime_error("the settings sheet stayed open");
    return ms;
  }

 private:
  // Runs the event loop until `reached()` holds and a frame was swapped after the change began.
  void untilFramed(const std::function<bool()>& reached, const char* what) {
    m_framed = false;
    bool requested = false;
    const QDeadlineTimer bound(kFrameBound);
    QEventLoop loop;
    while (!(reached() && m_framed)) {
      // A change that leaves every pixel as it was renders no frame by itself: ask for the one
      // that would show it.
      if (!requested && reached()) {
        m_window.update();
        requested = true;
      }
      if (bound.hasExpired()) throw std::runtime_error(std::string("no frame for ") + what);
      loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
  }

  // Lets the slides and the deferred deletions end, and the last frame render, between rounds.
  void settle() {
    const QDeadlineTimer quiet(kSettle);
    QEventLoop loop;
    while (!quiet.hasExpired()) {
      loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  SystemClock m_clock;
  std::unique_ptr<QQmlEngine> m_engine;
  test::RecordingFeatureGraph m_graph;
  std::shared_ptr<AppFeatureBindings> m_features;
  WorkspaceView* m_workspace = nullptr;
  QQuickWindow m_window;
  std::unique_ptr<QQuickItem> m_root;
  bool m_framed = false;
};

void report(const char* what, const std::function<double()>& round, int rounds) {
  const double first = round();
  std::vector<double> warm;
  for (int i = 1; i < rounds; ++i) warm.push_back(round());
  std::printf("%-48s first %7.1f ms   later median %7.1f ms (%zu runs)\n", what, first,
              bench::median(warm), warm.size());
  std::fflush(stdout);
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  return trevix::bench::guardedMain("trevix_workspace_shell_bench", [&] {
    const int rounds = trevix::bench::roundsAndFiles(argc, argv, {.rounds = 15}).rounds;
    trevix::WorkspaceBench bench;
    std::printf("workspace shell, %d x %d, placeholders in every surface (%s):\n", trevix::kWidth,
                trevix::kHeight, qPrintable(QGuiApplication::platformName()));
    trevix::report(
        "project switch -> next frame", [&] { return bench.projectSwitchMs(); }, rounds);
    trevix::report(
        "open the global settings sheet -> first frame", [&] { return bench.settingsSheetMs(); },
        rounds);
    return 0;
  });
}
