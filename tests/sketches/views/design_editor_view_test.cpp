// The design editor's canvas and controls offscreen, with synthetic mouse, pen, touch, wheel,
// pinch and key events: which layer takes the input for each tool, the toolbar near the canvas
// edge and its buttons, the resize handle, the zoom label and buttons, the trackpad, the keyboard
// shortcuts, the text sheet, the live stroke repainting alone while it is drawn, and pans
// repainting the elements only past what they cover.

#include "design_editor_view_fixture.h"

#include "sketches/editor/design_canvas_layout.h"
#include "sketches/rendering/sketch_text_layout.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace trevix::test {
namespace design_editor_view_test {

// The tests reach "corner" as elements[2] and "label" as elements[0], so the order matters. The
// boxes do not overlap, so a tap on the middle of one meets that element alone: (500, 440) is the
// middle of the label, 400 + 200 / 2 and 400 + 80 / 2, and (1200, 1150) is the middle of the
// shape.
RivuSketch editorSketch() {
  RivuSketch sketch = RivuSketch::create("2026-01-01T00:00:00.000Z", "s", "p", "Plan")
                          .copyWith({.updatedAtIso8601 = std::string("2026-01-01T00:00:01.000Z")});
  RivuSketchElement label{.id = "label", .kind = RivuSketchElementKind::text, .x = 400, .y = 400,
                          .width = 200, .height = 80, .text = "Header"};
  RivuSketchElement shape{.id = "shape", .kind = RivuSketchElementKind::roundedRectangle,
                          .x = 1000, .y = 1000, .width = 400, .height = 300};
  RivuSketchElement corner{.id = "corner", .kind = RivuSketchElementKind::text, .x = 2150,
                           .y = 300, .width = 40, .height = 60, .text = "Far"};
  sketch.elements = {label, shape, corner};
  return sketch;
}

TEST_F(DesignEditorViewTest, TheEditorPageShowsTheCanvasRailAndFittedSketch) {
  openEditor(editorSketch());
  ASSERT_NE(view(), nullptr);
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-editor-s")));
  for (const char* name : {"trevix-code-design-sketchpad", "trevix-code-design-canvas-card",
                           "trevix-code-design-canvas", "trevix-code-design-outside",
                           "trevix-code-sketch-tools-rail", "trevix-code-sketch-canvas-tools",
                           "trevix-code-design-history-surface", "trevix-code-design-zoom-controls",
                           "trevix-code-design-tool-brush", "trevix-code-design-tool-select",
                           "trevix-code-sketch-element-label", "trevix-code-sketch-element-shape"}) {
    EXPECT_TRUE(item(QString::fromLatin1(name))) << name;
  }
  EXPECT_DOUBLE_EQ(model().viewport.matrix.scale, 0.5);
  EXPECT_EQ(item(QStringLiteral("trevix-code-design-zoom-percentage"))->property("text").toString(),
            QStringLiteral("50%"));
  QQuickItem* label = item(QStringLiteral("trevix-code-sketch-element-label"));
  // The item keeps its place and width in sketch units although the scale is 0.5, so the zoom is
  // applied as a transform and not by resizing the element's item.
  EXPECT_EQ(label->x(), 400);
  EXPECT_EQ(label->width(), 200);
  // The controller hears the editor: the composer can attach its sketch.
  EXPECT_TRUE(scope->chrome().canAttach);
}

TEST_F(DesignEditorViewTest, EachToolRoutesPointersToItsLayer) {
  openEditor(editorSketch());
  // Select: a tap on the element selects it, inside the shape's outline the tap falls through to
  // the background, which finds the shape by its interior.
  engine().tools().designSelectTool(SketchTool::select);
  tapAt(500, 440);
  EXPECT_EQ(model().selectedElementId(), "label");
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-selection-label")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-resize-label")));
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-actions-label")));
  tapAt(1200, 1150);
  EXPECT_EQ(model().selectedElementId(), "shape");
  tapAt(300, 1700);
  EXPECT_TRUE(model().document.selectedElementIds.empty());
  EXPECT_FALSE(item(QStringLiteral("trevix-code-sketch-selection-label")));

  // Navigate: the element views ignore the pointer; the background marks what lies under it.
  engine().tools().designSelectTool(SketchTool::navigate);
  tapAt(500, 440);
  EXPECT_TRUE(model().document.selectedElementIds.empty());
  EXPECT_EQ(model().gestures.navigationTargetId, "label");
  EXPECT_TRUE(shows(QStringLiteral("trevix-code-sketch-navigation-target-label")));

  // Brush: a drag over an element draws and selects nothing; a pen draws too.
  engine().tools().designSelectTool(SketchTool::brush);
  // The drag starts at (450, 420), inside the label's box of 400 to 600 by 400 to 480, so input
  // reaching the label would show up as a selection. The sketch grows from three elements to four,
  // with the stroke appended last.
  dragOn(450, 420, 700, 700);
  ASSERT_EQ(model().sketch().elements.size(), 4u);
  EXPECT_EQ(model().sketch().elements.back().kind, RivuSketchElementKind::marker);
  EXPECT_TRUE(model().document.selectedElementIds.empty());
  const QPointingDevice pen(QStringLiteral("pen"), 77, QInputDevice::DeviceType::Stylus,
                            QPointingDevice::PointerType::Pen,
                            QInputDevice::Capability::Position | QInputDevice::Capability::Pressure,
                            1, 2);
  const QPoint from = scene(300, 1500);
  mouseWith(&pen, QEvent::MouseButtonPress, from);
  mouseWith(&pen, QEvent::MouseMove, scene(350, 1600));
  mouseWith(&pen, QEvent::MouseMove, scene(300, 1650));
  mouseWith(&pen, QEvent::MouseButtonRelease, scene(300, 1650));
  settle();
  EXPECT_EQ(model().sketch().elements.size(), 5u);

  // Select again, with a finger: a drag on the empty card is a marquee.
  engine().tools().designSelectTool(SketchTool::select);
  std::unique_ptr<QPointingDevice> touch{QTest::createTouchDevice()};
  // Each touchEvent statement sends one event, because the temporary sequence commits when it is
  // destroyed at the end of the statement. The finger goes from (340, 340), clear of the label, to
  // (420, 420), which is 20 units inside it. The marquee therefore overlaps the label's corner
  // without enclosing its 200 by 80 box, and that is enough to select it.
  QTest::touchEvent(window(), touch.get()).press(0, scene(340, 340), window());
  for (int i = 1; i <= 4; ++i) {
    QTest::touchEvent(window(), touch.get()).move(0, scene(340 + 20 * i, 340 + 20 * i), window());
  }
  QTest::touchEvent(window(), touch.get()).release(0, scene(420, 420), window());
  settle();
  EXPECT_EQ(model().selectedElementId(), "label");
}

