/*
 * Turns taps and drags on the design canvas into selection, marquee, move and resize changes of
 * the editor's model. A move or resize keeps copies of the elements and the whole sketch from its
 * start, recomputes the elements from those copies on each update, and at its end records one
 * history step and queues a save. The state of a running drag lives in the shared model, and the
 * canvas update, end and cancel calls read it to find out which drag they belong to. Two timers
 * held here decide whether a second tap still belongs to the first.
 */
#include "sketches/editor/design_editor_gestures.h"

#include "base/async/launch.h"
#include "sketches/editor/design_editor_document.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_viewport.h"
#include "sketches/geometry/sketch_hit_test_utils.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace trevix {

namespace {

using Rules = DesignEditorRules;

bool inHalfOpen(const SketchRect& rect, double x, double y) {
  return rect.contains({x, y});
}

SketchPointF centreOf(const RivuSketchElement& element) {
  return {element.x + element.width / 2, element.y + element.height / 2};
}

QPointF difference(SketchPointF a, SketchPointF b) {
  return {a.x - b.x, a.y - b.y};
}

}  // namespace

DesignEditorGestures::DesignEditorGestures(DesignEditorState& editor) : m_editor(editor) {}

DesignEditorGestures::~DesignEditorGestures() = default;

// Gates the taps and the start and update steps of drags. endMoving and the resize ends don't ask
// it, so a drag cut short by a pinch can still be closed and leaves no origins behind.
bool DesignEditorGestures::suppressed() const {
  const DesignToolState& tools = m_editor.model().tools;
  return tools.toolGestureSuppressed || tools.pinchActive;
}

// Tests a marker along its stroke and anything else by its rectangle. The comparisons are strict:
// rectangles that only share an edge don't overlap, and a marquee of zero width or height takes no
// box.
bool DesignEditorGestures::selectionOverlapsElement(const SketchRect& rect,
                                                    const RivuSketchElement& element) {
  if (element.kind != RivuSketchElementKind::marker) {
    const SketchRect box = Rules::elementRect(element);
    return std::max(rect.left, box.left) < std::min(rect.right, box.right) &&
           std::max(rect.top, box.top) < std::min(rect.bottom, box.bottom);
  }
  // front() below needs at least one point.
  if (element.points.empty()) return false;
  const double grow = sketch_geometry::markerWidth(element.markerStrength) / 2;
  // Stroke points are relative to the element's position, so the rectangle is moved into that
  // space instead of moving each point. Growing it by half the stroke width makes the drawn edge
  // count and not just the centre line: with left 100, element x 40 and width 8, the local left is
  // 100 - 40 - 4 = 56.
  const SketchRect local{rect.left - element.x - grow, rect.top - element.y - grow,
                         rect.right - element.x + grow, rect.bottom - element.y + grow};
  const RivuSketchPoint& first = element.points.front();
  // The loop samples each segment from just after its start, so the very first point needs its own
  // test. This is also the whole test for a stroke of one point.
  if (inHalfOpen(local, first.x, first.y)) return true;
  for (std::size_t i = 1; i < element.points.size(); ++i) {
    const RivuSketchPoint& a = element.points[i - 1];
    const RivuSketchPoint& b = element.points[i];
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    // Samples lie at most 8 units apart: a segment of length 20 gets ceil(2.5) = 3 samples, about
    // 6.7 apart. The minimum of 1 keeps the division below valid when two points coincide.
    const int samples = std::max(1, static_cast<int>(std::ceil(length / 8)));
    for (int k = 1; k <= samples; ++k) {
      const double f = static_cast<double>(k) / samples;
      if (inHalfOpen(local, a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f)) return true;
    }
  }
  return false;
}

double DesignEditorGestures::hitTolerance(const RivuSketchElement& element) const {
  return Rules::hitTolerance(element, m_editor.model().viewport.zoomScale);
}

// Returns copies, because the hit test yields pointers into the working sketch, which may be
// replaced while a caller still uses its candidates.
std::vector<RivuSketchElement> DesignEditorGestures::hitCandidatesAt(QPointF global) const {
  const SketchPointF p = m_editor.viewport().designScenePoint(global);
  const auto tolerance = [this](const RivuSketchElement& e) { return hitTolerance(e); };
  std::vector<RivuSketchElement> candidates;
  for (const RivuSketchElement* element :
       SketchHitTestUtils::candidatesAt(m_editor.model().sketch().elements, tolerance, p)) {
    candidates.push_back(*element);
  }
  return candidates;
}

