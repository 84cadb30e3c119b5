#pragma once

// The design editor canvas's input: every pointer goes to the editor's raw pointer routing (the
// listener around the viewport, whichever tool is active), and the first pointer of a gesture
// also to the layer the router finds under it, as a tap (released within the slop) or a drag
// (started where it went down once it moved past the slop: 2 for a mouse, 18 for fingers and
// pens). The layer's callbacks run as the toolkit's gesture arena would order them: a drag's start
// and updates before the listener sees the move, a tap after the listener saw the release.
//
// Lifetime: owned by the canvas item, beside the engine it holds weakly; a gesture in progress
// when the engine goes is dropped. Runs on the GUI thread.

#include "sketches/editor/design_canvas_router.h"
#include "sketches/editor/design_editor_types.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class DesignEditorState;

class DesignCanvasInput {
 public:
  static constexpr double kMouseSlop = 2;
  static constexpr double kTouchSlop = 18;

  void setEditor(std::weak_ptr<DesignEditorState> editor) { m_editor = std::move(editor); }

  void pointerDown(const DesignPointerEvent& event);
  void pointerMove(const DesignPointerEvent& event);
  void pointerUp(const DesignPointerEvent& event);
  void pointerCancel(const DesignPointerEvent& event);
  // What lies under a position (for the toolbar's tooltips).
  DesignCanvasHit hitAt(QPointF global) const;
  bool isTracking() const { return m_gesture.has_value(); }

 private:
  struct Gesture {
    int pointer = 0;
    DesignPointerKind kind = DesignPointerKind::mouse;
    QPointF down;
    DesignCanvasHit hit;
    bool dragging = false;
    bool failed = false;
  };

  void startDrag(DesignEditorState& editor, Gesture& gesture);
  void updateDrag(DesignEditorState& editor, const Gesture& gesture, QPointF position);
  void endDrag(DesignEditorState& editor, const Gesture& gesture, bool cancelled);
  void tap(DesignEditorState& editor, const Gesture& gesture, QPointF position);

  std::weak_ptr<DesignEditorState> m_editor;
  std::optional<Gesture> m_gesture;
};

}  // namespace trevix
