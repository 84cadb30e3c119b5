// The design editor's viewport, pointer routing and gestures on a fake view host: fitting, the
// zoom buttons, elastic pans that settle back, trackpad and pinch, the stored viewport; the
// first tool, a second finger, a second pointer; taps and double taps, the navigate tool's
// picking, the marquee, moves carried by surfaces, single and group resizes with their limits,
// and a pinch that undoes a move.

#include "design_editor_fixture.h"

#include "base/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace trevix::test {
namespace design_editor_gestures_test {

using Rules = DesignEditorRules;
using ::testing::ElementsAre;

RivuSketchElement element(const std::string& id, RivuSketchElementKind kind, double x, double y,
                          double width, double height) {
  return box(id, kind, x, y, width, height);
}

// Keeps the id "s" of blankSketch, which the storage keys in these tests rely on.
RivuSketch sketchWith(std::vector<RivuSketchElement> elements) {
  RivuSketch sketch = blankSketch();
  sketch.elements = std::move(elements);
  return sketch;
}

void expectMatrix(const DesignViewportMatrix& matrix, QPointF translation, double scale) {
  EXPECT_NEAR(matrix.translation.x(), translation.x(), 1e-6);
  EXPECT_NEAR(matrix.translation.y(), translation.y(), 1e-6);
  EXPECT_NEAR(matrix.scale, scale, 1e-9);
}

TEST_F(DesignEditorTest, TheFirstLayoutFitsTheCanvasAndResizesKeepItsCentre) {
  open(blankSketch());
  // The canvas is 2200 units square, so its centre is (1100, 1100). At scale 0.5 the centre lands
  // on 550, and 500 - 550 = -50 and 400 - 550 = -150 put it in the middle of the 1000 × 800
  // viewport.
  expectMatrix(model().viewport.matrix, {-50, -150}, 0.5);
  EXPECT_DOUBLE_EQ(model().viewport.zoomScale, 0.5);
  EXPECT_DOUBLE_EQ(controller->scale(), 0.5);

  host.box = QSizeF(1200, 900);
  editor->viewport().scheduleViewportTransform(*host.box);
  // The new size takes effect with the frame, not with the call that schedules it. The same centre
  // in 1200 × 900 gives 600 - 550 = 50 and 450 - 550 = -100.
  frame();
  expectMatrix(model().viewport.matrix, {50, -100}, 0.5);
  // Sizes without a positive, finite side are ignored.
  editor->viewport().scheduleViewportTransform(QSizeF(0, 900));
  editor->viewport().scheduleViewportTransform(QSizeF(NAN, 900));
  frame();
  // Both rejected sizes had a height of 900, so the width is what shows that neither was stored.
  EXPECT_EQ(model().viewport.viewportSize, QSizeF(1200, 900));

  host.box = QSizeF(1000, 800);
  // A new sketch starts at 0.65 instead of 0.5: 1100 × 0.65 = 715, so the translation is 500 - 715
  // = -215 and 400 - 715 = -315. The separate id keeps a viewport stored for "s" out of this.
  open(blankSketch("fresh"), true);
  expectMatrix(model().viewport.matrix, {-215, -315}, 0.65);
}

TEST_F(DesignEditorTest, TheZoomButtonsKeepTheCentreAndTheScaleWithinItsLimits) {
  open(blankSketch());
  // Going from 0.5 to 0.625 about the viewport's centre keeps canvas point 1100 in place: 500 -
  // 687.5 = -187.5 and 400 - 687.5 = -287.5. The label rounds 62.5 up to 63%.
  editor->viewport().zoomBy(Rules::kZoomInFactor);
  expectMatrix(model().viewport.matrix, {-187.5, -287.5}, 0.625);
  EXPECT_EQ(Rules::zoomLabel(model().viewport.zoomScale), "63%");
  editor->viewport().setViewportTransform({0, 0}, 0.25);
  editor->viewport().zoomBy(Rules::kZoomOutFactor);
  EXPECT_DOUBLE_EQ(model().viewport.matrix.scale, 0.2);
  // 0.2 is the lower limit, so a second step out changes nothing. The canvas is then 440 pixels
  // wide, and (1000 - 440) / 2 = 280 and (800 - 440) / 2 = 180 centre it.
  editor->viewport().zoomBy(Rules::kZoomOutFactor);
  EXPECT_DOUBLE_EQ(model().viewport.matrix.scale, 0.2);
  // Strict bounds centre a canvas smaller than the viewport.
  expectMatrix(model().viewport.matrix, {280, 180}, 0.2);
  editor->viewport().setViewportTransform({0, 0}, 3.5);
  // The step from 0.5 to 0.625 was a factor of 1.25, which would take 3.5 to 4.375; the upper
  // limit holds it at 4.
  editor->viewport().zoomBy(Rules::kZoomInFactor);
  EXPECT_DOUBLE_EQ(model().viewport.matrix.scale, 4.0);
  EXPECT_DOUBLE_EQ(controller->scale(), 4.0);
}

TEST_F(DesignEditorTest, APanPastTheLimitStretchesElasticallyAndSettlesBack) {
  open(blankSketch());
  select(SketchTool::navigate);
  editor->gestures().startCanvasInteraction(at(1100, 1100));
  EXPECT_TRUE(model().viewport.touchPanActive);
  // Taken before the update moves the viewport. A later at() would already include the pan.
  const QPointF start = at(1100, 1100);
  editor->gestures().updateCanvasInteraction(start + QPointF(800, 0));
  // The pan asks for -50 + 800 = 750, which is 500 past the limit of 250. The excess is damped and
  // can add no more than 96 pixels, so the translation ends near 345.5.
  EXPECT_NEAR(model().viewport.matrix.translation.x(), 250 + 96 * (1 - std::exp(-500.0 / 96)),
              1e-6);
  editor->gestures().endCanvasInteraction();
  advance(16ms);
  EXPECT_TRUE(editor->viewport().isAnimating());
  // By now 216 ms have passed since the release. The animation is over and the translation is back
  // on the limit of 250.
  advance(200ms);
  EXPECT_FALSE(editor->viewport().isAnimating());
  expectMatrix(model().viewport.matrix, {250, -150}, 0.5);
  // The viewport is written after a delay, not on each change, so the clock has to move on first.
  advance(250ms);
  flushEvents();
  ASSERT_TRUE(storedViewport());
  // What is stored is the canvas point in the middle of the view, not the translation: (500 - 250)
  // / 0.5 = 500 and (400 + 150) / 0.5 = 1100. That keeps the value meaningful in a window of
  // another size.
  EXPECT_EQ(*storedViewport(), R"({"scale":0.5,"sceneCenterX":500.0,"sceneCenterY":1100.0})");
}

TEST_F(DesignEditorTest, ATrackpadPansWithinTheDeadZoneAndZoomsAboutTheFingersBeyondIt) {
  open(blankSketch());
  const QPointF fingers = at(1100, 1100);
  editor->viewport().trackpadPanZoomStart({.position = fingers});
  EXPECT_TRUE(model().viewport.viewportInteracting);
  // A scale of 1.012 lies within the dead zone of 0.015 around 1, so only the pan counts: -50 + 30
  // = -20 and -150 + 20 = -130.
  editor->viewport().trackpadPanZoomUpdate({.position = fingers, .pan = {30, 20}, .scale = 1.012});
  expectMatrix(model().viewport.matrix, {-20, -130}, 0.5);
  // Pan and scale are totals since the start, not increments. The pan is repeated here, yet the
  // point under the fingers ends up 30 and 20 pixels away, not 60 and 40. The dead zone is taken
  // off the scale, 1.2 - 0.015 = 1.185, so the zoom begins without a jump.
  editor->viewport().trackpadPanZoomUpdate({.position = fingers, .pan = {30, 20}, .scale = 1.2});
  EXPECT_NEAR(model().viewport.matrix.scale, 0.5 * 1.185, 1e-12);
  const QPointF held = model().viewport.matrix.toViewport({1100, 1100});
  EXPECT_NEAR(held.x(), fingers.x() - host.origin.x() + 30, 1e-9);
  EXPECT_NEAR(held.y(), fingers.y() - host.origin.y() + 20, 1e-9);
  editor->viewport().trackpadPanZoomEnd();
  EXPECT_FALSE(model().viewport.viewportInteracting);

  // During a drawing gesture the trackpad changes nothing.
  const DesignViewportMatrix before = model().viewport.matrix;
  select(SketchTool::brush);
  // The button stays down, so the brush stroke is still in progress when the trackpad events
  // arrive.
  down(500, 500);
  editor->viewport().trackpadPanZoomStart({.position = fingers});
  editor->viewport().trackpadPanZoomUpdate({.position = fingers, .pan = {100, 0}, .scale = 2});
  EXPECT_EQ(model().viewport.matrix, before);
}

TEST_F(DesignEditorTest, TwoFingersPinchTheViewportAboutTheirMidpoint) {
  open(blankSketch());
  const auto touch = [](int id, QPointF position) {
    return DesignPointerEvent{.pointer = id, .kind = DesignPointerKind::touch, .position = position};
  };
  // Both positions are fixed before the pinch changes the matrix. At scale 0.5 the fingers are 100
  // pixels apart.
  const QPointF a = at(1000, 1100);
  const QPointF b = at(1200, 1100);
  editor->tools().pointerDown(touch(1, a));
  editor->tools().pointerDown(touch(2, b));
  EXPECT_TRUE(model().tools.pinchActive);
  editor->tools().pointerMove(touch(1, a - QPointF(50, 0)));
  editor->tools().pointerMove(touch(2, b + QPointF(50, 0)));
  // The fingers went from 100 to 200 pixels apart, a ratio of 2. Less the dead zone that is 1.985,
  // so the scale becomes 0.9925.
  EXPECT_NEAR(model().viewport.matrix.scale, 0.5 * (1 + 1 - 0.015), 1e-9);
  const QPointF middle = model().viewport.matrix.toViewport({1100, 1100});
  EXPECT_NEAR(middle.x(), (a.x() + b.x()) / 2 - host.origin.x(), 1e-9);
  editor->tools().pointerUp(touch(1, a));
  editor->tools().pointerUp(touch(2, b));
  EXPECT_FALSE(model().tools.pinchActive);
  // The suppression outlasts the last finger until the next frame, so the end of a pinch is not
  // taken for a tap or the start of a drawing.
  EXPECT_TRUE(model().tools.toolGestureSuppressed);
  frame();
  EXPECT_FALSE(model().tools.toolGestureSuppressed);
}

TEST_F(DesignEditorTest, TheStoredViewportIsRestoredAndBadValuesFallBack) {
  const std::string key = SketchLocalState::viewportKey("p", "s");
  // An older form of the stored value that holds a bare scale and no centre.
  const std::string older = SketchLocalState::zoomKey("p", "s");
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> olderScale;
    QPointF translation;
    double scale;
  };
  // With a usable centre the translation is half the viewport minus centre times scale: 500 - 300
  // × 2 = -100 and 400 - 400 × 2 = -400. A scale of 9 is limited to 4 and gives -700 and -1200.
  // The older 0.8 is centred on the canvas, 500 - 880 = -380. A zero scale, or one stored as a
  // string, leads back to the fitted view.
  const Case cases[] = {
      {R"({"scale":2,"sceneCenterX":300,"sceneCenterY":400})", std::nullopt, {-100, -400}, 2},
      {R"({"scale":9,"sceneCenterX":300,"sceneCenterY":400})", std::nullopt, {-700, -1200}, 4},
      {"not json", std::string("0.8"), {-380, -480}, 0.8},
      {R"({"scale":0,"sceneCenterX":300,"sceneCenterY":400})", std::nullopt, {-50, -150}, 0.5},
      {R"({"scale":"2","sceneCenterX":300,"sceneCenterY":400})", std::nullopt, {-50, -150}, 0.5},
  };
  for (const Case& c : cases) {
    // Closed before the keys are touched, so that a late write from the previous editor cannot
    // replace this row's value.
    close();
    runTask(preferences->remove(key));
    runTask(preferences->remove(older));
    if (c.stored) ASSERT_TRUE(runTask(preferences->setString(key, *c.stored)));
    if (c.olderScale) ASSERT_TRUE(runTask(preferences->setString(older, *c.olderScale)));
    open(blankSketch());
    expectMatrix(model().viewport.matrix, c.translation, c.scale);
  }
}

