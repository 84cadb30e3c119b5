/*
 * Moves and scales the canvas inside its box and stores where the user left it. Gestures record
 * the canvas point under the fingers, then work out the translation that keeps it there. Their
 * changes, like those of buttons, resizes, restores and animation frames, go through
 * setViewportTransform, whose reactions redraw, save and settle. Automatic changes are marked so
 * that they do not count as the user's. The state lives in the editor's model, while the timers,
 * the animation and the preferences are held here. An interaction that was begun must be ended,
 * since settling waits for that, and saving waits until the stored viewport has been read.
 */
#include "sketches/editor/design_editor_viewport.h"

#include "backend/api/preferences_store.h"
#include "base/field_writer.h"
#include "base/value.h"
#include "quilm/frame/clock_animation.h"
#include "sketches/catalog/sketch_local_state.h"
#include "sketches/editor/design_editor_gestures.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_host.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_tools.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace trevix {

namespace {

using Rules = DesignEditorRules;

// Progress is taken from the clock and not from the number of ticks, so a late tick skips ahead
// instead of lengthening the animation. With 180 ms to run, the tick at 192 ms is normally the
// last.
constexpr Duration kAnimationFrame = std::chrono::milliseconds(16);

// The stored viewport: an object with a finite scale above 0 and a finite centre; else nothing.
struct StoredViewport {
  std::optional<double> scale;
  // Empty beside a scale when only the older key was found; applyRestored then uses the middle of
  // the canvas.
  std::optional<SketchPointF> center;
};

// Tries the newer key first. Malformed text, a missing field or a number out of range falls
// through to the older key instead of failing.
StoredViewport readViewport(const PreferencesStore& preferences, const std::string& key,
                            const std::string& olderKey) {
  if (const std::optional<std::string> text = preferences.getString(key)) {
    // Parsing without exceptions turns malformed text into a discarded value, which has to be
    // ruled out before the fields are looked up.
    const Value map = Value::parse(*text, nullptr, false);
    if (!map.is_discarded() && map.is_object()) {
      const auto scale = map.find("scale");
      const auto x = map.find("sceneCenterX");
      const auto y = map.find("sceneCenterY");
      if (scale != map.end() && x != map.end() && y != map.end() && scale->is_number() &&
          x->is_number() && y->is_number()) {
        const double s = scale->get<double>();
        const double cx = x->get<double>();
        const double cy = y->get<double>();
        if (std::isfinite(s) && s > 0 && std::isfinite(cx) && std::isfinite(cy)) {
          return {s, SketchPointF{cx, cy}};
        }
      }
    }
  }
  // The older key holds the scale alone, as a number written as text by this store.
  if (const std::optional<std::string> older = preferences.getString(olderKey)) {
    char* end = nullptr;
    const double s = std::strtod(older->c_str(), &end);
    // A zero or negative scale still passes here; applyRestored turns it down.
    if (end != older->c_str() && std::isfinite(s)) return {s, std::nullopt};
  }
  return {};
}

// Compares translations only, because the corrections measured with it keep the scale as it is.
double matrixDistance(const DesignViewportMatrix& a, QPointF translation) {
  return Rules::distance(a.translation, translation);
}

}  // namespace

// The two ends and the start time are fixed when the animation begins, so each tick computes its
// frame from them and not from the frame before.
struct DesignEditorViewport::Animation {
  DesignViewportMatrix from;
  DesignViewportMatrix to;
  Instant started;
  std::unique_ptr<Timer> ticks;
};

DesignEditorViewport::DesignEditorViewport(DesignEditorState& editor) : m_editor(editor) {}

// Defined here because the header only declares Animation, and unique_ptr needs the complete type
// to delete it.
DesignEditorViewport::~DesignEditorViewport() = default;

// Gives a size only if both sides are above 0, so callers can halve it or fit the canvas to it.
// The negated comparisons turn down NaN as well.
std::optional<QSizeF> DesignEditorViewport::laidOutBox() const {
  const std::optional<QSizeF> size = m_editor.host().viewportBoxSize();
  if (!size || !(size->width() > 0) || !(size->height() > 0)) return std::nullopt;
  return size;
}

