#pragma once

// The design editor's selection and navigation gestures: taps (a double tap within 300 ms edits a
// text, annotation or icon, or reaches behind an outlined shape), the navigate tool's taps that
// mark the elements under the finger one after another (a second tap within 2 s selects the
// marked one), the marquee, moves (a surface carries the elements whose centre lies on it),
// single and group resizes, each one history step at its end when it changed something, and
// their undoing when a pinch begins.
//
// Lifetime: a part of DesignEditorState, made and destroyed with it; its timers are the clock's.

#include "base/clock.h"
#include "models/rivu_sketch_element.h"
#include "sketches/editor/design_editor_types.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class DesignEditorState;

class DesignEditorGestures {
 public:
  explicit DesignEditorGestures(DesignEditorState& editor);
  ~DesignEditorGestures();

  // Marker overlap follows the samples along its polyline, grown by half the stroke; every other
  // kind overlaps with positive area.
  static bool selectionOverlapsElement(const SketchRect& rect, const RivuSketchElement& element);
  double hitTolerance(const RivuSketchElement& element) const;
  std::vector<RivuSketchElement> hitCandidatesAt(QPointF global) const;

  // The canvas background (select and navigate tools).
  void handleCanvasTap(QPointF global);
  void startCanvasInteraction(QPointF global);
  void updateCanvasInteraction(QPointF global);
  void endCanvasInteraction();
  void cancelCanvasInteraction();

  // Elements, the resize handle and the group frame.
  void handleElementTap(const RivuSketchElement& element, bool editable,
                        std::optional<QPointF> global);
  void startMoving(const RivuSketchElement& element, QPointF global);
  void startMovingElements(const std::vector<std::string>& ids, QPointF global);
  void moveSelected(QPointF global);
  void endMoving();
  void startElementResize(const RivuSketchElement& element, QPointF global);
  void resizeElement(const std::string& id, QPointF global);
  void endElementResize();
  void startGroupResize(const std::vector<RivuSketchElement>& elements, QPointF global);
  void resizeGroup(QPointF global);
  void endGroupResize();

  void cancelPendingElementEditTap();
  void cancelNavigationTarget();
  void cancelSelectionInteractionForViewport();
  bool navigationTargetArmed() const { return m_navigationTimer != nullptr; }
  bool editTapWindowOpen() const { return m_editTapTimer != nullptr; }
  void stop();

 private:
  bool suppressed() const;
  void handleNavigationTap(QPointF global);
  void startMarqueeSelection(QPointF global);
  void updateMarqueeSelection(QPointF global);
  void endMarqueeSelection();
  void cancelMarqueeSelection();
  void openEditTapWindow(const std::string& id);
  void finishResize();
  // The end of a move or resize: a history step and a save when it changed something.
  void finishGesture(bool changed);
  // The working copy with these elements in place of those of the same ids.
  void applyChanged(const std::vector<RivuSketchElement>& changed);

  DesignEditorState& m_editor;
  std::unique_ptr<Timer> m_editTapTimer;
  std::unique_ptr<Timer> m_navigationTimer;
};

}  // namespace trevix