TEST_F(DesignEditorTest, ANewSketchLeftUntouchedStoresNoViewport) {
  open(RivuSketch::create("2026-01-01T00:00:00.000Z", "s", "p"), true);
  // Well past the 250 ms after which the existing sketch below has its viewport stored, so a
  // pending write would have happened by now. Closing must not write one either.
  advance(1s);
  close();
  EXPECT_FALSE(storedViewport());
  open(blankSketch());
  advance(250ms);
  flushEvents();
  EXPECT_TRUE(storedViewport());
}

TEST_F(DesignEditorTest, TheFirstToolFollowsTheScreenWidth) {
  // Only the screen width changes; the viewport box stays 1000 wide. A width of 700 starts with
  // navigate and 760 already starts with select.
  host.width = 700;
  open(blankSketch());
  EXPECT_EQ(model().tools.activeTool, SketchTool::navigate);
  EXPECT_EQ(controller->tool(), SketchTool::navigate);
  host.width = 760;
  open(blankSketch());
  EXPECT_EQ(model().tools.activeTool, SketchTool::select);
}

TEST_F(DesignEditorTest, ASecondFingerTurnsAStrokeIntoAPinchAndCreatesNothing) {
  open(blankSketch());
  select(SketchTool::brush);
  down(500, 500, 1, DesignPointerKind::touch);
  move(600, 600, 1, DesignPointerKind::touch);
  // One point from the press and one from the move.
  EXPECT_EQ(model().tools.strokePoints->size(), 2u);
  // The second finger empties the draft and releases the tool pointer, so lifting the first finger
  // has no stroke left to commit.
  down(900, 900, 2, DesignPointerKind::touch);
  EXPECT_TRUE(model().tools.strokePoints->empty());
  EXPECT_FALSE(model().tools.toolPointer);
  up(600, 600, 1, DesignPointerKind::touch);
  // A finger that stays down cannot start drawing until it is lifted.
  move(950, 950, 2, DesignPointerKind::touch);
  up(950, 950, 2, DesignPointerKind::touch);
  // Lets the suppression left by the pinch end. Without this frame the third finger would be
  // ignored.
  frame();
  EXPECT_TRUE(elements().empty());
  EXPECT_TRUE(saved.empty());
  // A press and release without a move is enough for the brush to add an element, which shows that
  // drawing works again.
  down(300, 300, 3, DesignPointerKind::touch);
  up(300, 300, 3, DesignPointerKind::touch);
  EXPECT_EQ(elements().size(), 1u);
}

