/*
 * Turns pointer events into taps and drags on the canvas layers while passing them on to the
 * editor's tools. pointerDown() fixes the gesture's hit, and that hit decides which gesture calls
 * startDrag(), updateDrag() and endDrag() make, so the three must branch alike. A gesture ends as
 * a drag, as a tap, or as neither when its drag had no layer to act on. Between events only
 * m_gesture and the weak editor are kept; each handler locks the editor anew and does not act on
 * one that is gone or hidden.
 */
#include "sketches/editor/design_canvas_input.h"

#include "base/async/launch.h"
#include "sketches/editor/design_editor_document.h"
#include "sketches/editor/design_editor_gestures.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_tools.h"
#include "sketches/editor/design_editor_viewport.h"

namespace trevix {

namespace {

using Target = DesignCanvasHit::Target;

bool editableKind(RivuSketchElementKind kind) {
  return kind == RivuSketchElementKind::text || kind == RivuSketchElementKind::icon ||
         kind == RivuSketchElementKind::annotation;
}

std::vector<std::string> selectedIds(const DesignEditorModel& model) {
  std::vector<std::string> ids;
  for (const RivuSketchElement& element : model.selectedElements()) ids.push_back(element.id);
  return ids;
}

}  // namespace

DesignCanvasHit DesignCanvasInput::hitAt(QPointF global) const {
  const std::shared_ptr<DesignEditorState> editor = m_editor.lock();
  if (!editor || !editor->isShown()) return {};
  const DesignEditorModel& model = editor->model();
  // Unclamped: a handle or toolbar may reach past the card.
  const SketchPointF point =
      model.viewport.matrix.toCanvas(editor->viewport().viewportPoint(global));
  return DesignCanvasRouter::hitAt(model, point);
}

void DesignCanvasInput::pointerDown(const DesignPointerEvent& event) {
  const std::shared_ptr<DesignEditorState> editor = m_editor.lock();
  if (!editor || !editor->isShown()) return;
  // A second pointer leaves the running gesture as it is and reaches the tools alone. The hit is
  // taken before the tools see the press, so it reflects the model as it was when the pointer went
  // down.
  if (!m_gesture) {
    m_gesture = Gesture{.pointer = event.pointer,
                        .kind = event.kind,
                        .down = event.position,
                        .hit = hitAt(event.position)};
  }
  editor->tools().pointerDown(event);
}

void DesignCanvasInput::pointerMove(const DesignPointerEvent& event) {
  const std::shared_ptr<DesignEditorState> editor = m_editor.lock();
  if (!editor || !editor->isShown()) return;
  if (m_gesture && m_gesture->pointer == event.pointer && !m_gesture->failed) {
    if (!m_gesture->dragging) {
      const double slop = event.kind == DesignPointerKind::mouse ? kMouseSlop : kTouchSlop;
      // The distance must exceed the slop: moved sideways from x = 100, a mouse is still a tap at
      // 102 and a drag at 103, while a finger has to pass 118.
      if (DesignEditorRules::distance(event.position, m_gesture->down) > slop) {
        startDrag(*editor, *m_gesture);
      }
    }
    // The move that passes the slop also updates the drag at once, so the distance covered since
    // the press is not lost. A drag that startDrag() refused is skipped here.
    if (m_gesture && m_gesture->dragging) updateDrag(*editor, *m_gesture, event.position);
  }
  editor->tools().pointerMove(event);
}

void DesignCanvasInput::pointerUp(const DesignPointerEvent& event) {
  const std::shared_ptr<DesignEditorState> editor = m_editor.lock();
  if (!editor || !editor->isShown()) {
    // Dropped without ending the drag, since no shown editor is there to tell. A gesture left here
    // would keep the next press from starting its own.
    m_gesture.reset();
    return;
  }
  std::optional<Gesture> finished;
  if (m_gesture && m_gesture->pointer == event.pointer) {
    finished = m_gesture;
    m_gesture.reset();
    if (finished->dragging) endDrag(*editor, *finished, false);
  }
  editor->tools().pointerUp(event);
  if (finished && !finished->dragging && !finished->failed) tap(*editor, *finished, event.position);
}

void DesignCanvasInput::pointerCancel(const DesignPointerEvent& event) {
  const std::shared_ptr<DesignEditorState> editor = m_editor.lock();
  if (!editor || !editor->isShown()) {
    m_gesture.reset();
    return;
  }
  // A cancelled pointer never becomes a tap; a drag in progress ends through endDrag() before the
  // tools hear of the cancel.
  if (m_gesture && m_gesture->pointer == event.pointer) {
    const Gesture cancelled = *m_gesture;
    m_gesture.reset();
    if (cancelled.dragging) endDrag(*editor, cancelled, true);
  }
  editor->tools().pointerCancel(event);
}

void DesignCanvasInput::startDrag(DesignEditorState& editor, Gesture& gesture) {
  const DesignEditorModel& model = editor.model();
  DesignEditorGestures& gestures = editor.gestures();
  // Null when the hit names no element or its element is gone; a hit on a single element or its
  // handle then fails the gesture, and the release is no tap.
  const RivuSketchElement* element = model.element(gesture.hit.elementId);
  if (gesture.hit.target == Target::groupScaleHandle) {
    gestures.startGroupResize(model.selectedElements(), gesture.down);
  } else if (gesture.hit.groupFrame) {
    // Tested before the single element, so a hit on the group frame moves the whole selection.
    gestures.startMovingElements(selectedIds(model), gesture.down);
  } else if (gesture.hit.target == Target::resizeHandle && element) {
    const RivuSketchElement resized = *element;
    gestures.startElementResize(resized, gesture.down);
  } else if (gesture.hit.target == Target::element && element) {
    const RivuSketchElement moved = *element;
    gestures.startMoving(moved, gesture.down);
  } else if (gesture.hit.target == Target::background) {
    gestures.startCanvasInteraction(gesture.down);
  } else {
    // A toolbar button, or nothing: the pointer moved too far for a tap.
    gesture.failed = true;
    return;
  }
  gesture.dragging = true;
}

void DesignCanvasInput::updateDrag(DesignEditorState& editor, const Gesture& gesture,
                                   QPointF position) {
  DesignEditorGestures& gestures = editor.gestures();
  if (gesture.hit.target == Target::groupScaleHandle) {
    gestures.resizeGroup(position);
  } else if (gesture.hit.groupFrame || gesture.hit.target == Target::element) {
    gestures.moveSelected(position);
  } else if (gesture.hit.target == Target::resizeHandle) {
    gestures.resizeElement(gesture.hit.elementId, position);
  } else if (gesture.hit.target == Target::background) {
    gestures.updateCanvasInteraction(position);
  }
}

void DesignCanvasInput::endDrag(DesignEditorState& editor, const Gesture& gesture,
                                bool cancelled) {
  DesignEditorGestures& gestures = editor.gestures();
  if (gesture.hit.target == Target::groupScaleHandle) {
    gestures.endGroupResize();
  } else if (gesture.hit.groupFrame || gesture.hit.target == Target::element) {
    gestures.endMoving();
  } else if (gesture.hit.target == Target::resizeHandle) {
    gestures.endElementResize();
  } else if (gesture.hit.target == Target::background) {
    // Only the canvas interaction tells a cancel from a release; moves and resizes end the same
    // way for both.
    if (cancelled) {
      gestures.cancelCanvasInteraction();
    } else {
      gestures.endCanvasInteraction();
    }
  }
}

void DesignCanvasInput::tap(DesignEditorState& editor, const Gesture& gesture, QPointF position) {
  const RivuSketchElement* found = editor.model().element(gesture.hit.elementId);
  // Copied, as the actions below change the model that the pointer leads into: deleteElement()
  // would otherwise get an id owned by the element it removes.
  const std::optional<RivuSketchElement> element =
      found ? std::optional<RivuSketchElement>(*found) : std::nullopt;
  switch (gesture.hit.target) {
    case Target::toolbarButton:
      if (!element) return;
      switch (gesture.hit.action) {
        case DesignCanvasLayout::Action::edit:
          launch(editor.document().editElement(*element), "edit the sketch element");
          return;
        case DesignCanvasLayout::Action::tone:
          editor.document().cycleTone(*element);
          return;
        case DesignCanvasLayout::Action::duplicate:
          // Acts on the selection, not on the element looked up; the lookup only requires that the
          // button's element still exists.
          editor.document().duplicateSelection();
          return;
        case DesignCanvasLayout::Action::remove:
          editor.document().deleteElement(element->id);
          return;
      }
      return;
    case Target::resizeHandle:
      // A tap on the handle counts as a tap on its element, but without a position.
      if (element) editor.gestures().handleElementTap(*element, editableKind(element->kind), std::nullopt);
      return;
    case Target::element:
      if (element) editor.gestures().handleElementTap(*element, editableKind(element->kind), position);
      return;
    case Target::background:
      editor.gestures().handleCanvasTap(position);
      return;
    default:
      return;
  }
}

}  // namespace trevix
