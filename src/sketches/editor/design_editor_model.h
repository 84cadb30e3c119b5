#pragma once

// The one state of a design editor, in the groups its parts own: the document (working copy,
// selection, clipboard cascade), the tools and pointers (drafts, suppression), the viewport, the
// history and the selection gestures. Plain data: the parts of DesignEditorState change it and
// the view reads it. Sketches are held shared and immutable, so a history step costs one
// reference.

#include "models/rivu_sketch.h"
#include "sketches/editor/design_editor_types.h"
#include "sketches/workspace/sketch_editor_controller.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

using SketchVersion = std::shared_ptr<const RivuSketch>;

struct DesignDocumentState {
  SketchVersion sketch;
  // Insertion order.
  std::vector<std::string> selectedElementIds;
  bool canvasSelected = false;
  int nextElementNumber = 1;
  std::optional<std::string> lastCopiedText;
  int pasteCount = 0;
};

struct DesignToolState {
  SketchTool activeTool = SketchTool::select;
  bool toolInitialised = false;
  RivuSketchMarkerStrength brushStrength = RivuSketchMarkerStrength::regular;
  std::set<int> activePointers;
  std::map<int, QPointF> touchPositions;
  // Touches in the order they went down (the pinch takes the first two).
  std::vector<int> touchOrder;
  // The stroke being drawn grows in place, so that its painter repaints without a copy.
  std::shared_ptr<std::vector<RivuSketchPoint>> strokePoints =
      std::make_shared<std::vector<RivuSketchPoint>>();
  std::optional<int> toolPointer;
  std::optional<SketchPointF> shapeStart;
  std::optional<SketchPointF> shapeEnd;
  std::optional<SketchPointF> placementPoint;
  bool gestureInProgress = false;
  bool pinchActive = false;
  bool toolGestureSuppressed = false;
  bool suppressionReleaseScheduled = false;
};

struct DesignViewportState {
  DesignViewportMatrix matrix;
  std::optional<QPointF> trackpadFocalPoint;
  std::optional<SketchPointF> trackpadScenePoint;
  std::optional<double> trackpadStartScale;
  std::vector<int> pinchPointers;
  std::optional<SketchPointF> pinchScenePoint;
  double pinchStartScale = 1;
  double pinchStartDistance = 1;
  std::optional<SketchPointF> touchPanScenePoint;
  std::optional<int> touchPanPointer;
  bool touchPanActive = false;
  bool automaticViewportChange = false;
  bool viewportInteracting = false;
  bool viewportAnimating = false;
  bool zoomRestored = false;
  bool viewportTouched = false;
  std::optional<QSizeF> pendingViewportSize;
  std::optional<QSizeF> viewportSize;
  std::optional<double> restoredScale;
  std::optional<SketchPointF> restoredSceneCenter;
  double zoomScale = 1.0;
};

struct DesignHistoryState {
  // Oldest first; at most 100 each.
  std::vector<SketchVersion> undoStack;
  std::vector<SketchVersion> redoStack;
  SketchVersion gestureBaseSketch;
  SketchVersion pendingExternalSketch;
  bool historyRestored = false;
  bool historySaveRequested = false;
};

struct DesignGestureState {
  // Element id → the element as the move or resize began.
  std::map<std::string, RivuSketchElement> moveOrigins;
  std::map<std::string, RivuSketchElement> resizeOrigins;
  std::optional<SketchPointF> marqueeStart;
  std::optional<SketchPointF> marqueeEnd;
  std::optional<SketchPointF> moveStart;
  std::optional<SketchRect> moveBounds;
  std::optional<SketchPointF> resizeStart;
  std::optional<SketchRect> resizeBounds;
  std::optional<std::string> editTapElementId;
  std::optional<std::string> navigationTargetId;
  bool moved = false;
  bool resized = false;
};

struct DesignEditorModel {
  DesignDocumentState document;
  DesignToolState tools;
  DesignViewportState viewport;
  DesignHistoryState history;
  DesignGestureState gestures;

  const RivuSketch& sketch() const { return *document.sketch; }
  // The marquee's rectangle, or none while either corner is missing.
  std::optional<SketchRect> marqueeRect() const;
  // The selected ids that still name elements, in document order.
  std::vector<RivuSketchElement> selectedElements() const;
  // The id when exactly one element is selected.
  std::optional<std::string> selectedElementId() const;
  const RivuSketchElement* element(const std::string& id) const;
};

}  // namespace trevix
