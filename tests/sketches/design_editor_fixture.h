/*
 * Lets a test drive a real DesignEditorState step by step and look at its model, its saves and its
 * stored values. SetUp loads the preferences and binds project "p", then the test calls open(),
 * which builds the editor, schedules its first layout and settles it. From there the helpers send
 * input either through the pointer tools or straight to the gestures, and frames run when the test
 * asks for them. The fake host, the preferences, the catalog and the controller belong to the
 * fixture and outlive each editor, so a second open() finds what the first one stored.
 */
#pragma once

// The design editor's engine without a window: a fake view host (a 1000 × 800 viewport at
// (100, 50), sheets answered from queues, an in-memory clipboard, frames run by hand), real
// preferences in memory, and the catalog over the scripted gateway, on a ManualClock. Pointer
// helpers take canvas points and send them as the view would, through the current matrix.

#include "backend/embedded/client/embedded_preferences_store.h"
#include "fake_sketches_gateway.h"
#include "quilm/press/icon_catalog.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_local_state.h"
#include "sketches/editor/design_editor_document.h"
#include "sketches/editor/design_editor_gestures.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_host.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_tools.h"
#include "sketches/editor/design_editor_viewport.h"
#include "sketches/workspace/sketch_editor_controller.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

using namespace std::chrono_literals;

// None of the coroutines here awaits anything, so each answer is ready as soon as it is asked for.
// Calls are counted or recorded for the test to inspect, and nothing resets those records between
// editors.
class FakeDesignHost final : public DesignEditorHost {
 public:
  std::optional<QSizeF> viewportBoxSize() const override { return box; }
  QPointF globalToViewport(QPointF global) const override { return global - origin; }
  double screenWidth() const override { return width; }
  void requestFrame() override { ++frameRequests; }
  void takeFocus() override { ++focusRequests; }
  void changed(unsigned changes) override {
    // The bits pile up over all calls, while changeCount tells how many calls there were. A test
    // interested in one action has to clear both first.
    changeMask |= changes;
    ++changeCount;
  }
  QCoro::Task<std::optional<std::string>> showTextSheet(DesignTextSheetRequest request) override {
    textRequests.push_back(request);
    std::optional<std::string> answer;
    // An empty queue answers like a dismissed sheet. A queued nullopt gives the same answer but
    // uses up an entry, which lets a test dismiss one sheet and answer the next.
    if (!textAnswers.empty()) {
      answer = textAnswers.front();
      textAnswers.pop_front();
    }
    co_return answer;
  }
  QCoro::Task<const IconCatalogEntry*> showIconChooser() override {
    ++iconRequests;
    const IconCatalogEntry* answer = nullptr;
    if (!iconAnswers.empty()) {
      answer = iconAnswers.front();
      iconAnswers.pop_front();
    }
    co_return answer;
  }
  QCoro::Task<void> showBrushThickness(
      RivuSketchMarkerStrength current,
      std::function<void(RivuSketchMarkerStrength)> onChoose) override {
    brushSheetOpenedWith.push_back(current);
    // Several choices can come from one opening of the sheet. They are reported in order, before
    // the task completes.
    for (const RivuSketchMarkerStrength choice : brushChoices) onChoose(choice);
    co_return;
  }
  QCoro::Task<std::optional<std::string>> clipboardText() override {
    co_return std::optional<std::string>(clipboard);
  }
  void setClipboardText(std::string text) override { clipboard = std::move(text); }

  // May be emptied to act as a view without a size, but open() dereferences it unless called with
  // layout = false.
  std::optional<QSizeF> box = QSizeF(1000, 800);
  QPointF origin{100, 50};
  // Independent of the viewport box: the choice of the first tool follows this width, not the 1000
  // of the box.
  double width = 1200;
  int frameRequests = 0;
  int focusRequests = 0;
  unsigned changeMask = 0;
  int changeCount = 0;
  std::optional<std::string> clipboard;
  std::deque<std::optional<std::string>> textAnswers;
  std::vector<DesignTextSheetRequest> textRequests;
  // The pointers are not owned, so the entries have to outlive the queue.
  std::deque<const IconCatalogEntry*> iconAnswers;
  int iconRequests = 0;
  std::vector<RivuSketchMarkerStrength> brushChoices;
  std::vector<RivuSketchMarkerStrength> brushSheetOpenedWith;
};

// The project is "p", the one SetUp binds and the storage keys use. The update stamp is one second
// after the creation stamp, so the sketch does not look freshly created.
inline RivuSketch blankSketch(const std::string& id = "s") {
  return RivuSketch::create("2026-01-01T00:00:00.000Z", id, "p", "Plan")
      .copyWith({.updatedAtIso8601 = std::string("2026-01-01T00:00:01.000Z")});
}

inline RivuSketchElement box(const std::string& id, RivuSketchElementKind kind, double x, double y,
                             double width, double height) {
  return {.id = id, .kind = kind, .x = x, .y = y, .width = width, .height = height};
}

class DesignEditorTest : public ManualClockTest {
 protected:
  // The editor goes first because it holds the catalog. The last flush lets work posted by both
  // disposals run while the members still exist.
  ~DesignEditorTest() override {
    close();
    catalog->dispose();
    flushEvents();
  }

  void SetUp() override {
    runTask(preferences->load());
    runTask(catalog->bindProject("p"));
    flushEvents();
  }