TEST_F(DesignEditorTest, ASecondPointerTakesTheDrawingOverAndMustBeReleasedLast) {
  open(blankSketch());
  select(SketchTool::text);
  down(500, 500);
  // The newer pointer owns the placement from here on, and the first one's moves and release have
  // no effect on it.
  down(800, 800, 2, DesignPointerKind::touch);
  ASSERT_TRUE(model().tools.placementPoint);
  EXPECT_EQ(model().tools.placementPoint->x, 800);
  move(600, 600);
  move(900, 900, 2, DesignPointerKind::touch);
  // A text's placement point stays where the pointer was pressed; the owner's move to 900 does not
  // drag it along.
  EXPECT_EQ(model().tools.placementPoint->x, 800);
  up(500, 500);
  EXPECT_TRUE(elements().empty());
  up(800, 800, 2, DesignPointerKind::touch);
  ASSERT_EQ(elements().size(), 1u);
  // The text is centred on the press: 752 lies 48 to the left of 800.
  EXPECT_EQ(elements()[0].x, 752);

  // Released before the first: the drafts are dropped.
  select(SketchTool::text);
  down(500, 500);
  down(800, 800, 2, DesignPointerKind::touch);
  // The owner is released while the first pointer is still down, so nothing is created, and the
  // first pointer's own release does not create anything either. The count stays at the one
  // element from before.
  up(800, 800, 2, DesignPointerKind::touch);
  EXPECT_FALSE(model().tools.placementPoint);
  up(500, 500);
  EXPECT_EQ(elements().size(), 1u);
}