// With no box to convert through, global positions are taken as viewport points unchanged.
QPointF DesignEditorViewport::viewportPoint(QPointF global) const {
  if (!m_editor.host().viewportBoxSize()) return global;
  return m_editor.host().globalToViewport(global);
}

// Clamps to the canvas, so a drag that leaves it keeps drawing along the edge. With scale 0.5 and
// translation (100, 50), viewport point (50, 60) maps to (-100, 20) and comes back as (0, 20).
SketchPointF DesignEditorViewport::designScenePoint(QPointF global) const {
  const SketchPointF p = m_editor.model().viewport.matrix.toCanvas(viewportPoint(global));
  return {std::clamp(p.x, 0.0, Rules::kCanvas), std::clamp(p.y, 0.0, Rules::kCanvas)};
}

// Tests the unclamped point, since designScenePoint would place every position on the canvas. The
// edges count as inside, and without a box every position does.
bool DesignEditorViewport::isOnCanvasSurface(QPointF global) const {
  if (!m_editor.host().viewportBoxSize()) return true;
  const SketchPointF p = m_editor.model().viewport.matrix.toCanvas(viewportPoint(global));
  return p.x >= 0 && p.x <= Rules::kCanvas && p.y >= 0 && p.y <= Rules::kCanvas;
}

double DesignEditorViewport::canvasScale() const {
  return m_editor.model().viewport.matrix.scale;
}

// Follows the reported zoomScale and not the live matrix, so controls change size only when a zoom
// is reported, while pointer conversions use the exact scale.
double DesignEditorViewport::controlScale() const {
  return Rules::controlScale(m_editor.model().viewport.zoomScale);
}

double DesignEditorViewport::actionControlScale() const {
  return Rules::actionControlScale(m_editor.model().viewport.zoomScale);
}

// Allows kOverscroll beyond the margin that settleViewport enforces, so a drag can go a little too
// far and glide back afterwards.
QPointF DesignEditorViewport::elastic(QSizeF size, QPointF translation, double scale) const {
  return Rules::boundedTranslation(size, translation, scale, Rules::kNavigationMargin,
                                   Rules::kOverscroll);
}

// The one place here that writes the matrix. Pass automatic for changes the user did not make, or
// they would mark the viewport as touched and start the save and settle timers.
void DesignEditorViewport::setViewportTransform(QPointF translation, double scale,
                                                bool automatic) {
  DesignViewportState& state = m_editor.mutableModel().viewport;
  const DesignViewportMatrix next{translation, scale};
  // An unchanged matrix causes no redraw and does not restart the save delay.
  if (state.matrix == next) return;
  // Set before the reactions run, because viewportTransformChanged reads it, and cleared after
  // them so that the next change starts as the user's.
  state.automaticViewportChange = automatic;
  state.matrix = next;
  viewportTransformChanged();
  state.automaticViewportChange = false;
}

void DesignEditorViewport::viewportTransformChanged() {
  DesignViewportState& state = m_editor.mutableModel().viewport;
  const bool automatic = state.automaticViewportChange;
  if (state.zoomRestored) {
    if (!automatic) scheduleZoomSave();
  } else if (!automatic) {
    // The stored viewport has not been applied yet; this mark makes applyRestored keep what the
    // user has done meanwhile.
    state.viewportTouched = true;
  }
  // During a gesture endViewportInteraction arranges the settling. A change outside one, such as a
  // zoom button's, has to do it here and first stop an animation that would overwrite it.
  if (!automatic && !state.viewportInteracting) {
    stopAnimation();
    scheduleLooseViewportConstraint();
    scheduleViewportSettle();
  }
  unsigned changes = DesignEditorChange::viewport;
  // Compared with the last reported scale, not the previous matrix, so many tiny steps add up
  // until they reach the tolerance and are reported.
  const bool zoomed = std::abs(state.zoomScale - state.matrix.scale) >= SketchEditorController::kScaleTolerance;
  if (zoomed && m_editor.isShown()) {
    state.zoomScale = state.matrix.scale;
    changes |= DesignEditorChange::zoom;
  }
  m_editor.rebuild(changes);
  if (zoomed && m_editor.isShown()) m_editor.synchronizeController();
}