  // Opens the editor on `sketch`, lays it out and lets the restores finish.
  void open(RivuSketch sketch, bool newSketch = false, bool layout = true) {
    close();
    // Copied before `sketch` is moved away below. The storage keys and the latestSketch callback
    // go on using it.
    opening = sketch;
    editor = DesignEditorState::create(
        {.sketch = std::move(sketch),
         .onSave = [this](RivuSketch version) -> QCoro::Task<void> {
           saved.push_back(version);
           co_return;
         },
         .onAttach = [this](RivuSketch version) -> QCoro::Task<void> {
           attached.push_back(version);
           co_return;
         },
         .sketches = catalog,
         .latestSketch = [this] {
           // open() does not hand the sketch to the catalog, so until a version arrives there the
           // opening one stands in.
           return catalog->latestSketch(opening.id).value_or(opening);
         },
         .controller = controller,
         .localState = localState,
         .newSketch = newSketch,
         .host = &host,
         .clock = &clock});
    editor->open();
    if (layout) editor->viewport().scheduleViewportTransform(*host.box);
    settle();
  }
  // Does nothing without an editor, so open(), the tests and the destructor can all call it.
  // Events are flushed between dispose and reset so that work posted by the disposal still finds
  // the object.
  void close() {
    if (!editor) return;
    editor->dispose();
    flushEvents();
    editor.reset();
  }
  // Frames and posted work until nothing is left.
  void settle() {
    // Events can ask for frames and frames can post events, hence the alternation. The fixed
    // number of rounds keeps an animation that asks for frame after frame from looping forever.
    for (int round = 0; round < 4; ++round) {
      flushEvents();
      frame();
    }
    flushEvents();
  }
  void frame() { editor->frames().runFrame(); }

  const DesignEditorModel& model() const { return editor->model(); }
  const RivuSketch& sketch() const { return editor->model().sketch(); }
  // A reference into the current model. Copy an element that has to keep its old values across an
  // edit.
  const std::vector<RivuSketchElement>& elements() const { return sketch().elements; }

  // The global position of a canvas point under the current matrix.
  QPointF at(double x, double y) const {
    return host.origin + model().viewport.matrix.toViewport({x, y});
  }
  DesignPointerEvent pointer(int id, double x, double y,
                             DesignPointerKind kind = DesignPointerKind::mouse) const {
    return {.pointer = id, .kind = kind, .position = at(x, y)};
  }
  void down(double x, double y, int id = 1, DesignPointerKind kind = DesignPointerKind::mouse) {
    editor->tools().pointerDown(pointer(id, x, y, kind));
  }
  void move(double x, double y, int id = 1, DesignPointerKind kind = DesignPointerKind::mouse) {
    editor->tools().pointerMove(pointer(id, x, y, kind));
  }
  void up(double x, double y, int id = 1, DesignPointerKind kind = DesignPointerKind::mouse) {
    editor->tools().pointerUp(pointer(id, x, y, kind));
  }
  void click(double x, double y) {
    down(x, y);
    up(x, y);
  }
  void drag(double x0, double y0, double x1, double y1) {
    down(x0, y0);
    // The halfway move gives the gesture a point between its ends, as a real drag would.
    move((x0 + x1) / 2, (y0 + y1) / 2);
    move(x1, y1);
    up(x1, y1);
  }
  void stroke(double x0, double y0, double x1, double y1) {
    editor->tools().designSelectTool(SketchTool::brush);
    drag(x0, y0, x1, y1);
  }
  void select(SketchTool tool) { editor->tools().designSelectTool(tool); }
  // A canvas drag on the background or an element, as the view reports it.
  void canvasDrag(double x0, double y0, double x1, double y1) {
    // Calls the gestures directly and bypasses the pointer routing in tools(). The second point is
    // converted after the start, with whatever matrix holds by then.
    editor->gestures().startCanvasInteraction(at(x0, y0));
    editor->gestures().updateCanvasInteraction(at(x1, y1));
    editor->gestures().endCanvasInteraction();
  }
  std::optional<std::string> storedHistory() const {
    return preferences->getString(SketchLocalState::historyKey("p", opening.id));
  }
  std::optional<std::string> storedViewport() const {
    return preferences->getString(SketchLocalState::viewportKey("p", opening.id));
  }
  // A version written elsewhere, `seconds` after the opening one.
  void agentWrites(RivuSketch version) {
    gateway->push("p", {std::move(version)});
    flushEvents();
  }

  FakeDesignHost host;
  // The declaration order matters from here on: each initializer uses members above it.
  // Destruction runs the other way, so the editor goes before the controller, the catalog and the
  // host it points to.
  std::shared_ptr<EmbeddedPreferencesStore> preferences = EmbeddedPreferencesStore::create(":memory:");
  std::shared_ptr<SketchLocalState> localState = SketchLocalState::create(preferences);
  std::shared_ptr<sketches_test::FakeSketchesGateway> gateway =
      std::make_shared<sketches_test::FakeSketchesGateway>();
  std::shared_ptr<SketchCatalogProviderImpl> catalog = SketchCatalogProviderImpl::create(
      {.cacheEnabled = false, .gateway = gateway, .localState = localState});
  std::shared_ptr<SketchEditorController> controller = std::make_shared<SketchEditorController>();
  std::shared_ptr<DesignEditorState> editor;
  RivuSketch opening;
  std::vector<RivuSketch> saved;
  std::vector<RivuSketch> attached;
};

}  // namespace trevix::test