TEST_F(DesignEditorTest, ATouchOffTheCanvasPansWithTheSelectToolAndDrawsAtTheEdgeWithTheBrush) {
  open(blankSketch());
  // At this matrix the canvas covers x from 280 to 720 and y from 180 to 620 in the viewport, so
  // the point (50, 400) below lies to its left.
  editor->viewport().setViewportTransform({280, 180}, 0.2);
  const QPointF outside = host.origin + QPointF(50, 400);
  editor->tools().pointerDown({.pointer = 1, .kind = DesignPointerKind::touch, .position = outside});
  EXPECT_TRUE(model().viewport.touchPanActive);
  editor->tools().pointerMove(
      {.pointer = 1, .kind = DesignPointerKind::touch, .position = outside + QPointF(0, 40)});
  // The pan follows the finger past the centred position: 180 + 40 = 220.
  EXPECT_NEAR(model().viewport.matrix.translation.y(), 220, 1e-9);
  editor->tools().pointerUp(
      {.pointer = 1, .kind = DesignPointerKind::touch, .position = outside + QPointF(0, 40)});
  EXPECT_FALSE(model().viewport.touchPanActive);
  // A mouse does not pan: only touches do.
  editor->tools().pointerDown({.pointer = 2, .kind = DesignPointerKind::mouse, .position = outside});
  EXPECT_FALSE(model().viewport.touchPanActive);
  editor->tools().pointerUp({.pointer = 2, .kind = DesignPointerKind::mouse, .position = outside});
}