// Handles a tap on the canvas itself. The navigate tool cycles through what lies under the point;
// with other tools the tap goes to the topmost transparent outlined shape there, and the selection
// is cleared if there is none.
void DesignEditorGestures::handleCanvasTap(QPointF global) {
  if (suppressed()) return;
  if (m_editor.model().tools.activeTool == SketchTool::navigate) {
    handleNavigationTap(global);
    return;
  }
  const SketchPointF p = m_editor.viewport().designScenePoint(global);
  const auto tolerance = [this](const RivuSketchElement& e) { return hitTolerance(e); };
  const RivuSketchElement* shape = SketchHitTestUtils::topTransparentOutlinedShapeAt(
      m_editor.model().sketch().elements, tolerance, p);
  if (shape) {
    // Copied because the pointer reaches into the working sketch, and the tap handler changes the
    // document's state.
    const RivuSketchElement tapped = *shape;
    handleElementTap(tapped, false, global);
    return;
  }
  m_editor.document().clearSelection();
}

// The first tap on an editable element, or inside a transparent outlined one, selects it and opens
// a short window. A second tap on the same element within that window edits it or reaches through
// to what is below. Other elements are just selected, which also closes a window left open.
// Without a position the interior test is skipped, so only editable elements get a second tap.
void DesignEditorGestures::handleElementTap(const RivuSketchElement& element, bool editable,
                                            std::optional<QPointF> global) {
  if (suppressed()) return;
  std::optional<SketchPointF> p;
  bool interior = false;
  if (global) {
    p = m_editor.viewport().designScenePoint(*global);
    interior = SketchHitTestUtils::isTransparentOutlinedInterior(element, *p, hitTolerance(element));
  }
  if (!editable && !interior) {
    m_editor.document().selectElement(element);
    cancelPendingElementEditTap();
    return;
  }
  const DesignGestureState& gestures = m_editor.model().gestures;
  // Both the timer and the id must match: a tap on another element falls through, selects that one
  // and opens its own window.
  if (m_editTapTimer && gestures.editTapElementId == element.id) {
    // Closed before acting, so a third quick tap starts over as a first tap instead of counting as
    // another second one.
    cancelPendingElementEditTap();
    if (editable) launch(m_editor.document().editElement(element), "edit the sketch element");
    // The second tap inside a see-through shape selects the surface behind it, or the canvas
    // background when there is none.
    if (interior && p) {
      const RivuSketchElement* surface = SketchHitTestUtils::backgroundSurfaceBelowAt(
          element, m_editor.model().sketch().elements, *p);
      if (surface) {
        const RivuSketchElement below = *surface;
        m_editor.document().selectElement(below);
      } else {
        m_editor.document().selectCanvasBackground();
      }
    }
    return;
  }
  m_editor.document().selectElement(element);
  openEditTapWindow(element.id);
}

// The timer handle and the id together mark an open window, and cancelPendingElementEditTap drops
// both. The callback holds only a weak guard, so it does nothing if the editor has closed in the
// meantime.
void DesignEditorGestures::openEditTapWindow(const std::string& id) {
  m_editor.mutableModel().gestures.editTapElementId = id;
  const auto guard = weakGuard(&m_editor);
  m_editTapTimer = m_editor.clock().singleShot(Rules::kEditTapWindow, [guard] {
    if (const auto self = guard.lock()) self->gestures().cancelPendingElementEditTap();
  });
}

