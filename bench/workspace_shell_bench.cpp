// The workspace shell of a signed-in account in a 1200 x 800 window, its chat and Work panes the
// program's own (as the composition makes them) over the real chat and board providers on the
// embedded backend; the other surfaces show their placeholders over the recording providers.
// Two projects, "Shop" and "Yard", each with 200 messages in its chat and 200 tickets on its board:
//  - a project switch, from the selection (the catalogue's current project and the navigation's
//    selection) until the first frame that draws a message of the new project in the chat, and
//    until the first that draws a ticket card of the new project on the board;
//  - the anchor: a bare ListView of 200 rows of text in a window of the same size, its model
//    swapped for the other project's rows, until the first frame that draws one;
//  - opening the global settings sheet from the left pane's control, until its first frame with
//    the sheet shown; it is closed again between rounds.
// A frame "draws" a row when, as the frame is synchronised, a visible item inside the window shows
// its text. The first run of each builds its views cold; the later runs are warm. Animations are
// off; each round settles for 700 ms. A timed program on the offscreen platform unless another is
// set.
//
// Last measured in Release, offscreen, 15 rounds, three runs on a machine of 8 cores shared by
// other builds (load average 9.7 to 13.9): project switch to the new chat row drawn first 69 to
// 98 ms, later median 115 to 142 ms; to the new board card drawn first 131 to 203 ms, later
// median the same frame as the chat's; the anchor's swap first 8.5 to 9.8 ms, later median 7.0 to
// 7.2 ms; the settings sheet's first frame first 30 to 34 ms, later median 21 to 26 ms.
//
//   trevix_workspace_shell_bench [--rounds N]     (default: 15 rounds of each)

#include "bench_chat_workspace.h"
#include "bench_support.h"

#include "feature_composition.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/sheet/modal_sheet_route.h"
#include "shell/bindings/app_feature_bindings.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/views/workspace_view.h"
#include "support/recording_feature_graph.h"
#include "tickets/actions/ticket_actions_provider_impl.h"
#include "tickets/actions/workspace_ticket_board_gateway.h"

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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixShellPlugin)
Q_IMPORT_QML_PLUGIN(TrevixTicketsPlugin)
Q_IMPORT_QML_PLUGIN(TrevixChatPlugin)
Q_IMPORT_QML_PLUGIN(TrevixProjectsPlugin)
Q_IMPORT_QML_PLUGIN(TrevixPreferencesPlugin)
Q_IMPORT_QML_PLUGIN(TrevixMediaPlugin)

namespace trevix {
namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 800;
constexpr int kRows = 200;
constexpr std::chrono::seconds kFrameBound(30);
constexpr std::chrono::milliseconds kSettle(700);
const char* const kProjectNames[] = {"Shop", "Yard"};

// What the rows of a project say: its messages and its tickets' titles.
QString messageMark(const std::string& project) {
  return QString::fromStdString(project + " note ");
}
QString ticketMark(const std::string& project) {
  return QString::fromStdString(project + " task ");
}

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

// Whether a visible item under `item`, inside `bounds` of the scene, shows a text with `mark`.
// Hidden subtrees (pooled delegates, the placeholder behind a pane) are skipped whole.
bool showsText(QQuickItem* item, const QString& mark, const QRectF& bounds) {
  if (!item->isVisible() || item->opacity() <= 0.0) return false;
  const QVariant text = item->property("text");
  if (text.isValid() && text.toString().contains(mark)) {
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    if (scene.intersects(bounds)) return true;
  }
  for (QQuickItem* child : item->childItems()) {
    if (showsText(child, mark, bounds)) return true;
  }
  return false;
}

// Watches the frames of `window` for the first one synchronised while `shown()` held.
class FrameWatch {
 public:
  explicit FrameWatch(QQuickWindow& window) {
    QObject::connect(&window, &QQuickWindow::afterAnimating, &window, [this] {
      if (m_armed && !m_inFrame) m_inFrame = m_shown();
    });
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [this] {
      if (m_armed && m_inFrame && !m_drawn) {
        m_drawn = m_timer.nsecsElapsed();
      }
    });
  }
  void arm(std::function<bool()> shown, const QElapsedTimer& timer) {
    m_shown = std::move(shown);
    m_timer = timer;
    m_inFrame = false;
    m_drawn.reset();
    m_armed = true;
  }
  std::optional<qint64> drawnAt() const { return m_drawn; }
  void disarm() { m_armed = false; }