TEST_F(DesignEditorViewTest, TheToolbarStaysOnTheCanvasAndItsButtonsAct) {
  openEditor(editorSketch());
  engine().viewport().setViewportTransform({-1500, 0}, 1.0);
  settle();
  engine().document().selectElement(model().sketch().elements[2]);
  settle();
  QQuickItem* toolbar = item(QStringLiteral("trevix-code-sketch-actions-corner"));
  ASSERT_NE(toolbar, nullptr);
  // The element spans x from 2150 to 2190, so a toolbar 192 wide centred on it would run from 2074
  // to 2266, past the sketch's width of 2200. It is moved left to end at 2000 + 192 = 2192. Its
  // top is 54 units above the element's top at 300.
  EXPECT_EQ(toolbar->x(), 2000);
  EXPECT_EQ(toolbar->y(), 246);
  EXPECT_EQ(toolbar->width(), 192);
  for (const char* name : {"trevix-code-sketch-edit-corner", "trevix-code-sketch-tone-corner",
                           "trevix-code-sketch-duplicate-corner", "trevix-code-sketch-delete-corner"}) {
    EXPECT_TRUE(item(QString::fromLatin1(name))) << name;
  }
  click(QStringLiteral("trevix-code-sketch-tone-corner"));
  EXPECT_EQ(model().element("corner")->tone, RivuSketchTone::secondary);
  click(QStringLiteral("trevix-code-sketch-duplicate-corner"));
  EXPECT_EQ(model().sketch().elements.size(), 4u);
  // The test cannot know the duplicate's id in advance, but the duplicate becomes the selection,
  // so the id is read from there. It is copied into a string because deleting the element changes
  // the selection it came from.
  const std::string copy = *model().selectedElementId();
  click(QStringLiteral("trevix-code-sketch-delete-") + QString::fromStdString(copy));
  EXPECT_EQ(model().sketch().elements.size(), 3u);
  // One save for each of the three edits: tone, duplicate and delete. Opening the sketch, moving
  // the viewport and selecting an element saved nothing.
  EXPECT_EQ(gateway->saved.size(), 3u);

  // The resize handle keeps its size on screen: at zoom 0.5 it spans 52 units.
  engine().viewport().setViewportTransform({0, 0}, 0.5);
  engine().document().selectElement(*model().element("shape"));
  settle();
  QQuickItem* handle = item(QStringLiteral("trevix-code-sketch-resize-shape"));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->width(), 52);
  // The shape ends at 1000 + 400 = 1400, and the handle's right edge lies 3 units inside that. At
  // zoom 0.5 its 52 units are 26 on screen.
  EXPECT_EQ(handle->x() + handle->width(), 1397);
  const QPointF centre = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2));
  press(centre.toPoint());
  // The pointer moves in window coordinates: 100 by 40 there is 200 by 80 units at zoom 0.5, so
  // the shape goes from 400 by 300 to 600 by 380. Rounding to whole pixels can shift the result a
  // little, hence the tolerance of 1 below.
  for (int i = 1; i <= 4; ++i) moveTo((centre + QPointF(25 * i, 10 * i)).toPoint());
  release((centre + QPointF(100, 40)).toPoint());
  settle();
  EXPECT_NEAR(model().element("shape")->width, 600, 1);
  EXPECT_NEAR(model().element("shape")->height, 380, 1);
}