// Waits for a frame and then reads the state anew, as the editor may have closed or a gesture may
// have begun in between.
void DesignEditorViewport::scheduleLooseViewportConstraint() {
  const auto guard = weakGuard(&m_editor);
  m_editor.frames().schedule(DesignEditorFrameScheduler::Kind::looseConstraint, [guard] {
    const auto self = guard.lock();
    if (!self || !self->isShown()) return;
    DesignEditorViewport& viewport = self->viewport();
    const DesignViewportState& state = self->model().viewport;
    const std::optional<QSizeF> size = viewport.laidOutBox();
    if (state.viewportInteracting || !size) return;
    const QPointF bounded = viewport.elastic(*size, state.matrix.translation, state.matrix.scale);
    if (matrixDistance(state.matrix, bounded) >= Rules::kLooseTolerance) {
      // Marked automatic so that the correction does not schedule another constraint and settle of
      // its own.
      viewport.setViewportTransform(bounded, state.matrix.scale, true);
    }
  });
}

// Replacing the timer restarts the delay, so of several changes in a row only the last leads to a
// settle.
void DesignEditorViewport::scheduleViewportSettle() {
  const auto guard = weakGuard(&m_editor);
  m_settleTimer = m_editor.clock().singleShot(Rules::kSettleDelay, [guard] {
    if (const auto self = guard.lock()) self->viewport().settleViewport();
  });
}

// Brings the canvas back within the margin without overscroll. It does nothing during an
// interaction, whose end schedules a new settle.
void DesignEditorViewport::settleViewport() {
  const DesignViewportState& state = m_editor.model().viewport;
  if (!m_editor.isShown() || state.viewportInteracting) return;
  const std::optional<QSizeF> size = laidOutBox();
  if (!size) return;
  const QPointF settled = Rules::boundedTranslation(*size, state.matrix.translation,
                                                    state.matrix.scale, Rules::kNavigationMargin);
  // Close enough to stay put, so only the save remains. Otherwise the animation's last step
  // schedules it.
  if (matrixDistance(state.matrix, settled) < Rules::kSettleTolerance) {
    scheduleZoomSave();
    return;
  }
  animateViewportTransform(settled, state.matrix.scale);
}

void DesignEditorViewport::animateViewportTransform(QPointF translation, double scale) {
  m_settleTimer.reset();
  stopAnimation();
  // Must follow stopAnimation, which clears this flag.
  m_editor.mutableModel().viewport.viewportAnimating = true;
  m_animation = std::make_unique<Animation>();
  m_animation->from = m_editor.model().viewport.matrix;
  m_animation->to = {translation, scale};
  m_animation->started = m_editor.clock().now();
  const auto guard = weakGuard(&m_editor);
  m_animation->ticks = m_editor.clock().periodic(kAnimationFrame, [guard] {
    if (const auto self = guard.lock()) self->viewport().stepAnimation();
  });
}

// Moves the matrix to where the clock says the animation should be. The curve shapes translation
// and scale alike, and the last step uses the exact target, so no rounding is left over.
void DesignEditorViewport::stepAnimation() {
  if (!m_animation) return;
  const double elapsed =
      static_cast<double>((m_editor.clock().now() - m_animation->started).count());
  // Clamped so that a tick after the end does not overshoot: 90 ms of 180 gives 0.5, and 192 ms
  // gives 1.
  const double linear =
      std::clamp(elapsed / static_cast<double>(Duration(Rules::kSettleDuration).count()), 0.0, 1.0);
  const double t = transformCurve(AnimationCurve::easeOutCubic, linear);
  const DesignViewportMatrix from = m_animation->from;
  const DesignViewportMatrix to = m_animation->to;
  const QPointF translation = from.translation + (to.translation - from.translation) * t;
  const double scale = from.scale + (to.scale - from.scale) * t;
  const bool done = linear >= 1;
  // Released before the last transform, so isAnimating is already false while that change redraws.
  // This is why both ends were copied above.
  if (done) m_animation.reset();
  setViewportTransform(done ? to.translation : translation, done ? to.scale : scale, true);
  if (!done) return;
  DesignViewportState& state = m_editor.mutableModel().viewport;
  // Redrawing the last frame may have stopped the animation or ended it otherwise; the closing
  // work is then left out.
  if (!state.viewportAnimating) return;
  state.viewportAnimating = false;
  if (state.zoomRestored) {
    scheduleZoomSave();
  } else {
    // Frames are automatic and do not set this themselves. Without it a viewport restored later
    // would replace the one just reached.
    state.viewportTouched = true;
  }
}