// Works in two taps: the first marks a target and the second, while the window is open, selects
// it. The target is the candidate after the selected one, so repeated pairs of taps walk through
// overlapping elements. A tap on nothing clears the selection.
void DesignEditorGestures::handleNavigationTap(QPointF global) {
  const std::vector<RivuSketchElement> candidates = hitCandidatesAt(global);
  if (candidates.empty()) {
    m_editor.document().clearSelection();
    return;
  }
  DesignGestureState& gestures = m_editor.mutableModel().gestures;
  const auto indexOf = [&candidates](const std::optional<std::string>& id) -> std::optional<size_t> {
    if (!id) return std::nullopt;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].id == *id) return i;
    }
    return std::nullopt;
  };
  if (m_navigationTimer) {
    // The marked element must also lie under this tap. If it doesn't, the tap counts as a first
    // one and marks a new target below.
    if (const std::optional<size_t> target = indexOf(gestures.navigationTargetId)) {
      const RivuSketchElement chosen = candidates[*target];
      cancelNavigationTarget();
      m_editor.document().selectElement(chosen);
      return;
    }
  }
  const std::optional<size_t> selected = indexOf(m_editor.model().selectedElementId());
  // Wraps around at the end: with three candidates and the last selected, (2 + 1) % 3 = 0 gives
  // the first again. When no candidate is selected, the front one is taken.
  const RivuSketchElement& next =
      selected ? candidates[(*selected + 1) % candidates.size()] : candidates.front();
  gestures.navigationTargetId = next.id;
  m_editor.rebuild(DesignEditorChange::gesture);
  const auto guard = weakGuard(&m_editor);
  // The timer needs its own copy of the id, since next refers into the local candidate list, which
  // is gone when the timer fires.
  const std::string id = next.id;
  m_navigationTimer = m_editor.clock().singleShot(Rules::kNavigationTargetWindow, [guard, id] {
    const auto self = guard.lock();
    if (!self) return;
    DesignEditorGestures& owner = self->gestures();
    owner.m_navigationTimer.reset();
    // A target that was cleared or replaced by another id is left alone.
    if (self->model().gestures.navigationTargetId != id) return;
    self->mutableModel().gestures.navigationTargetId.reset();
    self->rebuild(DesignEditorChange::gesture);
  });
}

// Called at the start of canvas drags as well as from taps, so it rebuilds only if a target was
// really set and the editor is shown.
void DesignEditorGestures::cancelNavigationTarget() {
  m_navigationTimer.reset();
  DesignGestureState& gestures = m_editor.mutableModel().gestures;
  if (!gestures.navigationTargetId) return;
  gestures.navigationTargetId.reset();
  if (m_editor.isShown()) m_editor.rebuild(DesignEditorChange::gesture);
}

void DesignEditorGestures::cancelPendingElementEditTap() {
  m_editTapTimer.reset();
  m_editor.mutableModel().gestures.editTapElementId.reset();
}

// With the select tool, a drag that starts on an outlined shape moves it and any other draws a
// marquee. With the other tools a drag pans the view, unless it starts on the navigation target
// while its window is open; then it moves that element.
void DesignEditorGestures::startCanvasInteraction(QPointF global) {
  if (suppressed()) return;
  const DesignEditorModel& model = m_editor.model();
  if (model.tools.activeTool == SketchTool::select) {
    const SketchPointF p = m_editor.viewport().designScenePoint(global);
    if (const RivuSketchElement* shape =
            SketchHitTestUtils::topOutlinedShapeAt(model.sketch().elements, p)) {
      // Copied because startMoving changes the model while it still uses the element.
      const RivuSketchElement moved = *shape;
      startMoving(moved, global);
    } else {
      startMarqueeSelection(global);
    }
    return;
  }
  std::optional<RivuSketchElement> target;
  if (m_navigationTimer && model.gestures.navigationTargetId) {
    for (const RivuSketchElement& candidate : hitCandidatesAt(global)) {
      if (candidate.id == *model.gestures.navigationTargetId) target = candidate;
    }
  }
  // Must come after the lookup above, which reads the target id that this clears. The window ends
  // here whether or not the drag hit the target.
  cancelNavigationTarget();
  if (target) {
    startMoving(*target, global);
  } else {
    m_editor.viewport().startTouchViewportPan(global);
  }
}

// Finds the running drag by its state: move origins mean a move, then comes an active touch pan,
// and the marquee is what remains. The marquee update ignores calls without a start corner, so an
// update with no drag running has no effect.
void DesignEditorGestures::updateCanvasInteraction(QPointF global) {
  if (suppressed()) return;
  const DesignEditorModel& model = m_editor.model();
  if (!model.gestures.moveOrigins.empty()) {
    moveSelected(global);
  } else if (model.viewport.touchPanActive) {
    m_editor.viewport().updateTouchViewportPan(global);
  } else {
    updateMarqueeSelection(global);
  }
}

