// The design editor, timed:
//  - drawing on a sketch of 1,000 elements at zoom 0.2: from each pointer move sent to the window
//    until the frame that shows the stroke's new point is swapped (goal: 16 ms at the 95th
//    percentile);
//  - one commit (a stroke finished) on a sketch of 500 strokes of 100 points until the workspace
//    reports it saved, on the embedded backend (goal: median 100 ms);
//  - the stored history of 200 versions (100 undo, 100 redo) of a sketch of 50 elements, encoded
//    and handed to the preferences (goal: 8 ms);
//  - trackpad pans and pinches on the 1,000-element sketch, each update to its frame.
// A timed program on the offscreen platform unless another is set.
//
//   trevix_design_editor_bench [--rounds N]     (default: 7 rounds)

#include "bench_board_project.h"
#include "bench_quick.h"
#include "bench_support.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "fake_sketches_gateway.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "shell/texts/app_string_resolver.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_local_state.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_host.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_tools.h"
#include "sketches/editor/design_editor_viewport.h"
#include "sketches/views/design_editor_view.h"
#include "sketches/views/sketch_workspace_scope.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"
#include "sketches/workspace_sketches_gateway.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Registers the statically linked QML modules that the inline QML in EditorWindow imports; without
// them its imports would not resolve. The macros have to stand outside the namespaces.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSketchesPlugin)

namespace trevix {
namespace {

using SteadyClock = std::chrono::steady_clock;

// `count` elements of every kind spread over the canvas; markers of `samples` points.
std::vector<RivuSketchElement> benchElements(int count, int samples, bool strokesOnly) {
  std::vector<RivuSketchElement> elements;
  elements.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Cycles through the first seven enum values in order, so the kinds appear in nearly equal
    // numbers; a kind added behind them would not be drawn until the 7 is raised.
    const auto kind = strokesOnly ? RivuSketchElementKind::marker
                                  : static_cast<RivuSketchElementKind>(i % 7);
    // The multiplications scatter the elements without chance, so each run draws the same picture:
    // element 21 has x = 2037 % 2000 = 37. Positions stay between 0 and 1999.
    RivuSketchElement element{.id = "e" + std::to_string(i), .kind = kind,
                              .x = static_cast<double>((i * 97) % 2000),
                              .y = static_cast<double>((i * 61) % 2000), .width = 160,
                              .height = 90};
    if (kind == RivuSketchElementKind::marker) {
      // A zigzag inside the 160 by 90 box: 24 points reach 34.5 across, 100 points reach 148.5,
      // and y runs from 0 to 80.
      for (int p = 0; p < samples; ++p) element.points.push_back({p * 1.5, (p % 9) * 10.0});
    } else if (kind == RivuSketchElementKind::text || kind == RivuSketchElementKind::annotation) {
      element.text = "Label " + std::to_string(i);
    } else if (kind == RivuSketchElementKind::icon) {
      element.iconSet = "material";
      element.iconName = "favorite_border_rounded";
    }
    elements.push_back(std::move(element));
  }
  return elements;
}

// Starts from an empty sketch and fills in the elements, with an update time one second after its
// creation.
RivuSketch benchSketch(const std::string& id, const std::string& projectId,
                       std::vector<RivuSketchElement> elements) {
  return RivuSketch::create("2027-01-01T00:00:00.000Z", id, projectId, "Bench")
      .copyWith({.elements = std::move(elements),
                 .updatedAtIso8601 = std::string("2027-01-01T00:00:01.000Z")});
}

// The visual descendant of `root` with this object name, or null.
QQuickItem* namedItem(QQuickItem* root, const QString& name) {
  // Depth first, with the root itself included. It follows childItems, the visual tree, because
  // items made by QML need not be QObject children of the item they are shown in.
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = namedItem(child, name)) return found;
  }
  return nullptr;
}

