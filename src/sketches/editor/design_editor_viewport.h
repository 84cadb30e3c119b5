#pragma once

// The design editor's viewport over the 2200 × 2200 canvas: its transformation, the conversions
// between global positions, viewport points and canvas points, the trackpad, pinch and pointer
// pans (held within elastic bounds while the user drags), the zoom buttons, fitting at the first
// layout and keeping the centre when the box resizes, the settle back within the settled bounds
// (16 ms after the user lets go, animated over 180 ms), and the viewport stored per sketch on this
// device (read when the editor opens, written 250 ms after the last change and when it closes).
//
// Lifetime: a part of DesignEditorState, made and destroyed with it; its timers and the settle
// animation are the clock's and end with it. The restore coroutine keeps the editor's WeakGuard.

#include "base/clock.h"
#include "sketches/editor/design_editor_types.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace trevix {

class DesignEditorState;
class PreferencesStore;

class DesignEditorViewport {
 public:
  explicit DesignEditorViewport(DesignEditorState& editor);
  ~DesignEditorViewport();

  // Conversions.
  SketchPointF designScenePoint(QPointF global) const;
  QPointF viewportPoint(QPointF global) const;
  bool isOnCanvasSurface(QPointF global) const;
  double canvasScale() const;
  double controlScale() const;
  double actionControlScale() const;
  double selectionStrokeWidth() const { return 2 * controlScale(); }

  // The transformation and its reactions.
  void setViewportTransform(QPointF translation, double scale, bool automatic = false);
  void beginViewportInteraction();
  void endViewportInteraction();
  void constrainViewportDuringInteraction();
  void zoomBy(double factor);
  void resetViewport();
  void scheduleViewportTransform(QSizeF size);

  // Trackpad, pinch and pan.
  void trackpadPanZoomStart(const DesignPanZoomEvent& event);
  void trackpadPanZoomUpdate(const DesignPanZoomEvent& event);
  void trackpadPanZoomEnd();
  bool beginTouchViewportGesture();
  void updateTouchViewportGesture();
  void endTouchViewportGesture();
  void startTouchViewportPan(QPointF global);
  void updateTouchViewportPan(QPointF global);
  void endTouchViewportPan();
  void clearTouchViewportPan();

  // The stored viewport.
  QCoro::Task<void> restoreZoomScale();
  void scheduleZoomSave();
  void saveZoomScaleNow();
  // Stops the settle and save timers and the animation (the editor closes).
  void stop();
  bool isAnimating() const { return m_animation != nullptr; }

 private:
  struct Animation;

  void viewportTransformChanged();
  void scheduleLooseViewportConstraint();
  void scheduleViewportSettle();
  void settleViewport();
  void animateViewportTransform(QPointF translation, double scale);
  void stepAnimation();
  void stopAnimation();
  void synchronizeViewportTransform(QSizeF size);
  void resetViewportIn(QSizeF size);
  void centerScenePointIn(QSizeF size, SketchPointF point, double scale);
  std::optional<QSizeF> laidOutBox() const;
  QPointF elastic(QSizeF size, QPointF translation, double scale) const;
  void applyRestored(std::optional<double> scale, std::optional<SketchPointF> center);

  DesignEditorState& m_editor;
  std::unique_ptr<Timer> m_settleTimer;
  std::unique_ptr<Timer> m_saveTimer;
  std::unique_ptr<Animation> m_animation;
  std::shared_ptr<PreferencesStore> m_preferences;
};

}  // namespace trevix