// Not gated by suppressed(), so a move or pan that was interrupted still gets its end. The marquee
// checks for suppression itself and is then discarded.
void DesignEditorGestures::endCanvasInteraction() {
  const DesignEditorModel& model = m_editor.model();
  if (!model.gestures.moveOrigins.empty()) {
    endMoving();
  } else if (model.viewport.touchPanActive) {
    m_editor.viewport().endTouchViewportPan();
  } else {
    endMarqueeSelection();
  }
}

// A cancelled move ends like a finished one: the distance covered so far stays and becomes a
// history step. Only the marquee is thrown away. Going back to the sketch from before the drag is
// the work of cancelSelectionInteractionForViewport.
void DesignEditorGestures::cancelCanvasInteraction() {
  const DesignEditorModel& model = m_editor.model();
  if (!model.gestures.moveOrigins.empty()) {
    endMoving();
  } else if (model.viewport.touchPanActive) {
    m_editor.viewport().endTouchViewportPan();
  } else {
    cancelMarqueeSelection();
  }
}

// Clears the old selection at once, so the marquee replaces it instead of adding to it. Both
// corners start at the same point, held in scene coordinates like the elements they are compared
// with.
void DesignEditorGestures::startMarqueeSelection(QPointF global) {
  DesignEditorModel& model = m_editor.mutableModel();
  const SketchPointF p = m_editor.viewport().designScenePoint(global);
  model.tools.gestureInProgress = true;
  model.document.selectedElementIds.clear();
  model.document.canvasSelected = false;
  model.gestures.marqueeStart = p;
  model.gestures.marqueeEnd = p;
  m_editor.rebuild(DesignEditorChange::selection | DesignEditorChange::gesture);
}

void DesignEditorGestures::updateMarqueeSelection(QPointF global) {
  DesignGestureState& gestures = m_editor.mutableModel().gestures;
  if (!gestures.marqueeStart) return;
  gestures.marqueeEnd = m_editor.viewport().designScenePoint(global);
  m_editor.rebuild(DesignEditorChange::gesture);
}

void DesignEditorGestures::endMarqueeSelection() {
  if (suppressed()) {
    cancelMarqueeSelection();
    return;
  }
  DesignEditorModel& model = m_editor.mutableModel();
  // Taken before the corners are reset below. Without a rectangle there is nothing to end, and the
  // selection stays untouched.
  const std::optional<SketchRect> rect = model.marqueeRect();
  if (!rect) return;
  std::vector<std::string> selected;
  for (const RivuSketchElement& element : model.sketch().elements) {
    if (selectionOverlapsElement(*rect, element)) selected.push_back(element.id);
  }
  model.document.selectedElementIds = std::move(selected);
  model.document.canvasSelected = false;
  model.gestures.marqueeStart.reset();
  model.gestures.marqueeEnd.reset();
  model.tools.gestureInProgress = false;
  m_editor.rebuild(DesignEditorChange::selection | DesignEditorChange::gesture);
  // Comes last, when the corners and gestureInProgress are cleared, so whatever it applies meets
  // no half-finished marquee.
  m_editor.history().applyPendingExternalSketch();
}

// Does not bring back the selection that startMarqueeSelection cleared. With neither corner set it
// returns early, without a rebuild.
void DesignEditorGestures::cancelMarqueeSelection() {
  DesignEditorModel& model = m_editor.mutableModel();
  if (!model.gestures.marqueeStart && !model.gestures.marqueeEnd) return;
  model.gestures.marqueeStart.reset();
  model.gestures.marqueeEnd.reset();
  model.tools.gestureInProgress = false;
  m_editor.rebuild(DesignEditorChange::gesture);
  m_editor.history().applyPendingExternalSketch();
}