TEST_F(DesignEditorTest, ADoubleTapEditsTextsAndReachesBehindShapes) {
  RivuSketchElement label = element("t", RivuSketchElementKind::text, 100, 100, 96, 56);
  label.text = "Menu";
  open(sketchWith({element("surface", RivuSketchElementKind::surface, 900, 900, 800, 800), label,
                   element("shape", RivuSketchElementKind::roundedRectangle, 1000, 1000, 400, 400)}));
  // Only one answer is queued, for the single sheet that should open.
  host.textAnswers = {std::string("Home")};
  editor->gestures().handleElementTap(label, true, at(120, 120));
  EXPECT_EQ(model().selectedElementId(), "t");
  EXPECT_TRUE(host.textRequests.empty());
  // 299 ms still joins two taps into a double tap; the pair further down is 300 ms apart and does
  // not. The clock stands still otherwise, so these are exact limits.
  advance(299ms);
  editor->gestures().handleElementTap(label, true, at(120, 120));
  flushEvents();
  ASSERT_EQ(host.textRequests.size(), 1u);
  EXPECT_EQ(host.textRequests[0].initialText, "Menu");
  EXPECT_EQ(elements()[1].text, "Home");
  // Past the window a tap only selects.
  editor->gestures().handleElementTap(elements()[1], true, at(120, 120));
  advance(300ms);
  editor->gestures().handleElementTap(elements()[1], true, at(120, 120));
  EXPECT_EQ(host.textRequests.size(), 1u);

  // Inside the shape's empty interior the canvas tap finds the shape; a second one selects the
  // surface beneath it, or the canvas where none lies beneath.
  editor->gestures().handleCanvasTap(at(1200, 1200));
  EXPECT_EQ(model().selectedElementId(), "shape");
  editor->gestures().handleCanvasTap(at(1200, 1200));
  EXPECT_EQ(model().selectedElementId(), "surface");
  // No element covers (500, 500), so the selection is cleared.
  editor->gestures().handleCanvasTap(at(500, 500));
  EXPECT_TRUE(model().document.selectedElementIds.empty());
}