// The sample at the truncated rank, for at least one value. Seven rounds of 60 moves give 420
// samples, and 0.95 * 419 = 398.05 picks index 398.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// The Sketches area with one sketch open in its editor, in a window of its own.
struct EditorWindow {
  // Builds the editor in the order its parts need: project bound, sketch delivered, sketch opened,
  // scope published, QML created, and then the wait for the first frame and the layout. The other
  // methods rely on all of this being done.
  explicit EditorWindow(const RivuSketch& sketch) {
    bench::installQuickServices(engine, &clock, std::make_shared<AppStringResolver>());
    bench::awaitTask(catalog->bindProject("p"));
    gateway->push("p", {sketch});
    bench::settle();
    workspace->open(sketch);
    // The engine is its parent and deletes it, which is why `scope` is a plain pointer.
    scope = new SketchWorkspaceScope({.workspace = workspace,
                                      .addSketchReference = {},
                                      .resolver = std::make_shared<AppStringResolver>(),
                                      .clock = &clock},
                                     &engine);
    // Has to be set before the component is created, because the inline QML reads benchScope by
    // name.
    engine.rootContext()->setContextProperty(QStringLiteral("benchScope"), scope);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Quilm
        import TrevixSketches
        AppTheme {
          palette: Quilm.lightPalette
          SketchWorkspaceContainer { anchors.fill: parent; scope: benchScope }
        })",
                      QUrl());
    root.reset(qobject_cast<QQuickItem*>(component.create(engine.rootContext())));
    // Covers both QML that did not compile and a root that is not an item; the component's error
    // text becomes the message.
    if (!root) throw std::runtime_error(component.errorString().toStdString());
    window.resize(1200, 900);
    // Sets only the visual parent. The item still belongs to `root`, which is why the destructor
    // can delete it before the window goes.
    root->setParentItem(window.contentItem());
    // The root is not anchored to the window, so it gets the window's size by hand.
    root->setSize(QSizeF(1200, 900));
    window.show();
    if (!bench::waitForFrame(window, [this] { return view() != nullptr; })) {
      throw std::runtime_error("the design editor did not show");
    }
    const QDeadlineTimer laidOut(std::chrono::seconds(10));
    // A frame may show before the layout has told the viewport its size, so events are handled
    // until the size is there, for ten seconds at most.
    while (view()->engine()->model().viewport.viewportSize == std::nullopt && !laidOut.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }
  // The QML goes first, while the engine, the scope and the workspace it is bound to still exist;
  // settling then lets its deferred work run. The workspace is disposed before the catalog it was
  // built on.
  ~EditorWindow() {
    root.reset();
    bench::settle();
    workspace->dispose();
    catalog->dispose();
  }

  // Searches the item tree anew on each call, and gives null while the QML has not made the
  // viewport yet.
  QQuickItem* pad() const {
    return namedItem(window.contentItem(), QStringLiteral("trevix-code-design-viewport"));
  }
  // The viewport item exposes the view through its "editor" property. Null is a normal answer
  // here: the constructor waits for frames until it is gone.
  DesignEditorView* view() const {
    QQuickItem* canvas = pad();
    return canvas ? qobject_cast<DesignEditorView*>(canvas->property("editor").value<QObject*>())
                  : nullptr;
  }
  // Dereferences the view unchecked, so it may be used only once the constructor has seen the view
  // appear.
  DesignEditorState& editor() const { return *view()->engine(); }
  // Asks the viewport item how often it has painted its drafts. benchDrawing compares two readings
  // to tell a frame with the new point from any other frame. The count stays 0 if the call can't
  // be made.
  int draftsPaints() const {
    int count = 0;
    QMetaObject::invokeMethod(pad(), "draftsPaintCount", Q_RETURN_ARG(int, count));
    return count;
  }
  // Turns a canvas point into window coordinates, first by the editor's current pan and zoom, then
  // by the item's place in the window. The result holds only until the transform changes.
  QPointF scene(double x, double y) const {
    return pad()->mapToScene(editor().model().viewport.matrix.toViewport({x, y}));
  }
  // Sends the event directly to the window, so it has been handled when this returns. A release
  // reports no button as held, since Qt's button state leaves out the one just let go.
  void mouse(QEvent::Type type, QPointF at) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, at, window.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &event);
  }

  // The clock and the engine come first, so they are destroyed last, after the window, the item
  // and the providers that use them.
  SystemClock clock;
  QQmlEngine engine;
  // A fake gateway takes the backend's place, so the drawing and panning figures contain no
  // storage or network time.
  std::shared_ptr<sketches_test::FakeSketchesGateway> gateway =
      std::make_shared<sketches_test::FakeSketchesGateway>();
  std::shared_ptr<SketchCatalogProviderImpl> catalog =
      SketchCatalogProviderImpl::create({.cacheEnabled = false, .gateway = gateway});
  std::shared_ptr<SketchWorkspaceProviderImpl> workspace = SketchWorkspaceProviderImpl::create(
      catalog, std::make_shared<sketches_test::QuietConversations>(), clock);
  SketchWorkspaceScope* scope = nullptr;
  std::unique_ptr<QQuickItem> root;
  QQuickWindow window;
};