// Works out which elements a drag takes along. Dragging one of several selected elements moves
// them all; dragging an unselected one moves it alone and makes it the selection.
void DesignEditorGestures::startMoving(const RivuSketchElement& element, QPointF global) {
  if (suppressed()) return;
  const DesignEditorModel& model = m_editor.model();
  const std::vector<std::string>& selection = model.document.selectedElementIds;
  const bool selected = std::find(selection.begin(), selection.end(), element.id) != selection.end();
  std::vector<std::string> ids;
  if (selected && selection.size() > 1) {
    ids = selection;
  } else {
    ids = {element.id};
  }
  if (element.kind == RivuSketchElementKind::surface) {
    // A surface carries what lies on it.
    const SketchRect surface = Rules::elementRect(element);
    // The centre decides: on a surface from x 0 to 100, an element at x 90 with width 40 has its
    // centre at 110 and stays behind, although it overlaps. Only the dragged surface gathers
    // elements this way, not other surfaces in the selection. Carried elements move without
    // becoming selected.
    for (const RivuSketchElement& other : model.sketch().elements) {
      if (other.id == element.id || std::find(ids.begin(), ids.end(), other.id) != ids.end()) {
        continue;
      }
      const SketchPointF c = centreOf(other);
      if (surface.contains(c)) ids.push_back(other.id);
    }
  }
  // A selection of several elements is kept as it is. ids is a separate copy, so changing the
  // selection here doesn't change what moves.
  if (!selected || selection.size() == 1) m_editor.document().setSelectedElementId(element.id);
  startMovingElements(ids, global);
}

// Opens the move that moveSelected and endMoving continue. The elements are looked up in the
// working sketch by id, so unknown ids drop out and repeated ones count once; if none remain, no
// gesture starts.
void DesignEditorGestures::startMovingElements(const std::vector<std::string>& ids,
                                               QPointF global) {
  if (suppressed()) return;
  DesignEditorModel& model = m_editor.mutableModel();
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<RivuSketchElement> moving;
  for (const RivuSketchElement& element : model.sketch().elements) {
    if (wanted.contains(element.id)) moving.push_back(element);
  }
  if (moving.empty()) return;
  model.tools.gestureInProgress = true;
  // The sketch before the drag serves both as the history step in finishGesture and as what a
  // viewport gesture goes back to.
  model.history.gestureBaseSketch = model.document.sketch;
  model.gestures.moved = false;
  model.gestures.moveOrigins.clear();
  for (const RivuSketchElement& element : moving) model.gestures.moveOrigins.emplace(element.id, element);
  model.gestures.moveStart = m_editor.viewport().designScenePoint(global);
  // The bounds of all moving elements together, as they were at the start, give one common delta,
  // which keeps their distances to each other.
  model.gestures.moveBounds = Rules::boundsFor(moving);
}

// Swaps the given elements into a copy of the list by id, which keeps the stacking order; an id
// not in the sketch is ignored, not added. It neither records history nor saves, as it runs on
// every drag update and finishGesture does both once.
void DesignEditorGestures::applyChanged(const std::vector<RivuSketchElement>& changed) {
  std::vector<RivuSketchElement> elements = m_editor.model().sketch().elements;
  for (RivuSketchElement& element : elements) {
    for (const RivuSketchElement& replacement : changed) {
      if (replacement.id == element.id) element = replacement;
    }
  }
  m_editor.mutableModel().document.sketch = m_editor.document().withElements(std::move(elements));
  m_editor.rebuild(DesignEditorChange::document);
}

// Places each element from its origin plus the whole distance since the start, not from its last
// position, so updates don't add up. If the delta passes through moveDelta unchanged, an element
// at x 100 with the pointer 10 and then 25 away lands on 110 and then 125, not 135.
void DesignEditorGestures::moveSelected(QPointF global) {
  if (suppressed()) return;
  DesignEditorModel& model = m_editor.mutableModel();
  DesignGestureState& gestures = model.gestures;
  if (!gestures.moveStart || !gestures.moveBounds || gestures.moveOrigins.empty()) return;
  const QPointF d = Rules::moveDelta(
      *gestures.moveBounds,
      difference(m_editor.viewport().designScenePoint(global), *gestures.moveStart));
  // Stays set once the delta was non-zero, so a drag that returns to its starting point still
  // counts as moved.
  if (d.x() * d.x() + d.y() * d.y() > 0) gestures.moved = true;
  std::vector<RivuSketchElement> shifted;
  shifted.reserve(gestures.moveOrigins.size());
  for (const auto& [id, origin] : gestures.moveOrigins) {
    RivuSketchElement element = origin;
    element.x = origin.x + d.x();
    element.y = origin.y + d.y();
    shifted.push_back(std::move(element));
  }
  applyChanged(shifted);
}