TEST_F(DesignEditorTest, TheNavigateToolMarksTheElementsUnderTheFingerOneAfterAnother) {
  open(sketchWith({element("surface", RivuSketchElementKind::surface, 0, 0, 1000, 1000),
                   element("shape", RivuSketchElementKind::roundedRectangle, 100, 100, 400, 400),
                   element("text", RivuSketchElementKind::text, 200, 200, 96, 56)}));
  select(SketchTool::navigate);
  // (220, 220) lies in all three elements. The topmost, the text, becomes the target, but a first
  // tap only marks it and selects nothing.
  editor->gestures().handleCanvasTap(at(220, 220));
  EXPECT_EQ(model().gestures.navigationTargetId, "text");
  EXPECT_TRUE(model().document.selectedElementIds.empty());
  // Still within the life of the mark, so the second tap on it selects. Further down, the mark on
  // the shape is gone after a full 2 s.
  advance(1900ms);
  editor->gestures().handleCanvasTap(at(220, 220));
  EXPECT_EQ(model().selectedElementId(), "text");
  EXPECT_FALSE(model().gestures.navigationTargetId);
  // The text is selected by now, so the same point offers the next element down.
  editor->gestures().handleCanvasTap(at(220, 220));
  EXPECT_EQ(model().gestures.navigationTargetId, "shape");
  advance(2s);
  EXPECT_FALSE(model().gestures.navigationTargetId);
  // A drag on the armed target moves it; any other drag pans.
  editor->gestures().handleCanvasTap(at(220, 220));
  ASSERT_EQ(model().gestures.navigationTargetId, "shape");
  // The shape moves by the 100 canvas units of the drag, from 100 to 200.
  canvasDrag(220, 220, 320, 220);
  EXPECT_EQ(elements()[1].x, 200);
  EXPECT_FALSE(model().viewport.touchPanActive);
  // The shape now ends at x = 600 and y = 500, so (700, 700) misses it. The drag moves the
  // viewport instead, and the surface under the finger stays.
  canvasDrag(700, 700, 800, 700);
  EXPECT_EQ(elements()[1].x, 200);
  EXPECT_NE(model().viewport.matrix.translation.x(), -50);
}

TEST_F(DesignEditorTest, TheMarqueeSelectsWhatItOverlapsAndReplacesTheSelection) {
  RivuSketchElement stroke = element("m", RivuSketchElementKind::marker, 1000, 1000, 200, 10);
  // Points are relative to the element, so on the canvas the line runs from (1000, 1005) to (1200,
  // 1005).
  stroke.points = {{0, 5}, {200, 5}};
  open(sketchWith({element("a", RivuSketchElementKind::text, 100, 100, 100, 100),
                   element("edge", RivuSketchElementKind::text, 300, 100, 100, 100), stroke}));
  // Selected beforehand so that the marquee has a selection to replace rather than extend.
  editor->document().selectElement(elements()[2]);
  // The marquee ends at x = 300, exactly where "edge" begins. Touching is not overlapping, so only
  // "a" is selected.
  canvasDrag(50, 50, 300, 150);
  EXPECT_THAT(model().document.selectedElementIds, ElementsAre("a"));
  EXPECT_FALSE(model().marqueeRect());
  EXPECT_FALSE(model().tools.gestureInProgress);
  // Near the stroke's polyline, within half its width; not further.
  canvasDrag(1090, 1007, 1110, 1030);
  EXPECT_THAT(model().document.selectedElementIds, ElementsAre("m"));
  // Both marquees overlap the stroke's bounding box, which reaches down to y = 1010. The distance
  // to the line decides: starting at 1007 they are 2 units away and hit, starting at 1008 they are
  // 3 away and miss.
  canvasDrag(1090, 1008, 1110, 1030);
  EXPECT_TRUE(model().document.selectedElementIds.empty());
  // Changing the selection is not an edit, so none of these drags may leave an undo step.
  EXPECT_TRUE(model().history.undoStack.empty());
}