// Leaves the matrix at the last frame shown, so a gesture that interrupts the animation carries on
// from there.
void DesignEditorViewport::stopAnimation() {
  m_animation.reset();
  m_editor.mutableModel().viewport.viewportAnimating = false;
}

// Stops whatever else could move the matrix, or the canvas would slip away from under the fingers.
// Each call needs an endViewportInteraction, as settling and the loose constraint stay off until
// then.
void DesignEditorViewport::beginViewportInteraction() {
  m_editor.mutableModel().viewport.viewportInteracting = true;
  m_settleTimer.reset();
  stopAnimation();
}

void DesignEditorViewport::endViewportInteraction() {
  m_editor.mutableModel().viewport.viewportInteracting = false;
  scheduleViewportSettle();
}

// Not marked automatic: the correction is part of the user's gesture and is saved with it.
void DesignEditorViewport::constrainViewportDuringInteraction() {
  const std::optional<QSizeF> size = laidOutBox();
  if (!size) return;
  const DesignViewportMatrix matrix = m_editor.model().viewport.matrix;
  const QPointF bounded = elastic(*size, matrix.translation, matrix.scale);
  if (matrixDistance(matrix, bounded) >= Rules::kLooseTolerance) {
    setViewportTransform(bounded, matrix.scale);
  }
}

// Zooms about the middle of the box. In an 800 × 600 box at scale 0.5 and translation (0, 0) the
// middle shows (800, 600); factor 1.2 gives scale 0.6 and translation (-80, -60), if neither is
// limited.
void DesignEditorViewport::zoomBy(double factor) {
  const std::optional<QSizeF> size = laidOutBox();
  if (!size) return;
  const DesignViewportMatrix matrix = m_editor.model().viewport.matrix;
  const QPointF center(size->width() / 2, size->height() / 2);
  const SketchPointF q = matrix.toCanvas(center);
  const double s = Rules::clampScale(matrix.scale * factor);
  const QPointF t = center - QPointF(q.x * s, q.y * s);
  setViewportTransform(Rules::boundedTranslation(*size, t, s), s);
}

void DesignEditorViewport::resetViewport() {
  const std::optional<QSizeF> size = laidOutBox();
  if (!size) return;
  DesignViewportState& state = m_editor.mutableModel().viewport;
  // Set at once, because a stored viewport that arrives during the animation must not undo the
  // reset.
  state.viewportTouched = true;
  const double s = Rules::defaultViewportScale(*size);
  animateViewportTransform(Rules::centeredCanvasTranslation(*size, s), s);
  // Records the box as handled, so a pending synchronization with the same size returns early and
  // does not cut into the animation.
  state.viewportSize = size;
}

void DesignEditorViewport::resetViewportIn(QSizeF size) {
  double s = Rules::defaultViewportScale(size);
  if (m_editor.inputs().newSketch) s = Rules::clampScale(s * Rules::kNewSketchScaleFactor);
  setViewportTransform(Rules::centeredCanvasTranslation(size, s), s, true);
}

// Translation is the middle of the box minus the scaled point, then bounded, so a point near the
// canvas edge may end up off the middle.
void DesignEditorViewport::centerScenePointIn(QSizeF size, SketchPointF point, double scale) {
  const QPointF t =
      QPointF(size.width() / 2, size.height() / 2) - QPointF(point.x * scale, point.y * scale);
  setViewportTransform(Rules::boundedTranslation(size, t, scale), scale, true);
}

