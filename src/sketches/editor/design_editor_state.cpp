/*
 * Builds the editor engine and runs it from opening to disposal. The constructor hands each part a
 * reference to this object, so the parts reach the model, the host and one another through it.
 * open() puts a compacted sketch in the model, starts listening and the restores, and ends with a
 * full rebuild. After that, changes reach the view through rebuild() and the controller through
 * synchronizeController(). Work put off to a frame here holds a weak guard and runs only while the
 * editor is shown.
 */
#include "sketches/editor/design_editor_state.h"

#include "base/clock.h"
#include "base/error.h"
#include "sketches/editor/design_editor_document.h"
#include "sketches/editor/design_editor_gestures.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_host.h"
#include "sketches/editor/design_editor_tools.h"
#include "sketches/editor/design_editor_viewport.h"
#include "sketches/rendering/sketch_drawing.h"
#include "sketches/workspace/sketch_editor_controller.h"

namespace trevix {

// Tests both pointers up front because host() and clock() dereference them unchecked. The
// constructor is private, so std::make_shared could not call it.
std::shared_ptr<DesignEditorState> DesignEditorState::create(Inputs inputs) {
  if (!inputs.host || !inputs.clock) {
    throw Error("invalid_argument", "The design editor needs its view and a clock.");
  }
  return std::shared_ptr<DesignEditorState>(new DesignEditorState(std::move(inputs)));
}

// Members initialise in declaration order: m_inputs precedes the frame lambda that copies its
// host, and the model and frames exist before a part receives *this. A part's constructor must not
// use a part declared after it.
DesignEditorState::DesignEditorState(Inputs inputs)
    : m_inputs(std::move(inputs)),
      m_frames([host = m_inputs.host] { host->requestFrame(); }),
      m_document(std::make_unique<DesignEditorDocument>(*this)),
      m_tools(std::make_unique<DesignEditorTools>(*this)),
      m_viewport(std::make_unique<DesignEditorViewport>(*this)),
      m_history(std::make_unique<DesignEditorHistory>(*this)),
      m_gestures(std::make_unique<DesignEditorGestures>(*this)) {
  m_model.document.sketch = std::make_shared<const RivuSketch>(m_inputs.sketch);
}

// Defined here because destroying the unique_ptr members needs the parts' complete types, which
// the header only declares.
DesignEditorState::~DesignEditorState() = default;

std::string DesignEditorState::designNow() const {
  return clock().now().toIso8601();
}

void DesignEditorState::open() {
  if (m_opened || m_disposed) return;
  m_opened = true;
  bool compacted = false;
  m_model.document.sketch = DesignEditorDocument::compacted(m_inputs.sketch, designNow(), &compacted);
  // Taken from the compacted elements, so it must follow the assignment above.
  m_model.document.nextElementNumber =
      SketchDrawing::designNextElementNumber(m_model.sketch().elements);
  m_history->listen();
  bindController();
  launch(m_viewport->restoreZoomScale(), "read the sketch's viewport");
  launch(m_history->restoreHistory(), "read the sketch's history");
  if (compacted) {
    const auto guard = weakGuard(this);
    // Not a history step: the legacy sizes are brought up to date once.
    m_frames.schedule(DesignEditorFrameScheduler::Kind::compactionSave, [guard] {
      const auto self = guard.lock();
      if (self && self->isShown()) self->history().queueSave(self->model().document.sketch);
    });
  }
  m_tools->initialiseTool();
  rebuild(DesignEditorChange::all);
}

void DesignEditorState::bindController() {
  if (!m_inputs.controller) return;
  const auto guard = weakGuard(this);
  // The trailing `this` is the owner key; unbind() and update() pass the same one.
  m_inputs.controller->bind(
      [guard]() -> QCoro::Task<void> {
        const auto self = guard.lock();
        if (!self) co_return;
        co_await self->history().designAttach();
      },
      this);
  m_frames.schedule(DesignEditorFrameScheduler::Kind::controllerSync, [guard] {
    const auto self = guard.lock();
    if (self && self->isShown()) self->synchronizeController();
  });
}

void DesignEditorState::setController(std::shared_ptr<SketchEditorController> controller) {
  if (controller == m_inputs.controller) return;
  if (m_inputs.controller) m_inputs.controller->unbind(this);
  m_inputs.controller = std::move(controller);
  // Before open() the controller is only stored, and open() binds it; after dispose() it stays
  // unbound.
  if (!isShown()) return;
  bindController();
  synchronizeController();
}

void DesignEditorState::dispose() {
  if (m_disposed) return;
  if (m_inputs.controller) m_inputs.controller->unbind(this);
  m_history->stopListening();
  m_gestures->stop();
  m_viewport->stop();
  // The last viewport and history are written now instead of after their debounce.
  m_viewport->saveZoomScaleNow();
  m_history->saveHistoryNow();
  m_frames.cancelAll();
  // Set last, so an opened editor still counts as shown and rebuild() still reaches the host
  // during the steps above.
  m_disposed = true;
}

void DesignEditorState::rebuild(unsigned changes) {
  if (m_disposed) return;
  m_inputs.host->changed(changes);
}

void DesignEditorState::synchronizeController() {
  if (!m_inputs.controller) return;
  m_inputs.controller->update({.tool = m_model.tools.activeTool,
                               .markerStrength = m_model.tools.brushStrength,
                               .hasElements = !m_model.sketch().elements.empty(),
                               .canRedo = !m_model.history.redoStack.empty(),
                               .canUndo = !m_model.history.undoStack.empty(),
                               .scale = m_model.viewport.zoomScale},
                              this);
}

}  // namespace trevix