// ---- Drawing: a pointer move to the frame that shows it

void benchDrawing(int rounds) {
  EditorWindow shown(benchSketch("draw", "p", benchElements(1000, 24, false)));
  DesignEditorState& editor = shown.editor();
  // At this zoom the 2,000 canvas units over which the elements are spread take 400 pixels, so all
  // of them fit in the 1200 by 900 window and have to be drawn.
  editor.viewport().setViewportTransform({380, 230}, 0.2);
  editor.tools().designSelectTool(SketchTool::brush);
  bench::waitForFrame(shown.window, [] { return true; });
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    // Each round draws its own stroke 250 units below the last one, from y = 200 to y = 1700 with
    // the default seven rounds.
    shown.mouse(QEvent::MouseButtonPress, shown.scene(200, 200 + round * 250));
    // Lets the frame of the press pass, so its work is not counted in the first move.
    bench::waitForFrame(shown.window, [] { return true; });
    for (int step = 1; step <= 60; ++step) {
      // Read before the move is sent; read afterwards, it could already include the paint the loop
      // is waiting for.
      const int before = shown.draftsPaints();
      const auto start = SteadyClock::now();
      // Each move goes 30 units to the right, 6 pixels at this zoom, up to x = 2000, and wavers by
      // up to 72 units so that the stroke is no straight line.
      shown.mouse(QEvent::MouseMove, shown.scene(200 + step * 30, 200 + round * 250 + (step % 7) * 12));
      // A frame alone is not enough, because it may have been drawn without the new point; the
      // wait ends only when the drafts have been painted again.
      bench::waitForFrame(shown.window, [&] { return shown.draftsPaints() > before; });
      times.push_back(bench::millisecondsSince(start));
    }
    shown.mouse(QEvent::MouseButtonRelease, shown.scene(2000, 200 + round * 250));
    // Keeps the frame that follows the finished stroke out of the next round.
    bench::waitForFrame(shown.window, [] { return true; });
  }
  std::printf("drawing on 1,000 elements at zoom 0.2, move to frame: median %.2f ms, "
              "95th percentile %.2f ms (goal 16 ms)\n",
              bench::median(times), percentile(times, 0.95));
}

// ---- Pan and zoom: each trackpad update to its frame

void benchPanZoom(int rounds) {
  EditorWindow shown(benchSketch("pan", "p", benchElements(1000, 24, false)));
  DesignEditorState& editor = shown.editor();
  // At zoom 1 the elements cover more canvas than the window can show, so panning brings other
  // elements into view.
  editor.viewport().setViewportTransform({-500, -500}, 1.0);
  bench::waitForFrame(shown.window, [] { return true; });
  std::vector<double> pans;
  std::vector<double> zooms;
  // Worked out once, under the starting transform, and kept: the fingers stay at one place in the
  // window while the canvas moves beneath them.
  const QPointF fingers = shown.scene(1100, 1100);
  for (int round = 0; round < rounds; ++round) {
    // One gesture a round holds both parts, 30 pans and then 30 pinches, and is ended before the
    // next round begins another.
    editor.viewport().trackpadPanZoomStart({.position = fingers});
    for (int step = 1; step <= 30; ++step) {
      const auto start = SteadyClock::now();
      // The pan grows from step to step, reaching 360 across and 180 down. The horizontal
      // direction changes with each round, so the view does not run off to one side.
      editor.viewport().trackpadPanZoomUpdate(
          {.position = fingers, .pan = {step * 12.0 * (round % 2 ? -1 : 1), step * 6.0}, .scale = 1});
      // Any frame after the update will do here, as there is no drafts paint to wait for as in
      // benchDrawing.
      bench::waitForFrame(shown.window, [] { return true; });
      pans.push_back(bench::millisecondsSince(start));
    }
    for (int step = 1; step <= 30; ++step) {
      const auto start = SteadyClock::now();
      // Even rounds zoom in, from 1.02 to 1.6, and odd rounds zoom out, from 0.98 to 0.4, with the
      // pan back at zero.
      editor.viewport().trackpadPanZoomUpdate(
          {.position = fingers, .pan = {}, .scale = 1 + step * (round % 2 ? -0.02 : 0.02)});
      bench::waitForFrame(shown.window, [] { return true; });
      zooms.push_back(bench::millisecondsSince(start));
    }
    editor.viewport().trackpadPanZoomEnd();
    bench::waitForFrame(shown.window, [] { return true; });
  }
  std::printf("trackpad pan on 1,000 elements at zoom 1, update to frame: median %.2f ms, "
              "95th percentile %.2f ms\n",
              bench::median(pans), percentile(pans, 0.95));
  std::printf("trackpad pinch on 1,000 elements, update to frame: median %.2f ms, "
              "95th percentile %.2f ms\n",
              bench::median(zooms), percentile(zooms, 0.95));
}