TEST_F(DesignEditorTest, ASurfaceCarriesWhatLiesOnItAndGroupsStayOnTheCanvas) {
  open(sketchWith({element("surface", RivuSketchElementKind::surface, 100, 100, 500, 500),
                   element("on", RivuSketchElementKind::text, 200, 200, 100, 100),
                   element("edge", RivuSketchElementKind::text, 550, 200, 100, 100),
                   element("off", RivuSketchElementKind::text, 800, 200, 100, 100)}));
  // The surface spans x from 100 to 600. "on" lies wholly inside it, "edge" reaches out to 650 and
  // "off" is elsewhere, so only "on" goes along.
  editor->gestures().startMoving(elements()[0], at(300, 300));
  editor->gestures().moveSelected(at(350, 320));
  editor->gestures().endMoving();
  EXPECT_EQ(elements()[0].x, 150);
  EXPECT_EQ(elements()[1].x, 250);
  EXPECT_EQ(elements()[1].y, 220);
  EXPECT_EQ(elements()[2].x, 550);
  EXPECT_EQ(elements()[3].x, 800);
  // Elements that are carried along do not join the selection, and the whole move makes one undo
  // step and one save.
  EXPECT_EQ(model().selectedElementId(), "surface");
  EXPECT_EQ(model().history.undoStack.size(), 1u);
  ASSERT_EQ(saved.size(), 1u);

  // A selected element of a group moves the group, and not past the canvas edge.
  editor->document().setSelection({"on", "off"});
  editor->gestures().startMoving(elements()[3], at(850, 250));
  // The pull is far larger than the room. "on" stands at 250, so the whole group moves by -250 and
  // keeps its spacing: "on" ends at 0 and "off" at 800 - 250 = 550.
  editor->gestures().moveSelected(at(-5000, 250));
  editor->gestures().endMoving();
  EXPECT_EQ(elements()[1].x, 0);
  EXPECT_EQ(elements()[3].x, 550);
  EXPECT_THAT(model().document.selectedElementIds, ElementsAre("on", "off"));

  // Pushing against the edge moves nothing and makes no step; away and back makes one.
  editor->gestures().startMoving(elements()[1], at(10, 250));
  editor->gestures().moveSelected(at(-500, 250));
  editor->gestures().endMoving();
  EXPECT_EQ(model().history.undoStack.size(), 2u);
  editor->gestures().startMoving(elements()[1], at(10, 250));
  editor->gestures().moveSelected(at(100, 250));
  // Asked for in the middle of a move, undo does nothing, and the stack keeps its 2 steps.
  editor->history().designUndo();
  EXPECT_EQ(model().history.undoStack.size(), 2u);
  // Back at the starting point, so the element has not moved on balance. The step is still
  // recorded, because the move did change it on the way.
  editor->gestures().moveSelected(at(10, 250));
  editor->gestures().endMoving();
  EXPECT_EQ(model().history.undoStack.size(), 3u);
}

