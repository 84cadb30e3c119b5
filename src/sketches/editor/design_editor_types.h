#pragma once

// The values the design editor's engine trades with its view: raw pointer events (the view's
// scene coordinates stand for "global"), trackpad pan-zoom gestures with their cumulative pan and
// scale, the viewport's transformation (canvas point q at q × s + t in the viewport box), and the
// kinds of change after which the view redraws.

#include "sketches/geometry/sketch_geometry.h"

#include <QtCore/QPointF>
#include <QtCore/QSizeF>

namespace trevix {

enum class DesignPointerKind { touch, mouse, stylus, invertedStylus, unknown };

struct DesignPointerEvent {
  int pointer = 0;
  DesignPointerKind kind = DesignPointerKind::mouse;
  QPointF position;
};

// A trackpad gesture's state since it began: where the fingers are, how far they panned and the
// scale they pinched to.
struct DesignPanZoomEvent {
  QPointF position;
  QPointF pan;
  double scale = 1;
};

struct DesignViewportMatrix {
  QPointF translation;
  double scale = 1;

  SketchPointF toCanvas(QPointF viewport) const {
    return {(viewport.x() - translation.x()) / scale, (viewport.y() - translation.y()) / scale};
  }
  QPointF toViewport(SketchPointF canvas) const {
    return {canvas.x * scale + translation.x(), canvas.y * scale + translation.y()};
  }
  friend bool operator==(const DesignViewportMatrix&, const DesignViewportMatrix&) = default;
};

// What changed, so that the view redraws only the layers that show it.
struct DesignEditorChange {
  static constexpr unsigned document = 1u << 0;   // the working copy
  static constexpr unsigned selection = 1u << 1;  // selection, canvas selection
  static constexpr unsigned drafts = 1u << 2;     // stroke, shape and placement drafts
  static constexpr unsigned tool = 1u << 3;       // tool and brush strength
  static constexpr unsigned viewport = 1u << 4;   // the matrix
  static constexpr unsigned zoom = 1u << 5;       // the reported zoom scale
  static constexpr unsigned history = 1u << 6;    // the undo and redo stacks
  static constexpr unsigned gesture = 1u << 7;    // marquee, navigation target
  static constexpr unsigned all = (1u << 8) - 1;
};

}  // namespace trevix