// ---- One commit to "saved" on the embedded backend

// The engine's view without a window: no frames, sheets or clipboard.
class QuietHost final : public DesignEditorHost {
 public:
  // The same size that benchCommit passes to scheduleViewportTransform; keep the two equal.
  std::optional<QSizeF> viewportBoxSize() const override { return QSizeF(1000, 800); }
  // Global and viewport positions are the same here, so the pointer positions in benchCommit can
  // be given directly in viewport coordinates.
  QPointF globalToViewport(QPointF global) const override { return global; }
  double screenWidth() const override { return 1200; }
  // Nothing schedules a frame for the editor, so whoever uses this host has to run its frames by
  // hand, as benchCommit does.
  void requestFrame() override {}
  void takeFocus() override {}
  void changed(unsigned) override {}
  // Ends at once without a text, like the other prompts below, so the editor never waits for a
  // user.
  QCoro::Task<std::optional<std::string>> showTextSheet(DesignTextSheetRequest) override { co_return std::nullopt; }
  QCoro::Task<const IconCatalogEntry*> showIconChooser() override { co_return nullptr; }
  QCoro::Task<void> showBrushThickness(RivuSketchMarkerStrength,
                                       std::function<void(RivuSketchMarkerStrength)>) override {
    co_return;
  }
  QCoro::Task<std::optional<std::string>> clipboardText() override { co_return std::nullopt; }
  void setClipboardText(std::string) override {}
};

// Drives the editor engine without a window, through the real workspace, catalog and gateway down
// to the embedded backend, so the figure is the cost of the commit and its save and contains no
// drawing.
void benchCommit(int rounds) {
  bench::BenchBoardProject project(0);
  // Holds the proposal journal, and is declared before the gateway that is given its path.
  const bench::TemporaryRoot temporary("design-editor");
  const std::filesystem::path& journal = temporary.path();
  const auto telemetry = std::make_shared<RivuReadTelemetry>(project.clock, [](const std::string&) {});
  const auto gateway = RivuFoundationWorkspaceGateway::create(
      RivuGatewayServices{.backend = project.backend,
                          .auth = AuthGatewayImpl::create(project.backend->services().authentication),
                          .telemetry = telemetry,
                          .proposalJournalRoot = journal},
      std::make_shared<RivuProjectConversationGatewayImpl>(
          project.backend,
          std::make_shared<RivuProjectConversationRegistries>(project.clock, telemetry)),
      project.foundation, project.clock);
  const auto preferences = EmbeddedPreferencesStore::create(":memory:");
  const auto catalog = SketchCatalogProviderImpl::create(
      {.cacheEnabled = false,
       .gateway = std::make_shared<WorkspaceSketchesGateway>(gateway, nullptr),
       .localState = SketchLocalState::create(preferences)});
  // The project is bound before the sketch is saved into it.
  bench::awaitTask(catalog->bindProject(project.projectId));
  const auto workspace = SketchWorkspaceProviderImpl::create(
      catalog, std::make_shared<sketches_test::QuietConversations>(), project.clock);
  const RivuSketch sketch = benchSketch("sketch-bench", project.projectId, benchElements(500, 100, true));
  // The catalog and the sketch are passed as parameters, which are kept in the coroutine's frame;
  // captures would live only as long as the lambda object. Saving first means that the timed
  // commits change a sketch the backend already holds.
  bench::awaitTask([](std::shared_ptr<SketchCatalogProviderImpl> c, RivuSketch s) -> QCoro::Task<void> {
    co_await c->saveSketch(std::move(s));
  }(catalog, sketch));
  workspace->open(sketch);
  // The editor gets a plain pointer to it, so it is declared first and outlives the editor.
  QuietHost host;
  // Saves go to the workspace, whose saveStatus the loop below watches. The latest version comes
  // from there too, or is the starting sketch when the workspace has none.
  const auto editor = DesignEditorState::create(
      {.sketch = sketch,
       .onSave = [workspace](RivuSketch version) { return workspace->saveEditing(std::move(version)); },
       .sketches = catalog,
       .latestSketch = [workspace, sketch] { return workspace->latestSketch(sketch.id).value_or(sketch); },
       .localState = catalog->localState(),
       .host = &host,
       .clock = &project.clock});
  editor->open();
  // Only schedules the transform; the frame run on the next line applies it, because QuietHost
  // ignores frame requests. Both come before the first pointer event, whose position is read
  // through the transform.
  editor->viewport().scheduleViewportTransform(QSizeF(1000, 800));
  editor->frames().runFrame();
  editor->tools().designSelectTool(SketchTool::brush);
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = SteadyClock::now();
    // Moves each stroke 40 to the right of the last, so the commits differ: rounds 0 to 6 start at
    // x = 300 to 540.
    const QPointF at(300 + round * 40, 300);
    // Down, move and up with the same pointer id make one stroke, and so one commit.
    editor->tools().pointerDown({.pointer = 1, .position = at});
    editor->tools().pointerMove({.pointer = 1, .position = at + QPointF(60, 40)});
    editor->tools().pointerUp({.pointer = 1, .position = at + QPointF(120, 10)});
    const QDeadlineTimer bound(std::chrono::seconds(60));
    // The status still reads saved from the round before until the new save changes it, so pending
    // work gets a turn before the loop looks at it.
    QCoreApplication::processEvents();
    while (workspace->saveStatus() != SketchSaveStatus::saved && !bound.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    times.push_back(bench::millisecondsSince(start));
  }
  // Taken down in the reverse order of creation. The editor goes first, and settling lets work it
  // has left on the event loop finish while the workspace, catalog and gateway are still there.
  editor->dispose();
  bench::settle();
  workspace->dispose();
  catalog->dispose();
  gateway->dispose();
  std::printf("one commit on 500 strokes of 100 points to saved, embedded backend: median %.2f ms "
              "(goal 100 ms)\n",
              bench::median(times));
}