// Non-empty move origins mark a running move, so a second call does nothing. The moved flag is
// read before it is cleared, and all move state is gone before finishGesture, which may apply
// another sketch.
void DesignEditorGestures::endMoving() {
  DesignEditorModel& model = m_editor.mutableModel();
  DesignGestureState& gestures = model.gestures;
  if (gestures.moveOrigins.empty()) return;
  gestures.moveOrigins.clear();
  gestures.moveStart.reset();
  gestures.moveBounds.reset();
  const bool moved = gestures.moved;
  gestures.moved = false;
  finishGesture(moved);
}

// The common end of moves and resizes. The working sketch already holds the result through
// applyChanged, so what remains is the history step with the sketch from before the drag and the
// save of the current one.
void DesignEditorGestures::finishGesture(bool changed) {
  DesignEditorModel& model = m_editor.mutableModel();
  model.tools.gestureInProgress = false;
  // A whole drag is one history step; one that changed nothing is none.
  if (changed) {
    if (model.history.gestureBaseSketch) {
      m_editor.history().recordHistory(model.history.gestureBaseSketch);
    }
    m_editor.history().queueSave(model.document.sketch);
  }
  // Cleared only after the history step has used it. A base left set would make
  // cancelSelectionInteractionForViewport take the drag as still open and put the old sketch back.
  model.history.gestureBaseSketch.reset();
  m_editor.history().applyPendingExternalSketch();
}

// Opens the resize of a single element, which resizeElement and endElementResize continue.
void DesignEditorGestures::startElementResize(const RivuSketchElement& element, QPointF global) {
  if (suppressed()) return;
  DesignEditorModel& model = m_editor.mutableModel();
  const RivuSketchElement* current = model.element(element.id);
  // The working sketch's element is preferred over the caller's copy, which may be out of date;
  // the copy serves only if the id isn't found.
  const RivuSketchElement origin = current ? *current : element;
  model.tools.gestureInProgress = true;
  model.history.gestureBaseSketch = model.document.sketch;
  model.gestures.resized = false;
  model.gestures.resizeOrigins = {{origin.id, origin}};
  model.gestures.resizeStart = m_editor.viewport().designScenePoint(global);
  model.gestures.resizeBounds = Rules::elementRect(origin);
}

// Sizes the element from its origin and the whole drag distance, as moves do. An id that isn't the
// one being resized is ignored, and when the rules give no result the last size stays in place.
void DesignEditorGestures::resizeElement(const std::string& id, QPointF global) {
  if (suppressed()) return;
  DesignGestureState& gestures = m_editor.mutableModel().gestures;
  const auto origin = gestures.resizeOrigins.find(id);
  if (origin == gestures.resizeOrigins.end() || !gestures.resizeStart) return;
  const QPointF d = difference(m_editor.viewport().designScenePoint(global), *gestures.resizeStart);
  const std::optional<RivuSketchElement> resized = Rules::resizedElement(origin->second, d);
  if (!resized) return;
  // Either dimension changing by more than the epsilon marks the resize as real. The flag then
  // stays set, even if the drag returns to the original size.
  if (std::abs(resized->width - origin->second.width) > Rules::kResizeEpsilon ||
      std::abs(resized->height - origin->second.height) > Rules::kResizeEpsilon) {
    gestures.resized = true;
  }
  applyChanged({*resized});
}

void DesignEditorGestures::endElementResize() {
  // Ends only a resize with exactly one origin; a group with more is left to endGroupResize.
  if (m_editor.model().gestures.resizeOrigins.size() != 1) return;
  finishResize();
}

