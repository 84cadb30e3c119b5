#pragma once

// The design editor's numbers and the rules made of them, as plain functions: the elements a
// stroke, a drag or a click makes, where duplicates and pastes land, how far a move, a resize or a
// group resize may go, the viewport's bounds (strict, settled and elastic), its fitting, the
// gesture dead zone, the zoom label, and the sizes that keep handles and frames at their
// on-screen size over the zoom range. The engine's parts apply them; tests read them as tables.

#include "models/rivu_sketch_element.h"
#include "sketches/editor/design_editor_types.h"
#include "sketches/geometry/sketch_geometry.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct DesignEditorRules {
  static constexpr double kCanvas = sketch_geometry::kCanvasSize;

  // Viewport.
  static constexpr double kMinScale = 0.2;
  static constexpr double kMaxScale = 4.0;
  static constexpr double kNavigationMargin = 0.25;
  static constexpr double kOverscroll = 96;
  static constexpr double kZoomInFactor = 1.25;
  static constexpr double kZoomOutFactor = 0.8;
  static constexpr double kGestureDeadZone = 0.015;
  static constexpr double kNewSketchScaleFactor = 1.3;
  static constexpr double kFitMargin = 80;
  static constexpr SketchPointF kCanvasCenter{1100, 1100};
  static constexpr std::chrono::milliseconds kSettleDelay{16};
  static constexpr std::chrono::milliseconds kSettleDuration{180};
  static constexpr std::chrono::milliseconds kViewportSaveDelay{250};
  // A correction or settle smaller than these leaves the viewport where it is.
  static constexpr double kLooseTolerance = 0.01;
  static constexpr double kSettleTolerance = 0.1;

  // History.
  static constexpr std::size_t kHistoryLimit = 100;
  static constexpr std::chrono::milliseconds kHistorySaveDelay{120};

  // Tools and gestures.
  static constexpr double kNarrowScreen = 760;
  static constexpr double kStrokePointSpacing = 2;
  static constexpr double kStrokePadding = 4;
  static constexpr double kShapeClickThreshold = 28;
  static constexpr double kShapeClickWidth = 96;
  static constexpr double kShapeClickHeight = 72;
  static constexpr double kDuplicateStep = 28;
  static constexpr double kMinimumElementSize = 28;
  static constexpr double kMinimumSurfaceSize = 100;
  static constexpr double kMinimumGroupFactor = 0.05;
  static constexpr double kResizeEpsilon = 0.0001;
  static constexpr double kHitReach = 8;
  static constexpr std::chrono::milliseconds kEditTapWindow{300};
  static constexpr std::chrono::seconds kNavigationTargetWindow{2};

  // The box a stroke's marker takes: its points' extremes padded by the stroke width + 4, the
  // origin clamped to the canvas, at least twice the padding wide and high.
  static SketchRect markerBox(const std::vector<RivuSketchPoint>& points,
                              RivuSketchMarkerStrength strength);
  // The rectangle two points span.
  static SketchRect shapeRect(SketchPointF a, SketchPointF b);
  // A shape dragged less than 28 either way becomes at least 96 × 72 about its centre, pushed
  // back into the canvas.
  static SketchRect shapeBox(SketchPointF start, SketchPointF end);
  // How far copies of elements spanning `bounds` move for `steps` steps of 28: towards the room
  // right and down, else left and up, each limited by the room to the edge.
  static QPointF duplicateShift(const SketchRect& bounds, int steps);

  static SketchRect elementRect(const RivuSketchElement& element) {
    return sketch_geometry::elementRect(element);
  }
  static SketchRect boundsFor(const std::vector<RivuSketchElement>& elements);

  // A move of `bounds` by `delta`, kept on the canvas; a side already outside moves only inward.
  static QPointF moveDelta(const SketchRect& bounds, QPointF delta);
  // The element resized from its top-left corner by the drag `delta` (at least 28, a surface
  // 100), none when it cannot be: a limit below its minimum (an element within its minimum size
  // of the right or bottom edge) or a non-finite size.
  static std::optional<RivuSketchElement> resizedElement(const RivuSketchElement& origin,
                                                         QPointF delta);
  // The group scaled uniformly about the top-left of `bounds`, by the larger relative drag
  // component, within its minimum factor and the room to the canvas edge; none when a divisor is
  // not positive, the room is below the minimum or a coordinate would not be finite.
  static std::optional<std::map<std::string, RivuSketchElement>> resizedGroup(
      const std::map<std::string, RivuSketchElement>& origins, const SketchRect& bounds,
      QPointF delta, double* factorOut = nullptr);

  // The elastic (overscroll > 0) or clamped translation within the bounds of a canvas at
  // `scale` in a viewport of `size`.
  static QPointF boundedTranslation(QSizeF size, QPointF translation, double scale,
                                    double navigationMarginFraction = 0, double overscroll = 0);
  // 1 within the dead zone, then growing smoothly from it.
  static double gestureScaleRatio(double rawScale);
  static double clampScale(double scale);
  // Fits the canvas with 40 to spare on each side, never below 0.5 nor above 1.
  static double defaultViewportScale(QSizeF size);
  static QPointF centeredCanvasTranslation(QSizeF size, double scale);
  static double distance(QPointF a, QPointF b);

  // "125%": the scale in percent, halves away from zero.
  static std::string zoomLabel(double scale);
  // 1 / zoom within 0.25 .. 5 (handles, frames, tolerances); within 0.25 .. 4.5 (the toolbar).
  static double controlScale(double zoom);
  static double actionControlScale(double zoom);
  // Half the stroke width plus 8 screen points.
  static double hitTolerance(const RivuSketchElement& element, double zoom);
};

}  // namespace trevix