TEST_F(DesignEditorViewTest, TheZoomControlsAndTheTrackpadMoveTheViewport) {
  openEditor(editorSketch());
  QQuickItem* label = item(QStringLiteral("trevix-code-design-zoom-percentage"));
  click(QStringLiteral("trevix-code-design-zoom-in"));
  settle();
  // Both labels fit a step of 1.25: 0.5 * 1.25 = 0.625 shows as 63%, and two steps back give 0.625
  // / 1.25 / 1.25 = 0.4.
  EXPECT_EQ(label->property("text").toString(), QStringLiteral("63%"));
  click(QStringLiteral("trevix-code-design-zoom-out"));
  click(QStringLiteral("trevix-code-design-zoom-out"));
  settle();
  EXPECT_EQ(label->property("text").toString(), QStringLiteral("40%"));
  click(QStringLiteral("trevix-code-design-zoom-reset"));
  advance(400ms);
  EXPECT_EQ(label->property("text").toString(), QStringLiteral("50%"));
  EXPECT_EQ(model().viewport.matrix.translation, QPointF(-50, -150));

  // Two fingers on a touchpad pan with the pixel deltas; a pinch zooms about the fingers.
  const QPoint at = scene(1100, 1100);
  const auto wheel = [this, at](Qt::ScrollPhase phase, QPoint pixels) {
    QWheelEvent event(QPointF(at), QPointF(window()->mapToGlobal(at)), pixels, pixels, Qt::NoButton,
                      Qt::NoModifier, phase, false);
    QCoreApplication::sendEvent(window(), &event);
  };
  wheel(Qt::ScrollBegin, {});
  wheel(Qt::ScrollUpdate, {30, 0});
  wheel(Qt::ScrollUpdate, {30, 20});
  // The pan starts from the translation checked after the reset, and the deltas add up without
  // regard to the zoom: -50 + 30 + 30 = 10 across and -150 + 0 + 20 = -130 down.
  EXPECT_EQ(model().viewport.matrix.translation, QPointF(10, -130));
  wheel(Qt::ScrollEnd, {});
  EXPECT_FALSE(model().viewport.viewportInteracting);
  const QPointingDevice* pad = QPointingDevice::primaryPointingDevice();
  // A pinch arrives as a begin, a zoom and an end event, and the zoom event alone carries an
  // amount. An amount of 0.2 multiplies the scale by 1.185, not by 1.2, which takes 0.5 to 0.5925.
  for (const auto& [type, value] : std::vector<std::pair<Qt::NativeGestureType, double>>{
           {Qt::BeginNativeGesture, 0}, {Qt::ZoomNativeGesture, 0.2}, {Qt::EndNativeGesture, 0}}) {
    QNativeGestureEvent event(type, pad, 2, QPointF(at), QPointF(at),
                              QPointF(window()->mapToGlobal(at)), value, QPointF(), 1);
    QCoreApplication::sendEvent(window(), &event);
  }
  EXPECT_NEAR(model().viewport.matrix.scale, 0.5 * 1.185, 1e-9);
}