TEST_F(DesignEditorTest, ResizesKeepTheirMinimumsAndAnEdgeOrAZeroSizeElementLeavesThemAlone) {
  // The right side stands at 2198 on a canvas 2200 wide, which leaves 8 units between the left
  // side and the canvas edge.
  RivuSketchElement thin = element("thin", RivuSketchElementKind::marker, 2192, 100, 6, 300);
  thin.points = {{3, 0}, {3, 300}};
  open(sketchWith({element("shape", RivuSketchElementKind::roundedRectangle, 500, 500, 200, 200),
                   element("surface", RivuSketchElementKind::surface, 1000, 1000, 300, 300), thin,
                   element("a", RivuSketchElementKind::text, 100, 1500, 56, 56),
                   element("b", RivuSketchElementKind::text, 200, 1500, 56, 56),
                   element("flat", RivuSketchElementKind::marker, 300, 1500, 0, 0)}));
  // `by` is in viewport pixels, and at scale 0.5 each of them is two canvas units, so -500 asks
  // for 1000 units less. The element is copied first because the resize changes the model.
  const auto resize = [this](std::size_t index, QPointF by) {
    const RivuSketchElement e = elements()[index];
    const QPointF from = at(e.x + e.width, e.y + e.height);
    editor->gestures().startElementResize(e, from);
    editor->gestures().resizeElement(e.id, from + by);
    editor->gestures().endElementResize();
  };
  // 200 - 1000 would be negative, so the minimum of 28 applies. The surface in the next call has a
  // larger minimum of 100.
  resize(0, {-500, -500});
  EXPECT_EQ(elements()[0].width, 28);
  EXPECT_EQ(elements()[0].height, 28);
  resize(1, {-500, -500});
  EXPECT_EQ(elements()[1].width, 100);
  EXPECT_EQ(model().history.undoStack.size(), 2u);
  // No room for the stroke's minimum width at the right edge: unchanged and no step.
  resize(2, {100, 100});
  EXPECT_EQ(elements()[2], thin);
  EXPECT_EQ(model().history.undoStack.size(), 2u);

  // A group of two 56 × 56 elements does not shrink below half; with a zero-size element in it
  // the group stays as it is, and every stored coordinate stays finite.
  std::vector<RivuSketchElement> pair = {elements()[3], elements()[4]};
  editor->gestures().startGroupResize(pair, at(256, 1556));
  // The pull would turn the group inside out, but the factor stops at one half, where the 56-unit
  // elements reach 28. Positions scale from the group's left side at 100: 100 + (200 - 100) / 2 =
  // 150 for the second element.
  editor->gestures().resizeGroup(at(-2000, 1556));
  editor->gestures().endGroupResize();
  EXPECT_EQ(elements()[3].width, 28);
  EXPECT_EQ(elements()[4].x, 150);
  EXPECT_EQ(model().history.undoStack.size(), 3u);
  std::vector<RivuSketchElement> withFlat = {elements()[3], elements()[4], elements()[5]};
  // A copy, since the reference from elements() would show the changed model.
  const std::vector<RivuSketchElement> before = elements();
  editor->gestures().startGroupResize(withFlat, at(300, 1556));
  editor->gestures().resizeGroup(at(800, 1900));
  editor->gestures().endGroupResize();
  EXPECT_EQ(elements(), before);
  EXPECT_EQ(model().history.undoStack.size(), 3u);
  // A size of zero could turn a scale factor into an infinity or NaN, which would then spread to
  // the coordinates of the group.
  for (const RivuSketchElement& e : elements()) {
    EXPECT_TRUE(std::isfinite(e.x) && std::isfinite(e.y) && std::isfinite(e.width) &&
                std::isfinite(e.height))
        << e.id;
  }
  // JSON has no form for NaN or infinity, so the last saved sketch coming back unchanged from text
  // also shows that its numbers are finite.
  EXPECT_EQ(Value::parse(saved.back().toMap().dump()), saved.back().toMap());
}

TEST_F(DesignEditorTest, APinchDuringAMovePutsEverythingBackAndRecordsNothing) {
  open(sketchWith({element("a", RivuSketchElementKind::text, 100, 100, 100, 100)}));
  editor->gestures().startMoving(elements()[0], at(150, 150));
  editor->gestures().moveSelected(at(450, 150));
  EXPECT_EQ(elements()[0].x, 400);
  // The move was started through the gestures, so the router has not seen a pointer yet and two
  // new touches are needed to form a pinch.
  editor->tools().pointerDown({.pointer = 7, .kind = DesignPointerKind::touch, .position = at(150, 150)});
  editor->tools().pointerDown({.pointer = 8, .kind = DesignPointerKind::touch, .position = at(600, 600)});
  EXPECT_TRUE(model().tools.pinchActive);
  // The position returns to where the move began, as if it had not been made: no undo step and no
  // save follow.
  EXPECT_EQ(elements()[0].x, 100);
  EXPECT_FALSE(model().tools.gestureInProgress);
  // The drag's own end still arrives: it finds nothing to finish.
  editor->gestures().endMoving();
  EXPECT_TRUE(model().history.undoStack.empty());
  EXPECT_TRUE(saved.empty());
  // While suppressed, gestures are ignored.
  editor->gestures().startMoving(elements()[0], at(150, 150));
  EXPECT_TRUE(model().gestures.moveOrigins.empty());
}

}  // namespace design_editor_gestures_test
}  // namespace trevix::test