void DesignEditorViewport::scheduleViewportTransform(QSizeF size) {
  if (!std::isfinite(size.width()) || !std::isfinite(size.height()) || !(size.width() > 0) ||
      !(size.height() > 0)) {
    return;
  }
  // Kept in the model and read when the frame runs, so of several sizes reported before then the
  // last one counts.
  m_editor.mutableModel().viewport.pendingViewportSize = size;
  const auto guard = weakGuard(&m_editor);
  m_editor.frames().schedule(DesignEditorFrameScheduler::Kind::viewportSync, [guard] {
    const auto self = guard.lock();
    if (!self || !self->isShown()) return;
    if (const std::optional<QSizeF> pending = self->model().viewport.pendingViewportSize) {
      self->viewport().synchronizeViewportTransform(*pending);
    }
  });
}

// At the first layout it shows the restored viewport, or the default fit if there is none or the
// user has already acted. At later sizes it keeps the canvas point in the middle and the scale.
void DesignEditorViewport::synchronizeViewportTransform(QSizeF size) {
  DesignViewportState& state = m_editor.mutableModel().viewport;
  if (state.viewportSize == size) return;
  if (!state.viewportSize) {
    if (!state.restoredScale || state.viewportTouched) {
      resetViewportIn(size);
    } else {
      centerScenePointIn(size, state.restoredSceneCenter.value_or(Rules::kCanvasCenter),
                         *state.restoredScale);
    }
  } else {
    const QSizeF old = *state.viewportSize;
    // Needs the old size, so viewportSize is replaced only at the end. At scale 0.5 and
    // translation (0, 0), 800 × 600 has (800, 600) in its middle; growing to 1000 × 600 moves the
    // translation to (100, 0) before bounding.
    const SketchPointF q = state.matrix.toCanvas(QPointF(old.width() / 2, old.height() / 2));
    centerScenePointIn(size, q, state.matrix.scale);
  }
  m_editor.mutableModel().viewport.viewportSize = size;
}

void DesignEditorViewport::trackpadPanZoomStart(const DesignPanZoomEvent& event) {
  m_editor.host().takeFocus();
  m_editor.gestures().cancelNavigationTarget();
  beginViewportInteraction();
  DesignEditorModel& model = m_editor.mutableModel();
  // A tool is at work, so the anchors stay unset and updates are ignored. The interaction has
  // begun all the same, and trackpadPanZoomEnd closes it.
  if (model.tools.gestureInProgress) return;
  const QPointF focal = viewportPoint(event.position);
  model.viewport.trackpadFocalPoint = focal;
  model.viewport.trackpadScenePoint = model.viewport.matrix.toCanvas(focal);
  model.viewport.trackpadStartScale = canvasScale();
}

// Starts from the recorded anchors each time, since the event's pan and scale are cumulative;
// adding them to the current matrix would count them twice.
void DesignEditorViewport::trackpadPanZoomUpdate(const DesignPanZoomEvent& event) {
  const DesignViewportState& state = m_editor.model().viewport;
  if (!state.trackpadFocalPoint || !state.trackpadScenePoint || !state.trackpadStartScale) return;
  const double s =
      Rules::clampScale(*state.trackpadStartScale * Rules::gestureScaleRatio(event.scale));
  const QPointF focal = *state.trackpadFocalPoint + event.pan;
  const SketchPointF scene = *state.trackpadScenePoint;
  const QPointF t = focal - QPointF(scene.x * s, scene.y * s);
  const std::optional<QSizeF> size = laidOutBox();
  if (!size) return;
  setViewportTransform(elastic(*size, t, s), s);
}

void DesignEditorViewport::trackpadPanZoomEnd() {
  DesignViewportState& state = m_editor.mutableModel().viewport;
  state.trackpadFocalPoint.reset();
  state.trackpadScenePoint.reset();
  state.trackpadStartScale.reset();
  endViewportInteraction();
}