 private:
  std::function<bool()> m_shown;
  QElapsedTimer m_timer;
  bool m_armed = false;
  bool m_inFrame = false;
  std::optional<qint64> m_drawn;
};

// Lets the slides and the deferred deletions end, and the last frame render, between rounds.
void settle() {
  const QDeadlineTimer quiet(kSettle);
  QEventLoop loop;
  while (!quiet.hasExpired()) {
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Turns the loop until every watch saw its frame; the times in ms.
std::vector<double> untilDrawn(const std::vector<FrameWatch*>& watches, const char* what) {
  const QDeadlineTimer bound(kFrameBound);
  QEventLoop loop;
  const auto all = [&] {
    for (FrameWatch* watch : watches) {
      if (!watch->drawnAt()) return false;
    }
    return true;
  };
  while (!all()) {
    if (bound.hasExpired()) throw std::runtime_error(std::string("no frame for ") + what);
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  std::vector<double> times;
  for (FrameWatch* watch : watches) {
    times.push_back(static_cast<double>(*watch->drawnAt()) / 1e6);
    watch->disarm();
  }
  return times;
}

// The two projects' chats and boards on the embedded backend: a signed-in user's, each project
// with `kRows` messages sent through a chat of its own and `kRows` accepted tickets.
struct SeededProjects : bench::SendBenchWorkspace {
  SeededProjects() {
    const std::string organizationId = "personal-" + auth->currentUser()->uid;
    ids.push_back(projectId);
    ids.push_back(bench::sendBenchRun(foundation->createProject(
                                          {.idempotencyKey = "create-project-0000002",
                                           .organizationId = organizationId,
                                           .projectName = kProjectNames[1],
                                           .ticketPrefix = "YARD"}))
                      .id);
    projects->list = {RivuProject{.id = ids[0], .name = kProjectNames[0]},
                      RivuProject{.id = ids[1], .name = kProjectNames[1]}};
    for (std::size_t p = 0; p < ids.size(); ++p) {
      const std::string name = kProjectNames[p];
      if (p > 0) {
        bench::sendBenchRun(chat->bindProject(ids[p]));
        bench::sendBenchSpin([this] { return !chat->state()->isSynchronizing(); });
      }
      for (int i = 0; i < kRows; ++i) {
        bench::sendBenchRun(chat->sendMessage(messageMark(name).toStdString() +
                                              std::to_string(i)));
      }
      bench::sendBenchSpin([this] { return bench::sendBenchDurable(*chat, kRows); });
      for (int i = 0; i < kRows; ++i) {
        const RivuTicketDraft draft = bench::sendBenchRun(foundation->createTicketDraft(
            {.title = ticketMark(name).toStdString() + std::to_string(i),
             .description = "Work item number " + std::to_string(i),
             .organizationId = organizationId,
             .projectId = ids[p]}));
        bench::sendBenchRun(foundation->acceptTicketDraft(
            {.draftId = draft.id,
             .idempotencyKey = "bench-accept-" + std::to_string(p) + "-" +
                               std::to_string(1'000'000 + i),
             .initialState =
                 i % 2 == 0 ? RivuTicketLifecycle::planned : RivuTicketLifecycle::queued,
             .organizationId = organizationId,
             .projectId = ids[p]}));
      }
    }
  }
  std::vector<std::string> ids;
};

// A bare ListView of `kRows` rows of text, its model swapped between the projects' rows.
class ListAnchor {
 public:
  explicit ListAnchor(QQmlEngine& engine) : m_watch(m_window) {
    QQmlComponent component(&engine);
    component.setData(R"(
      import QtQuick
      ListView {
        property var rows: []
        model: rows
        delegate: Text { width: ListView.view.width; height: 36; text: modelData }
      })",
                      QUrl(QStringLiteral("qrc:/bench/ListAnchor.qml")));
    m_root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!m_root) throw std::runtime_error("the anchor did not load");
    m_window.resize(kWidth, kHeight);
    m_root->setParentItem(m_window.contentItem());
    m_root->setSize(QSizeF(kWidth, kHeight));
    m_window.show();
    swapTo(0);
    settle();
  }

  double switchMs() {
    const std::size_t next = 1 - m_shown;
    QElapsedTimer timer;
    timer.start();
    const QString mark = messageMark(kProjectNames[next]);
    m_watch.arm([this, mark] { return showsText(m_root.get(), mark, bounds()); }, timer);
    swapTo(next);
    const double ms = untilDrawn({&m_watch}, "the anchor's swap").front();
    settle();
    return ms;
  }

 private:
  QRectF bounds() const { return QRectF(0, 0, kWidth, kHeight); }
  void swapTo(std::size_t project) {
    QStringList rows;
    for (int i = kRows - 1; i >= 0; --i) {
      rows.push_back(messageMark(kProjectNames[project]) + QString::number(i));
    }
    m_root->setProperty("rows", rows);
    m_shown = project;
  }

  QQuickWindow m_window;
  std::unique_ptr<QQuickItem> m_root;
  FrameWatch m_watch;
  std::size_t m_shown = 0;
};

class WorkspaceBench {
 public:
  WorkspaceBench() : m_engine(std::make_unique<QQmlEngine>()), m_chatWatch(m_window),
                     m_boardWatch(m_window) {
    QuilmServices::Options options;
    options.clock = &m_seeded.clock;
    options.appearance.watchPortal = false;
    options.resolver = m_resolver;
    QuilmServices::install(*m_engine, std::move(options));
    // The recording graph, with the chat and the board the program's own over the backend.
    AppFeatureFactories factories = m_graph.factories();
    factories.chat = [this](bool cacheEnabled, std::shared_ptr<ChatContext> context) {
      return ChatProviderImpl::create(cacheEnabled, std::move(context), m_seeded.workspace,
                                      {.clock = &m_seeded.clock,
                                       .log = &m_seeded.log,
                                       .clientCache = m_seeded.cache});
    };
    factories.tickets = [this](std::string accountId, bool cacheEnabled,
                               std::shared_ptr<TicketNavigation> navigation) {
      return TicketActionsProviderImpl::create(
          {.accountId = std::move(accountId),
           .cacheEnabled = cacheEnabled,
           .gateway = std::make_shared<WorkspaceTicketBoardGateway>(m_seeded.workspace,
                                                                    m_seeded.cache),
           .navigation = std::move(navigation),
           .clock = &m_seeded.clock,
           .log = &m_seeded.log});
    };
    m_features = AppFeatureBindings::fromCache("bench-account", Value::object(), nullptr,
                                               std::move(factories), false);
    for (std::size_t p = 0; p < m_seeded.ids.size(); ++p) {
      m_graph.projects->catalog.push_back(
          RivuProject{.id = m_seeded.ids[p], .name = kProjectNames[p]});
    }
    m_graph.projects->current = m_graph.projects->catalog.front();
    bench::awaitTask(m_features->navigation()->selectProject(m_seeded.ids.front()));
    m_workspace = new WorkspaceView(
        m_features,
        {.work = [] { return std::string("w1"); }, .preview = [] { return std::string("p1"); }},
        {.signOut = []() -> QCoro::Task<void> { co_return; }, .clearAccountCache = {}},
        m_engine.get());
    // The panes as the program composes them.
    const FeatureComposition::ViewServices views{
        .resolver = m_resolver, .clock = &m_seeded.clock, .log = &m_seeded.log};
    const PaneInputs inputs{.features = m_features};
    const ChatPane chat = FeatureComposition::chatPane(views);
    const WorkPane work = FeatureComposition::workPane(views);
    QObject* page = chat.makePage(inputs, m_workspace);
    QObject* scope = work.makeScope(inputs, m_workspace);
    if (!page || !scope) throw std::runtime_error("the chat or the Work pane was not made");
    m_workspace->setChatPane(chat.view, page);
    m_workspace->setWorkPane(work.view, scope);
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
    const std::string first = kProjectNames[0];
    if (!shows(messageMark(first)) || !shows(ticketMark(first))) {
      throw std::runtime_error("the first project's chat or board is not drawn");
    }
  }

  ~WorkspaceBench() {
    m_root.reset();
    delete m_workspace;
    m_features->dispose();
    m_engine.reset();
  }

  QQmlEngine& engine() { return *m_engine; }

  // From the selection of the other project to the first frame that draws one of its messages
  // in the chat, and to the first that draws one of its ticket cards.
  std::vector<double> projectSwitchMs() {
    m_current = 1 - m_current;
    const std::string next = m_seeded.ids[m_current];
    const std::string name = kProjectNames[m_current];
    QElapsedTimer timer;
    timer.start();
    m_chatWatch.arm([this, mark = messageMark(name)] { return shows(mark); }, timer);
    m_boardWatch.arm([this, mark = ticketMark(name)] { return shows(mark); }, timer);
    m_graph.projects->current = m_graph.projects->catalog[m_current];
    m_graph.projects->notifyListeners();
    Future<void> selected = toFuture(
        m_features->navigation()->selectProject(next, {.userInitiated = true}));
    const std::vector<double> times = untilDrawn({&m_chatWatch, &m_boardWatch}, "the switch");
    bench::sendBenchSpin([&] { return selected.isDone(); });
    settle();
    return times;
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
  bool shows(const QString& mark) const {
    return showsText(m_window.contentItem(), mark, QRectF(0, 0, kWidth, kHeight));
  }

  // Runs the event loop until `reached()` holds and a frame was swapped after the change began.
  void untilFramed(const std::function<bool()>& reached, const char* what) {
    m_framed = false;
    const QDeadlineTimer bound(kFrameBound);
    QEventLoop loop;
    while (!(reached() && m_framed)) {
      if (bound.hasExpired()) throw std::runtime_error(std::string("no frame for ") + what);
      loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
  }

  SeededProjects m_seeded;
  std::shared_ptr<const StringResolver> m_resolver = std::make_shared<AppStringResolver>();
  std::unique_ptr<QQmlEngine> m_engine;
  test::RecordingFeatureGraph m_graph;
  std::shared_ptr<AppFeatureBindings> m_features;
  WorkspaceView* m_workspace = nullptr;
  QQuickWindow m_window;
  std::unique_ptr<QQuickItem> m_root;
  FrameWatch m_chatWatch;
  FrameWatch m_boardWatch;
  std::size_t m_current = 0;
  bool m_framed = false;
};

// The first run, and the median of the later ones.
void report(const char* what, const std::vector<double>& runs) {
  const std::vector<double> warm(runs.begin() + 1, runs.end());
  std::printf("%-52s first %7.1f ms   later median %7.1f ms (%zu runs)\n", what, runs.front(),
              bench::median(warm), warm.size());
  std::fflush(stdout);
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return trevix::bench::benchMain<QGuiApplication>(
      argc, argv, "trevix_workspace_shell_bench", {.rounds = 15}, [](auto arguments) {
    const int rounds = arguments.rounds;
    trevix::WorkspaceBench bench;
    trevix::ListAnchor anchor(bench.engine());
    std::printf("workspace shell, %d x %d, two projects of %d messages and %d tickets (%s):\n",
                trevix::kWidth, trevix::kHeight, trevix::kRows, trevix::kRows,
                qPrintable(QGuiApplication::platformName()));
    // The switches alternate with the anchor's, so that both see the same load.
    std::vector<double> chat;
    std::vector<double> board;
    std::vector<double> bare;
    for (int i = 0; i < rounds; ++i) {
      const std::vector<double> shown = bench.projectSwitchMs();
      chat.push_back(shown[0]);
      board.push_back(shown[1]);
      bare.push_back(anchor.switchMs());
    }
    trevix::report("project switch -> new chat row drawn", chat);
    trevix::report("project switch -> new board card drawn", board);
    trevix::report("anchor: bare ListView swapped -> new row drawn", bare);
    std::vector<double> sheet;
    for (int i = 0; i < rounds; ++i) sheet.push_back(bench.settingsSheetMs());
    trevix::report("open the global settings sheet -> first frame", sheet);
    return 0;
  });
}
