/*
 * Turns raw pointer events into viewport gestures, drafts and finished elements. A press is
 * recorded first, then goes to a pinch, a pan or a drawing start, and moves are tested in a
 * similar order. A release passes through releasePointer(), which claims it for the viewport or
 * the suppression before a drawing may end. Drafts live in the model's tool state, where
 * toolPointer names the one pointer that draws, and the document part makes elements of them on
 * release.
 */
#include "sketches/editor/design_editor_tools.h"

#include "sketches/editor/design_editor_document.h"
#include "sketches/editor/design_editor_gestures.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_host.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_viewport.h"

#include <algorithm>
#include <cmath>

namespace trevix {

// Defined by exclusion: a tool added to the enum counts as drawing and falls into the default
// branches below, which track placementPoint.
bool DesignEditorTools::isDrawingTool(SketchTool tool) {
  return tool != SketchTool::select && tool != SketchTool::navigate;
}

// pointerUp() sends a drawing tool that is neither the brush nor listed here to finishShape(), so
// a new placing tool must be added here.
bool DesignEditorTools::isPlacingTool(SketchTool tool) {
  return tool == SketchTool::text || tool == SketchTool::annotation || tool == SketchTool::icon;
}

void DesignEditorTools::initialiseTool() {
  DesignToolState& tools = m_editor.mutableModel().tools;
  if (tools.toolInitialised) return;
  tools.toolInitialised = true;
  // The comparison is strict: a width of 759 starts with navigate, 760 with select.
  tools.activeTool = m_editor.host().screenWidth() < DesignEditorRules::kNarrowScreen
                         ? SketchTool::navigate
                         : SketchTool::select;
  m_editor.rebuild(DesignEditorChange::tool);
  m_editor.synchronizeController();
}

// Choosing the tool that is already active still clears the selection and drops the drafts.
void DesignEditorTools::designSelectTool(SketchTool tool) {
  m_editor.gestures().cancelPendingElementEditTap();
  m_editor.gestures().cancelNavigationTarget();
  DesignEditorModel& model = m_editor.mutableModel();
  model.tools.activeTool = tool;
  model.document.selectedElementIds.clear();
  model.document.canvasSelected = false;
  m_editor.document().dropDrafts();
  m_editor.rebuild(DesignEditorChange::tool | DesignEditorChange::selection |
                   DesignEditorChange::drafts);
  m_editor.synchronizeController();
}

QCoro::Task<void> DesignEditorTools::designShowBrushThickness() {
  designSelectTool(SketchTool::brush);
  const auto guard = weakGuard(&m_editor);
  DesignEditorHost* host = &m_editor.host();
  const RivuSketchMarkerStrength current = m_editor.model().tools.brushStrength;
  // The sheet may report a strength after the editor has gone, so each call locks the guard anew.
  // Nothing after the co_await touches the editor.
  co_await host->showBrushThickness(current, [guard](RivuSketchMarkerStrength strength) {
    const auto self = guard.lock();
    if (self && self->isShown()) self->tools().setBrushStrength(strength);
  });
}

void DesignEditorTools::setBrushStrength(RivuSketchMarkerStrength strength) {
  m_editor.mutableModel().tools.brushStrength = strength;
  m_editor.rebuild(DesignEditorChange::tool);
  m_editor.synchronizeController();
}

void DesignEditorTools::pointerDown(const DesignPointerEvent& event) {
  m_editor.host().takeFocus();
  DesignEditorModel& model = m_editor.mutableModel();
  DesignToolState& tools = model.tools;
  // Recorded before any return below, since drawing and the end of a suppression both depend on
  // which pointers are down.
  tools.activePointers.insert(event.pointer);
  if (event.kind == DesignPointerKind::touch) {
    // A repeated press of a known touch updates its position but must not enter the order twice.
    if (!tools.touchPositions.contains(event.pointer)) tools.touchOrder.push_back(event.pointer);
    tools.touchPositions[event.pointer] = event.position;
    // A further finger during a pinch is tracked but starts nothing.
    if (tools.pinchActive) return;
    if (m_editor.viewport().beginTouchViewportGesture()) return;
  }
  if (!isDrawingTool(tools.activeTool)) {
    // Without a drawing tool, only a touch beside the canvas surface starts a pan here, and only
    // if no pan is running.
    if (event.kind == DesignPointerKind::touch && !tools.toolGestureSuppressed &&
        !model.viewport.touchPanActive &&
        !m_editor.viewport().isOnCanvasSurface(event.position)) {
      model.viewport.touchPanPointer = event.pointer;
      m_editor.viewport().startTouchViewportPan(event.position);
    }
    return;
  }
  if (tools.toolGestureSuppressed) return;
  startDrawing(event);
}

void DesignEditorTools::startDrawing(const DesignPointerEvent& event) {
  DesignToolState& tools = m_editor.mutableModel().tools;
  tools.toolPointer = event.pointer;
  tools.gestureInProgress = true;
  const SketchPointF p = m_editor.viewport().designScenePoint(event.position);
  switch (tools.activeTool) {
    case SketchTool::brush:
      tools.strokePoints->clear();
      tools.strokePoints->push_back({p.x, p.y});
      break;
    case SketchTool::roundedRectangle:
    case SketchTool::ellipse:
      // Both corners start at the press, so the draft spans nothing until the first move.
      tools.shapeStart = p;
      tools.shapeEnd = p;
      break;
    default:
      tools.placementPoint = p;
      break;
  }
  m_editor.rebuild(DesignEditorChange::drafts);
}

void DesignEditorTools::pointerMove(const DesignPointerEvent& event) {
  DesignEditorModel& model = m_editor.mutableModel();
  DesignToolState& tools = model.tools;
  if (event.kind == DesignPointerKind::touch) {
    const auto found = tools.touchPositions.find(event.pointer);
    // Stored before the pinch update below, which is given no event and so depends on the recorded
    // positions.
    if (found != tools.touchPositions.end()) found->second = event.position;
  }
  if (tools.pinchActive) {
    m_editor.viewport().updateTouchViewportGesture();
    return;
  }
  // Tested before the pan, so a finger left down after a pinch neither pans nor draws.
  if (tools.toolGestureSuppressed) return;
  if (model.viewport.touchPanPointer == event.pointer) {
    m_editor.viewport().updateTouchViewportPan(event.position);
    return;
  }
  // A second pointer pauses the drawing. It resumes if that pointer lifts first; if the drawing
  // pointer lifts first, pointerUp() cancels the draft.
  if (!isDrawingTool(tools.activeTool) || tools.toolPointer != event.pointer ||
      tools.activePointers.size() != 1) {
    return;
  }
  continueDrawing(event);
}

void DesignEditorTools::continueDrawing(const DesignPointerEvent& event) {
  DesignToolState& tools = m_editor.mutableModel().tools;
  const SketchPointF p = m_editor.viewport().designScenePoint(event.position);
  switch (tools.activeTool) {
    case SketchTool::brush: {
      // Points closer than 2 units to the last are dropped, without a redraw.
      if (!tools.strokePoints->empty()) {
        // With the last point at (100, 100), a move to (101, 101) is about 1.41 away and dropped,
        // while (102, 100) is exactly 2 away and kept.
        const RivuSketchPoint& last = tools.strokePoints->back();
        if (std::hypot(p.x - last.x, p.y - last.y) < DesignEditorRules::kStrokePointSpacing) {
          return;
        }
      }
      tools.strokePoints->push_back({p.x, p.y});
      break;
    }
    case SketchTool::roundedRectangle:
    case SketchTool::ellipse:
      tools.shapeEnd = p;
      break;
    default:
      tools.placementPoint = p;
      break;
  }
  m_editor.rebuild(DesignEditorChange::drafts);
}

// Forgets the pointer, then lets the pinch, the suppression and the pan claim the release in that
// order. The removal comes first because the emptiness tests here and in pointerUp() must not
// count the lifted pointer.
bool DesignEditorTools::releasePointer(const DesignPointerEvent& event) {
  DesignEditorModel& model = m_editor.mutableModel();
  DesignToolState& tools = model.tools;
  tools.activePointers.erase(event.pointer);
  tools.touchPositions.erase(event.pointer);
  std::erase(tools.touchOrder, event.pointer);
  if (tools.pinchActive) {
    const std::vector<int>& pinch = model.viewport.pinchPointers;
    // Only a finger of the pinch ends it; lifting a third one leaves it running.
    if (std::find(pinch.begin(), pinch.end(), event.pointer) != pinch.end()) {
      m_editor.viewport().endTouchViewportGesture();
    }
    finishSuppressedToolGestureIfReady();
    return true;
  }
  if (tools.toolGestureSuppressed) {
    finishSuppressedToolGestureIfReady();
    return true;
  }
  if (model.viewport.touchPanPointer == event.pointer) {
    m_editor.viewport().endTouchViewportPan();
    return true;
  }
  return false;
}

void DesignEditorTools::pointerUp(const DesignPointerEvent& event) {
  if (releasePointer(event)) return;
  DesignToolState& tools = m_editor.mutableModel().tools;
  if (!isDrawingTool(tools.activeTool) || tools.toolPointer != event.pointer) return;
  const SketchPointF p = m_editor.viewport().designScenePoint(event.position);
  // Cleared before the document and history calls below, so they find the gesture already ended.
  tools.toolPointer.reset();
  tools.gestureInProgress = false;
  if (!tools.activePointers.empty()) {
    cancelPlacement();
  } else if (tools.activeTool == SketchTool::brush) {
    if (!tools.strokePoints->empty()) {
      // The release point skips the spacing test, so a tap at (50, 60) yields two equal points and
      // still makes a stroke.
      tools.strokePoints->push_back({p.x, p.y});
      m_editor.document().finishStroke(tools.brushStrength);
    }
  } else if (isPlacingTool(tools.activeTool)) {
    m_editor.document().placeElement(tools.activeTool, p);
  } else {
    m_editor.document().finishShape(tools.activeTool, p);
  }
  // Reached after a cancelled draft too, so a sketch that arrived from elsewhere during the
  // gesture is not left waiting.
  m_editor.history().applyPendingExternalSketch();
}

// Ends the gesture as pointerUp() does, but drops the draft and creates nothing.
void DesignEditorTools::pointerCancel(const DesignPointerEvent& event) {
  if (releasePointer(event)) return;
  DesignToolState& tools = m_editor.mutableModel().tools;
  if (!isDrawingTool(tools.activeTool) || tools.toolPointer != event.pointer) return;
  tools.toolPointer.reset();
  tools.gestureInProgress = false;
  cancelPlacement();
  m_editor.history().applyPendingExternalSketch();
}

void DesignEditorTools::cancelPlacement() {
  // Redraws only when there was a draft to drop.
  if (m_editor.document().dropDrafts()) m_editor.rebuild(DesignEditorChange::drafts);
}

void DesignEditorTools::finishSuppressedToolGestureIfReady() {
  DesignToolState& tools = m_editor.mutableModel().tools;
  // The flag keeps several releases before the frame from scheduling the callback twice.
  if (!tools.activePointers.empty() || tools.suppressionReleaseScheduled) return;
  tools.suppressionReleaseScheduled = true;
  const auto guard = weakGuard(&m_editor);
  m_editor.frames().schedule(DesignEditorFrameScheduler::Kind::suppressionRelease, [guard] {
    const auto self = guard.lock();
    if (!self) return;
    DesignToolState& state = self->mutableModel().tools;
    // Cleared before the tests below: if a new pointer is down by now, the suppression stays, and
    // the next release of all pointers can schedule again.
    state.suppressionReleaseScheduled = false;
    if (!self->isShown() || !state.activePointers.empty()) return;
    state.toolGestureSuppressed = false;
    self->history().applyPendingExternalSketch();
  });
}

}  // namespace trevix