// Turns the two earliest touches still down into a pinch and takes the fingers away from tools and
// selection. Returns false and changes nothing with fewer than two.
bool DesignEditorViewport::beginTouchViewportGesture() {
  DesignEditorModel& model = m_editor.mutableModel();
  std::vector<int> touches;
  for (const int pointer : model.tools.touchOrder) {
    if (model.tools.touchPositions.contains(pointer)) touches.push_back(pointer);
  }
  if (touches.size() < 2) return false;
  DesignViewportState& state = model.viewport;
  state.pinchPointers = {touches[0], touches[1]};
  const QPointF a = model.tools.touchPositions.at(touches[0]);
  const QPointF b = model.tools.touchPositions.at(touches[1]);
  state.pinchScenePoint = state.matrix.toCanvas(viewportPoint((a + b) / 2));
  state.pinchStartScale = canvasScale();
  // At least 1, because updates divide by it and two touches may share a position.
  state.pinchStartDistance = std::max(Rules::distance(a, b), 1.0);
  model.tools.pinchActive = true;
  model.tools.toolGestureSuppressed = true;
  model.tools.toolPointer.reset();
  model.tools.gestureInProgress = false;
  m_editor.tools().cancelPlacement();
  // Only clears the pan's state; endTouchViewportPan would also schedule a settle although the
  // fingers are still moving the canvas.
  clearTouchViewportPan();
  m_editor.gestures().cancelSelectionInteractionForViewport();
  beginViewportInteraction();
  return true;
}

// Follows the two recorded pointers only, so further fingers have no effect, and once either is
// gone the canvas stays still.
void DesignEditorViewport::updateTouchViewportGesture() {
  const DesignEditorModel& model = m_editor.model();
  const DesignViewportState& state = model.viewport;
  if (state.pinchPointers.size() != 2 || !state.pinchScenePoint) return;
  const auto a = model.tools.touchPositions.find(state.pinchPointers[0]);
  const auto b = model.tools.touchPositions.find(state.pinchPointers[1]);
  if (a == model.tools.touchPositions.end() || b == model.tools.touchPositions.end()) return;
  const QPointF focal = viewportPoint((a->second + b->second) / 2);
  // Fingers that began 200 apart and are now 300 apart give a ratio of 1.5, measured from the
  // start and not from the last update.
  const double ratio = Rules::distance(a->second, b->second) / state.pinchStartDistance;
  const double s = Rules::clampScale(state.pinchStartScale * Rules::gestureScaleRatio(ratio));
  const SketchPointF scene = *state.pinchScenePoint;
  const QPointF t = focal - QPointF(scene.x * s, scene.y * s);
  const std::optional<QSizeF> size = laidOutBox();
  setViewportTransform(size ? elastic(*size, t, s) : t, s);
}

// Leaves toolGestureSuppressed set, so a finger that stays down does not go on to pan through
// updateTouchViewportPan.
void DesignEditorViewport::endTouchViewportGesture() {
  DesignEditorModel& model = m_editor.mutableModel();
  model.tools.pinchActive = false;
  model.viewport.pinchPointers.clear();
  model.viewport.pinchScenePoint.reset();
  model.viewport.pinchStartScale = 1;
  model.viewport.pinchStartDistance = 1;
  endViewportInteraction();
}

void DesignEditorViewport::startTouchViewportPan(QPointF global) {
  DesignViewportState& state = m_editor.mutableModel().viewport;
  state.touchPanActive = true;
  state.touchPanScenePoint = state.matrix.toCanvas(viewportPoint(global));
  m_editor.gestures().cancelPendingElementEditTap();
  m_editor.gestures().cancelNavigationTarget();
  beginViewportInteraction();
}

// Puts the recorded canvas point back under the finger at an unchanged scale. With point (200,
// 200) at scale 0.5, a finger at (130, 100) gives translation (30, 0) before the elastic bounds.
void DesignEditorViewport::updateTouchViewportPan(QPointF global) {
  const DesignEditorModel& model = m_editor.model();
  if (model.tools.toolGestureSuppressed || model.tools.pinchActive ||
      !model.viewport.touchPanScenePoint) {
    return;
  }
  const double s = canvasScale();
  const SketchPointF scene = *model.viewport.touchPanScenePoint;
  const QPointF t = viewportPoint(global) - QPointF(scene.x * s, scene.y * s);
  const std::optional<QSizeF> size = laidOutBox();
  setViewportTransform(size ? elastic(*size, t, s) : t, s);
}

void DesignEditorViewport::endTouchViewportPan() {
  clearTouchViewportPan();
  endViewportInteraction();
}

void DesignEditorViewport::clearTouchViewportPan() {
  DesignViewportState& state = m_editor.mutableModel().viewport;
  state.touchPanActive = false;
  state.touchPanScenePoint.reset();
  state.touchPanPointer.reset();
}