// ---- The stored history of 200 versions

void benchHistoryWrite(int rounds) {
  const auto preferences = EmbeddedPreferencesStore::create(":memory:");
  // The store is loaded before the first write, and outside the timed part.
  bench::awaitTask(preferences->load());
  RivuSketch sketch = benchSketch("history", "p", benchElements(50, 24, false));
  std::vector<SketchVersion> undo;
  std::vector<SketchVersion> redo;
  // Each step moves one element by 1 and keeps full copies of the sketch, so the encoder gets 200
  // separate versions; each of the 50 elements moves twice.
  for (int i = 0; i < 100; ++i) {
    sketch.elements[static_cast<std::size_t>(i % 50)].x += 1;
    undo.push_back(std::make_shared<const RivuSketch>(sketch));
    redo.push_back(std::make_shared<const RivuSketch>(sketch));
  }
  // The editor encodes on a pool thread and stores on the event loop: measured apart, the store
  // against a frame's goal.
  std::vector<double> stores;
  // Timed on this thread as well, although the printed line speaks of a pool thread: the figure is
  // the encoding alone, without any hand-over between threads.
  std::vector<double> encodes;
  std::size_t bytes = 0;
  // Three times the rounds, 21 by default, as a single pass is short.
  for (int round = 0; round < rounds * 3; ++round) {
    auto start = SteadyClock::now();
    std::string value = DesignEditorHistory::encode(sketch, undo, redo);
    encodes.push_back(bench::millisecondsSince(start));
    // Read before the value is moved into the store call below.
    bytes = value.size();
    start = SteadyClock::now();
    // Writes the same key each time, so every round after the first replaces a stored history. The
    // store and the text are parameters so that the coroutine's frame holds them.
    bench::awaitTask([](std::shared_ptr<EmbeddedPreferencesStore> store, std::string v) -> QCoro::Task<void> {
      co_await store->setString(SketchLocalState::historyKey("p", "history"), std::move(v));
    }(preferences, std::move(value)));
    stores.push_back(bench::millisecondsSince(start));
  }
  std::printf("stored history of 200 versions of 50 elements (%zu bytes): the store on the event "
              "loop median %.2f ms (goal 8 ms); the encoding on a pool thread median %.2f ms\n",
              bytes, bench::median(stores), bench::median(encodes));
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  // Has to happen before benchMain creates the QGuiApplication, which picks its platform plugin
  // then. A platform the caller has set is left alone.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return trevix::bench::benchMain<QGuiApplication>(argc, argv, "trevix_design_editor_bench", {},
                                                   [](auto arguments) {
    const int rounds = arguments.rounds;
    trevix::benchDrawing(rounds);
    trevix::benchPanZoom(rounds);
    trevix::benchCommit(rounds);
    trevix::benchHistoryWrite(rounds);
    return 0;
  });
}