TEST_F(DesignEditorViewTest, KeyboardShortcutsUndoRedoDeleteCopyAndPaste) {
  openEditor(editorSketch());
  engine().tools().designSelectTool(SketchTool::brush);
  // The stroke starts at y 500, below the label's bottom edge at 480, so the later tap at (500,
  // 440) still meets the label.
  dragOn(500, 500, 700, 700);
  ASSERT_EQ(model().sketch().elements.size(), 4u);
  key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(model().sketch().elements.size(), 3u);
  key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(model().sketch().elements.size(), 4u);
  // This undo gives Ctrl+Y something to redo. Without it the count would be four whether or not
  // the second redo shortcut worked.
  key(Qt::Key_Z, Qt::ControlModifier);
  key(Qt::Key_Y, Qt::ControlModifier);
  EXPECT_EQ(model().sketch().elements.size(), 4u);

  engine().tools().designSelectTool(SketchTool::select);
  tapAt(500, 440);
  key(Qt::Key_C, Qt::ControlModifier);
  key(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(model().sketch().elements.size(), 5u);
  EXPECT_EQ(model().sketch().elements.back().x, 428);
  key(Qt::Key_Backspace);
  EXPECT_EQ(model().sketch().elements.size(), 4u);
}

TEST_F(DesignEditorViewTest, ADoubleTapOpensTheTextSheetAndDoneStoresTheText) {
  openEditor(editorSketch());
  engine().tools().designSelectTool(SketchTool::select);
  tapAt(500, 440);
  tapAt(500, 440);
  QQuickItem* field = item(QStringLiteral("trevix-code-sketch-text-editor"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("Header"));
  field->setProperty("text", QStringLiteral("Menu"));
  click(QStringLiteral("trevix-code-sketch-text-done"));
  settle();
  EXPECT_EQ(model().element("label")->text, "Menu");
  EXPECT_EQ(gateway->saved.back().elements[0].text, "Menu");
}

TEST_F(DesignEditorViewTest, TheTextSheetTakesTheKeyboardAsItOpens) {
  openEditor(editorSketch());
  engine().tools().designSelectTool(SketchTool::select);
  tapAt(500, 440);
  tapAt(500, 440);
  QQuickItem* field = item(QStringLiteral("trevix-code-sketch-text-editor"));
  ASSERT_NE(field, nullptr);
  // Typed at once, without a click into the field first, after the text it starts with.
  type(QStringLiteral(" menu"));
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("Header menu"));
  click(QStringLiteral("trevix-code-sketch-text-done"));
  settle();
  EXPECT_EQ(model().element("label")->text, "Header menu");
}

TEST_F(DesignEditorViewTest, TheFrameOfAnEditedTextHoldsTheTextThatRunsPastItsBox) {
  openEditor(editorSketch());
  engine().tools().designSelectTool(SketchTool::select);
  tapAt(500, 440);
  QQuickItem* shown = item(QStringLiteral("trevix-code-sketch-selection-label"));
  ASSERT_NE(shown, nullptr);
  EXPECT_DOUBLE_EQ(shown->width(), 200);  // a short text fits its box
  // The count is read through the meta-object by method name. If that call failed, the count would
  // stay 0 and the EXPECT_GT below would not hold.
  const auto overlayPaints = [this] {
    int count = 0;
    QMetaObject::invokeMethod(pad(), "overlayPaintCount", Q_RETURN_ARG(int, count));
    return count;
  };
  tapAt(500, 440);
  key(Qt::Key_End);
  type(QStringLiteral(" of the settings page, with every option of the account listed"));
  // Read after the typing and before Done, so repaints caused by opening the sheet or typing do
  // not count towards the increase expected below.
  const int painted = overlayPaints();
  click(QStringLiteral("trevix-code-sketch-text-done"));
  settle();
  const RivuSketchElement* edited = model().element("label");
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(edited->width, 200);  // the box stays; the text shrinks as far as it may
  const SketchTextLayout layout = SketchTextLayout::forElement(*edited);
  // The test needs a text that overflows. One still above the minimum font size would fit its 200
  // by 80 box, and the frame would have no reason to grow.
  ASSERT_EQ(layout.fontSize, SketchTextLayout::kMinimumFontSize);
  // The frame, repainted, holds the whole text, and its handle sits at the frame's corner.
  EXPECT_GT(overlayPaints(), painted);
  EXPECT_DOUBLE_EQ(shown->x(), edited->x);
  EXPECT_GE(shown->width(), layout.block.width);
  EXPECT_GE(shown->height(), layout.block.height);
  const SketchRect handle =
      DesignCanvasLayout::resizeHandle(*edited, engine().viewport().controlScale());
  QQuickItem* resize = item(QStringLiteral("trevix-code-sketch-resize-label"));
  EXPECT_DOUBLE_EQ(resize->x() + resize->width(), handle.right);
  // The handle ends past the box's right edge at 600, so it follows the frame around the text and
  // not the stored box.
  EXPECT_GT(handle.right, edited->x + edited->width);
}

TEST_F(DesignEditorViewTest, TheLiveStrokeRepaintsAloneWhileItIsDrawn) {
  openEditor(editorSketch());
  engine().tools().designSelectTool(SketchTool::brush);
  auto* canvas = pad();
  const QPoint from = scene(800, 800);
  const auto paints = [canvas](const char* layer) {
    int count = 0;
    QMetaObject::invokeMethod(canvas, layer, Q_RETURN_ARG(int, count));
    return count;
  };
  press(from);
  // The frame for the press is let through before the counts are taken, so what the press itself
  // repaints is not charged to the moves.
  advance(16ms);
  const int elementPaints = paints("elementsPaintCount");
  const int drafts = paints("draftsPaintCount");
  for (int i = 1; i <= 5; ++i) {
    moveTo(from + QPoint(10 * i, 5 * i));
    advance(16ms);
  }
  // Five moves must repaint the drafts at least four times, which leaves room for one frame to
  // merge with another. The elements' count has no such slack and must stay exactly as it was.
  EXPECT_GE(paints("draftsPaintCount"), drafts + 4);
  EXPECT_EQ(paints("elementsPaintCount"), elementPaints);
  release(from + QPoint(50, 25));
  settle();
  EXPECT_EQ(model().sketch().elements.size(), 4u);
}

TEST_F(DesignEditorViewTest, APanRepaintsTheElementsOnlyOnceItLeavesWhatTheyCover) {
  openEditor(editorSketch());
  auto* canvas = pad();
  const auto elementPaints = [canvas] {
    int count = 0;
    QMetaObject::invokeMethod(canvas, "elementsPaintCount", Q_RETURN_ARG(int, count));
    return count;
  };
  // A zoom covers what is visible alone; the first pan after it covers the margin.
  engine().viewport().setViewportTransform({-600, -600}, 1.0);
  settle();
  engine().viewport().setViewportTransform({-610, -600}, 1.0);
  settle();
  // The baseline is taken at (-610, -600). The move to (-650, -620) is 40 and 20 away and stays
  // within the covered margin, while the one to (-1000, -620) is 390 away across and leaves it.
  const int painted = elementPaints();
  engine().viewport().setViewportTransform({-650, -620}, 1.0);
  settle();
  EXPECT_EQ(elementPaints(), painted);
  engine().viewport().setViewportTransform({-1000, -620}, 1.0);
  settle();
  EXPECT_GT(elementPaints(), painted);
  const int panned = elementPaints();
  // The translation stays the same here, so the repaint comes from the change of scale and not
  // from a pan.
  engine().viewport().setViewportTransform({-1000, -620}, 1.1);
  settle();
  EXPECT_GT(elementPaints(), panned);
}

}  // namespace design_editor_view_test
}  // namespace trevix::test
