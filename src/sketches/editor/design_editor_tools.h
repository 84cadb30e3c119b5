#pragma once

// The design editor's tools and its raw pointer routing: the first tool from the screen's width,
// choosing a tool and the brush thickness, and every pointer over the canvas area, whichever tool
// is active: a second touch turns into a pinch of the viewport, a touch off the canvas with the
// select or navigate tool pans it, and the drawing tools draw a stroke, drag out a shape or place
// an element (one pointer; the creation happens on release). A pinch suppresses tool gestures
// until every finger is up.
//
// Lifetime: a part of DesignEditorState, made and destroyed with it; the brush sheet's coroutine
// keeps the editor's WeakGuard.

#include "sketches/editor/design_editor_types.h"
#include "sketches/workspace/sketch_editor_controller.h"

#include <qcoro/qcorotask.h>

namespace trevix {

class DesignEditorState;

class DesignEditorTools {
 public:
  explicit DesignEditorTools(DesignEditorState& editor) : m_editor(editor) {}

  static bool isDrawingTool(SketchTool tool);
  static bool isPlacingTool(SketchTool tool);

  // Navigate on a screen narrower than 760, else select; once per editor.
  void initialiseTool();
  void designSelectTool(SketchTool tool);
  QCoro::Task<void> designShowBrushThickness();
  void setBrushStrength(RivuSketchMarkerStrength strength);

  void pointerDown(const DesignPointerEvent& event);
  void pointerMove(const DesignPointerEvent& event);
  void pointerUp(const DesignPointerEvent& event);
  void pointerCancel(const DesignPointerEvent& event);
  void cancelPlacement();
  void finishSuppressedToolGestureIfReady();

 private:
  // Steps 1 and 2 of a release or cancel; true when the pointer was the pinch's or suppression's.
  bool releasePointer(const DesignPointerEvent& event);
  void startDrawing(const DesignPointerEvent& event);
  void continueDrawing(const DesignPointerEvent& event);

  DesignEditorState& m_editor;
};

}  // namespace trevix