QCoro::Task<void> DesignEditorViewport::restoreZoomScale() {
  const auto guard = weakGuard(&m_editor);
  const std::shared_ptr<SketchLocalState> local = m_editor.inputs().localState;
  std::shared_ptr<PreferencesStore> preferences = local ? local->preferences() : nullptr;
  // Without a store zoomRestored stays false, which also keeps every later save from running.
  if (!preferences) co_return;
  co_await preferences->load();
  // The editor may have been destroyed or closed while the preferences loaded, so nothing of it is
  // touched before this check.
  const auto self = guard.lock();
  if (!self || !self->isShown()) co_return;
  const RivuSketch& sketch = self->model().sketch();
  const StoredViewport stored =
      readViewport(*preferences, SketchLocalState::viewportKey(sketch.projectId, sketch.id),
                   SketchLocalState::zoomKey(sketch.projectId, sketch.id));
  DesignEditorViewport& viewport = self->viewport();
  viewport.m_preferences = std::move(preferences);
  viewport.applyRestored(stored.scale, stored.center);
}

// Works whether the layout or the preferences come first: with a known box it centres at once,
// otherwise it leaves the values for synchronizeViewportTransform.
void DesignEditorViewport::applyRestored(std::optional<double> scale,
                                         std::optional<SketchPointF> center) {
  DesignViewportState& state = m_editor.mutableModel().viewport;
  // Comes first because scheduleZoomSave does nothing until it is set.
  state.zoomRestored = true;
  const bool restored = scale && std::isfinite(*scale) && *scale > 0;
  if (restored) {
    state.restoredScale = Rules::clampScale(*scale);
    state.restoredSceneCenter = center;
  }
  if (state.viewportTouched) {
    // The user moved the viewport before the stored one arrived, so theirs stays and is stored in
    // its place.
    scheduleZoomSave();
  } else if (state.viewportSize && restored) {
    centerScenePointIn(*state.viewportSize, center.value_or(Rules::kCanvasCenter),
                       *state.restoredScale);
  } else if (!restored) {
    scheduleZoomSave();
  }
}

void DesignEditorViewport::scheduleZoomSave() {
  // Saving before the read has finished could overwrite the stored viewport with the default fit.
  if (!m_editor.model().viewport.zoomRestored) return;
  const auto guard = weakGuard(&m_editor);
  m_saveTimer = m_editor.clock().singleShot(Rules::kViewportSaveDelay, [guard] {
    if (const auto self = guard.lock()) self->viewport().saveZoomScaleNow();
  });
}

// Also drops a waiting save, so a direct call does not lead to a second write.
void DesignEditorViewport::saveZoomScaleNow() {
  m_saveTimer.reset();
  const DesignEditorModel& model = m_editor.model();
  const std::shared_ptr<SketchLocalState>& local = m_editor.inputs().localState;
  if (!model.viewport.zoomRestored || !m_preferences || !local) return;
  const RivuSketch& sketch = model.sketch();
  // A new sketch that was never changed leaves nothing behind.
  if (sketch.updatedAtIso8601 == sketch.createdAtIso8601 && sketch.elements.empty() &&
      model.history.undoStack.empty()) {
    return;
  }
  const std::optional<QSizeF> size =
      model.viewport.viewportSize ? model.viewport.viewportSize : model.viewport.pendingViewportSize;
  if (!size) return;
  const DesignViewportMatrix& matrix = model.viewport.matrix;
  // The canvas point in the middle is stored instead of the translation, so the view can be
  // rebuilt in a box of another size. At scale 0.5 and translation (0, 0), an 800 × 600 box stores
  // (800, 600).
  const SketchPointF center = matrix.toCanvas(QPointF(size->width() / 2, size->height() / 2));
  const Value value = FieldWriter(3)
                          .value("scale", matrix.scale)
                          .value("sceneCenterX", center.x)
                          .value("sceneCenterY", center.y)
                          .take();
  local->write(SketchLocalState::viewportKey(sketch.projectId, sketch.id), sketch.projectId,
               sketch.id, value.dump());
}

void DesignEditorViewport::stop() {
  m_settleTimer.reset();
  m_animation.reset();
}

}  // namespace trevix