// Opens a resize of several elements by one common factor. Fewer than two don't start one, and the
// origins come from the working sketch where the ids are found.
void DesignEditorGestures::startGroupResize(const std::vector<RivuSketchElement>& elements,
                                            QPointF global) {
  if (suppressed() || elements.size() < 2) return;
  DesignEditorModel& model = m_editor.mutableModel();
  std::vector<RivuSketchElement> origins;
  for (const RivuSketchElement& element : elements) {
    const RivuSketchElement* current = model.element(element.id);
    origins.push_back(current ? *current : element);
  }
  model.tools.gestureInProgress = true;
  model.history.gestureBaseSketch = model.document.sketch;
  model.gestures.resized = false;
  model.gestures.resizeOrigins.clear();
  for (const RivuSketchElement& origin : origins) model.gestures.resizeOrigins.emplace(origin.id, origin);
  model.gestures.resizeStart = m_editor.viewport().designScenePoint(global);
  model.gestures.resizeBounds = Rules::boundsFor(origins);
}

// The factor is derived from the bounds of the whole group at the start, so each update replaces
// the previous result instead of scaling it further. A factor that stays within the epsilon of 1
// doesn't count as a resize.
void DesignEditorGestures::resizeGroup(QPointF global) {
  if (suppressed()) return;
  DesignGestureState& gestures = m_editor.mutableModel().gestures;
  if (!gestures.resizeStart || !gestures.resizeBounds || gestures.resizeOrigins.size() < 2) return;
  const QPointF d = difference(m_editor.viewport().designScenePoint(global), *gestures.resizeStart);
  double factor = 1;
  const auto resized =
      Rules::resizedGroup(gestures.resizeOrigins, *gestures.resizeBounds, d, &factor);
  if (!resized) return;
  if (std::abs(factor - 1) > Rules::kResizeEpsilon) gestures.resized = true;
  std::vector<RivuSketchElement> changed;
  changed.reserve(resized->size());
  for (const auto& [id, element] : *resized) changed.push_back(element);
  applyChanged(changed);
}

void DesignEditorGestures::endGroupResize() {
  if (m_editor.model().gestures.resizeOrigins.empty()) return;
  finishResize();
}

// Clears the resize state before finishGesture, in the same order as endMoving, with the flag read
// first.
void DesignEditorGestures::finishResize() {
  DesignEditorModel& model = m_editor.mutableModel();
  DesignGestureState& gestures = model.gestures;
  gestures.resizeOrigins.clear();
  gestures.resizeStart.reset();
  gestures.resizeBounds.reset();
  const bool resized = gestures.resized;
  gestures.resized = false;
  finishGesture(resized);
}

// Drops whatever tap or drag is open when the viewport takes over. Unlike the end methods it
// undoes a move or resize, with no history step and no save.
void DesignEditorGestures::cancelSelectionInteractionForViewport() {
  cancelPendingElementEditTap();
  cancelNavigationTarget();
  DesignEditorModel& model = m_editor.mutableModel();
  DesignGestureState& gestures = model.gestures;
  if (gestures.marqueeStart || gestures.marqueeEnd || !gestures.moveOrigins.empty() ||
      !gestures.resizeOrigins.empty() || model.history.gestureBaseSketch) {
    // Moves and resizes have a base to go back to. A marquee sets none, as it doesn't change
    // elements, so then the sketch stays as it is.
    if (model.history.gestureBaseSketch) model.document.sketch = model.history.gestureBaseSketch;
    gestures.marqueeStart.reset();
    gestures.marqueeEnd.reset();
    gestures.moveOrigins.clear();
    gestures.resizeOrigins.clear();
    m_editor.rebuild(DesignEditorChange::document | DesignEditorChange::gesture);
  }
  // Cleared even when no drag was open, so the next gesture starts without leftover points, bounds
  // or flags.
  gestures.moveStart.reset();
  gestures.moveBounds.reset();
  gestures.resizeStart.reset();
  gestures.resizeBounds.reset();
  model.history.gestureBaseSketch.reset();
  gestures.moved = false;
  gestures.resized = false;
  model.tools.gestureInProgress = false;
}

// Drops only the timers, with no model change and no rebuild. Both second-tap checks need their
// timer, so a target or edit id still in the model no longer counts.
void DesignEditorGestures::stop() {
  m_editTapTimer.reset();
  m_navigationTimer.reset();
}

}  // namespace trevix
