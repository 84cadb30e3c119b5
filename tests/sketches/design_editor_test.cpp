// The design editor's engine on a fake view host: its rules as tables, the elements each tool
// makes from pointer sequences, the opening compaction, the clipboard (its JSON, the paste
// cascade, the caps and what it refuses), history with its stored form, and the versions written
// elsewhere.

#include "design_editor_fixture.h"

#include "base/value.h"
#include "sketches/editor/design_clipboard.h"
#include "sketches/editor/sketch_icon_chooser.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace trevix::test {
namespace design_editor_test {

using Rules = DesignEditorRules;
using ::testing::ElementsAre;

// The points are relative to the element's own box, not to the canvas: the first sits at its
// corner and the last at (width, height). A zero width and height therefore gives two equal
// points, which the resize test relies on.
RivuSketchElement marker(const std::string& id, double x, double y, double width, double height) {
  RivuSketchElement m = box(id, RivuSketchElementKind::marker, x, y, width, height);
  m.points = {{0, 0}, {width, height}};
  return m;
}

// Three rules are checked against the 2200 by 2200 canvas: the padded box of a stroke, the minimum
// size of a drawn shape, and the shift of a copy by steps of 28.
TEST(DesignEditorRulesTest, StrokesShapesAndDuplicatesLandAsTheRulesSay) {
  struct Marker {
    std::vector<RivuSketchPoint> points;
    RivuSketchMarkerStrength strength;
    SketchRect expected;
  };
  // A fine stroke is padded by 6 on each side and a bold one by 14. At (2, 2) the padded box would
  // run from -4 to 8, so it is moved to 0..12 and keeps its full size of 12 instead of being cut.
  const Marker markers[] = {
      {{{500, 500}, {500, 500}}, RivuSketchMarkerStrength::fine, {494, 494, 506, 506}},
      {{{2, 2}, {2, 2}}, RivuSketchMarkerStrength::fine, {0, 0, 12, 12}},
      // Along the right edge the box reaches past the canvas by up to its padding.
      {{{2199, 100}, {2199, 300}}, RivuSketchMarkerStrength::bold, {2185, 86, 2213, 314}},
  };
  for (const Marker& m : markers) EXPECT_EQ(Rules::markerBox(m.points, m.strength), m.expected);

  // A click draws the minimum shape of 96 by 72 centred on the pointer. Around (10, 10) that would
  // start at (-38, -26), so the box is moved to the corner with its size kept.
  EXPECT_EQ(Rules::shapeBox({10, 10}, {10, 10}), (SketchRect{0, 0, 96, 72}));
  // Each axis has its own minimum. The width of 20 grows to 96 around its middle at 110, giving
  // 62..158, while the height of 300 is kept.
  EXPECT_EQ(Rules::shapeBox({100, 100}, {120, 400}), (SketchRect{62, 100, 158, 400}));
  // The same move applies at the far edge: centred on 2192.5 the box would end past 2200, so it is
  // pushed back to start at 2200 - 96 = 2104 and 2200 - 72 = 2128.
  EXPECT_EQ(Rules::shapeBox({2190, 2190}, {2195, 2195}), (SketchRect{2104, 2128, 2200, 2200}));
  EXPECT_EQ(Rules::shapeBox({100, 100}, {300, 200}), (SketchRect{100, 100, 300, 200}));

  // With no room to the right the copy goes left, but only by the 10 units free there. Downwards
  // the full step of 28 fits.
  EXPECT_EQ(Rules::duplicateShift({10, 0, 2200, 50}, 1), QPointF(-10, 28));
  // A box as wide as the canvas has no room on either side, so x stays put. It touches the bottom
  // edge, so the step goes up.
  EXPECT_EQ(Rules::duplicateShift({0, 100, 2200, 2200}, 1), QPointF(0, -28));
  // The third copy asks for 3 * 28 = 84. Below, 10 units are left, and that partial room is used
  // even though 100 are free above.
  EXPECT_EQ(Rules::duplicateShift({100, 100, 200, 2190}, 3), QPointF(84, 10));
}

TEST(DesignEditorRulesTest, TheViewportFitsBoundsAndLabelsItsZoom) {
  // Fitting the height would give (800 - 80) / 2200, about 0.33, so the lower limit of 0.5 decides
  // here.
  EXPECT_DOUBLE_EQ(Rules::defaultViewportScale({1000, 800}), 0.5);
  // Half of what the scaled canvas leaves over: (1000 - 1100) / 2 = -50 and (800 - 1100) / 2 =
  // -150. The value is negative when the canvas is larger than the viewport.
  EXPECT_EQ(Rules::centeredCanvasTranslation({1000, 800}, 0.5), QPointF(-50, -150));
  EXPECT_DOUBLE_EQ(Rules::clampScale(Rules::defaultViewportScale({1000, 800}) * 1.3), 0.65);
  EXPECT_DOUBLE_EQ(Rules::defaultViewportScale({3000, 3000}), 1.0);
  EXPECT_EQ(Rules::centeredCanvasTranslation({3000, 3000}, 1.0), QPointF(400, 400));
  // Between the limits the tighter side decides: 1500 less 80 is 1420, against 1920 for the width.
  EXPECT_NEAR(Rules::defaultViewportScale({2000, 1500}), 1420.0 / 2200, 1e-12);

  // Strict, settled and elastic: 500 beyond the settled limit moves about 95.5.
  const QSizeF size(1000, 800);
  // At scale 0.5 the canvas measures 1100 on each side, so without a margin x may run from -100 to
  // 0 and y from -300 to 0.
  EXPECT_EQ(Rules::boundedTranslation(size, {900, 900}, 0.5), QPointF(0, 0));
  // The margin is a share of the viewport: a quarter of 1000 extends x to 250, and a quarter of
  // 800 extends y down to -300 - 200 = -500.
  EXPECT_EQ(Rules::boundedTranslation(size, {900, -900}, 0.5, 0.25), QPointF(250, -500));
  // The last argument caps the overshoot. The pull beyond the limit is damped exponentially, so it
  // approaches 96 units without passing them, however far the pointer goes.
  const QPointF elastic = Rules::boundedTranslation(size, {750, 0}, 0.5, 0.25, 96);
  EXPECT_NEAR(elastic.x(), 250 + 96 * (1 - std::exp(-500.0 / 96)), 1e-9);
  EXPECT_NEAR(elastic.x() - 250, 95.5, 0.1);
  // Inside the settled limit the damping must not apply, or an ordinary pan would lag behind the
  // finger.
  EXPECT_EQ(Rules::boundedTranslation(size, {100, 0}, 0.5, 0.25, 96), QPointF(100, 0));
  // A canvas smaller than the viewport is centred, give or take the margin.
  EXPECT_EQ(Rules::boundedTranslation({3000, 3000}, {0, 0}, 1.0), QPointF(400, 400));

  struct Ratio {
    double raw;
    double expected;
  };
  // Ratios within 0.015 of 1 count as no zoom. Beyond that the same 0.015 is taken off, so 1.1
  // becomes 1.085 and 0.9 becomes 0.915, and zooming starts without a jump when the dead zone is
  // left.
  for (const Ratio r : {Ratio{1.01, 1}, Ratio{0.985, 1}, Ratio{1.015, 1}, Ratio{1.1, 1.085},
                        Ratio{0.9, 0.915}}) {
    EXPECT_NEAR(Rules::gestureScaleRatio(r.raw), r.expected, 1e-12) << r.raw;
  }
  // 0.625 is 62.5 percent, which pins rounding the half upwards.
  for (const auto& [scale, label] : std::vector<std::pair<double, std::string>>{
           {1.0, "100%"}, {1.25, "125%"}, {0.2, "20%"}, {0.625, "63%"}, {4.0, "400%"}}) {
    EXPECT_EQ(Rules::zoomLabel(scale), label);
  }
  // Controls are scaled by the inverse of the canvas scale, 1 / 0.2 = 5, which cancels the zoom
  // and keeps their size in the view constant.
  EXPECT_DOUBLE_EQ(Rules::controlScale(0.2), 5);
  EXPECT_DOUBLE_EQ(Rules::controlScale(4), 0.25);
  EXPECT_DOUBLE_EQ(Rules::actionControlScale(0.2), 4.5);
  const RivuSketchElement regular = marker("m", 0, 0, 10, 10);
  // The three values fit 8 / scale + 2.5: 8 + 2.5, 4 + 2.5 and 40 + 2.5. The first part shrinks in
  // canvas units as the view zooms in, the second does not depend on the zoom.
  EXPECT_DOUBLE_EQ(Rules::hitTolerance(regular, 1), 10.5);
  EXPECT_DOUBLE_EQ(Rules::hitTolerance(regular, 2), 6.5);
  EXPECT_DOUBLE_EQ(Rules::hitTolerance(regular, 0.2), 42.5);
}

TEST(DesignEditorRulesTest, ResizesKeepTheirMinimumsAndDoNothingWhereThereIsNoRoom) {
  const auto resized = [](const RivuSketchElement& e, QPointF d) {
    return Rules::resizedElement(e, d);
  };
  const RivuSketchElement shape = box("r", RivuSketchElementKind::roundedRectangle, 500, 500, 100, 100);
  // 100 - 90 would leave 10, so the minimum of 28 holds. A surface has a larger minimum of 100,
  // checked next.
  EXPECT_EQ(resized(shape, {-90, -90})->width, 28);
  EXPECT_EQ(resized(box("s", RivuSketchElementKind::surface, 500, 500, 300, 300), {-290, -290})->height,
            100);
  // Growth stops at the canvas edge: 2200 - 500 = 1700.
  EXPECT_EQ(resized(shape, {5000, 5000})->width, 1700);
  // A thin stroke at the right edge has no room for its minimum width: the update does nothing.
  EXPECT_FALSE(resized(marker("m", 2190, 100, 6, 200), {40, 40}));
  // A marker of zero size keeps its points as they are.
  const std::optional<RivuSketchElement> flat = resized(marker("z", 100, 100, 0, 0), {50, 50});
  // Unlike the stroke at the edge, this resize does give a result. An old size of zero offers no
  // ratio to scale points by, so they must come through unchanged and finite.
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->points, (std::vector<RivuSketchPoint>{{0, 0}, {0, 0}}));

  std::map<std::string, RivuSketchElement> pair = {
      {"a", box("a", RivuSketchElementKind::text, 100, 100, 56, 56)},
      {"b", box("b", RivuSketchElementKind::text, 200, 100, 56, 56)}};
  double factor = 0;
  // A group shrinks by one common factor, limited by the member that reaches its minimum first.
  // Both boxes are 56 wide with a minimum of 28, so the factor stops at 0.5 despite the pull of
  // -1000.
  const auto shrunk = Rules::resizedGroup(pair, {100, 100, 256, 156}, {-1000, 0}, &factor);
  ASSERT_TRUE(shrunk);
  EXPECT_DOUBLE_EQ(factor, 0.5);
  // Positions scale around the group's top left corner: 100 + (200 - 100) * 0.5 = 150.
  EXPECT_EQ(shrunk->at("b").x, 150);
  EXPECT_EQ(shrunk->at("b").width, 28);

  // A group holding an element of zero size, a group of no width, and one whose minimum factor
  // exceeds the room to the edge: unchanged.
  pair["z"] = box("z", RivuSketchElementKind::marker, 150, 120, 0, 0);
  EXPECT_FALSE(Rules::resizedGroup(pair, {100, 100, 256, 156}, {50, 0}));
  // Both members are the same box and the bounds passed in run from 100 to 100, so there is no
  // width to take a factor from.
  EXPECT_FALSE(Rules::resizedGroup({{"a", pair["a"]}, {"c", pair["a"]}}, {100, 100, 100, 156},
                                   {50, 0}));
  const std::map<std::string, RivuSketchElement> atEdge = {
      {"a", box("a", RivuSketchElementKind::text, 2150, 100, 28, 28)},
      {"b", box("b", RivuSketchElementKind::text, 2160, 100, 14, 14)}};
  // The box of 14 needs a factor of 2 to reach its minimum of 28, but the group is 28 wide with 50
  // units to the edge, which allows about 1.79. No factor satisfies both, so nothing is returned.
  EXPECT_FALSE(Rules::resizedGroup(atEdge, {2150, 100, 2178, 128}, {-10, 0}));
}

TEST_F(DesignEditorTest, EachToolMakesItsElementFromClicksAndDrags) {
  struct Case {
    SketchTool tool;
    SketchPointF from;
    SketchPointF to;
    RivuSketchElementKind kind;
    SketchRect rect;
    std::string text;
    SketchTool toolAfter;
    bool selected;
  };
  // Text, annotation and icon are centred on the point of release and then moved onto the canvas.
  // The annotation of 190 by 76 let go at (2190, 10) would span 2095..2285 by -28..48, so it ends
  // at 2010..2200 by 0..76.
  const Case cases[] = {
      {SketchTool::roundedRectangle, {10, 10}, {10, 10}, RivuSketchElementKind::roundedRectangle,
       {0, 0, 96, 72}, "", SketchTool::select, true},
      {SketchTool::ellipse, {100, 100}, {120, 400}, RivuSketchElementKind::ellipse,
       {62, 100, 158, 400}, "", SketchTool::select, true},
      {SketchTool::text, {1100, 1100}, {1100, 1100}, RivuSketchElementKind::text,
       {1052, 1072, 1148, 1128}, "Text", SketchTool::select, true},
      // Placing follows the pointer: the element lands where it is let go.
      {SketchTool::annotation, {900, 900}, {2190, 10}, RivuSketchElementKind::annotation,
       {2010, 0, 2200, 76}, "Annotation", SketchTool::select, true},
      {SketchTool::icon, {30, 30}, {30, 30}, RivuSketchElementKind::icon, {0, 0, 64, 64}, "",
       SketchTool::select, true},
      {SketchTool::brush, {500, 500}, {500, 500}, RivuSketchElementKind::marker,
       {494, 494, 506, 506}, "", SketchTool::brush, false},
  };
  // Every case starts from a fresh blank sketch, so one element, one undo step and one save are
  // the whole effect of the gesture.
  for (const Case& c : cases) {
    open(blankSketch());
    select(c.tool);
    editor->tools().setBrushStrength(RivuSketchMarkerStrength::fine);
    drag(c.from.x, c.from.y, c.to.x, c.to.y);
    ASSERT_EQ(elements().size(), 1u) << static_cast<int>(c.tool);
    const RivuSketchElement& made = elements().front();
    EXPECT_EQ(made.kind, c.kind);
    EXPECT_EQ(Rules::elementRect(made), c.rect) << made.id;
    EXPECT_EQ(made.text, c.text);
    // Placing an element hands control back to the select tool with the new element selected. The
    // brush stays active and selects nothing, so strokes can follow one another.
    EXPECT_EQ(model().tools.activeTool, c.toolAfter);
    EXPECT_EQ(model().document.selectedElementIds.size(), c.selected ? 1u : 0u);
    // The prefix comes from the element's kind and not from the tool, so the brush's element is
    // named after the marker kind.
    EXPECT_TRUE(made.id.starts_with(std::string(enumName(c.kind)) + "-"));
    EXPECT_EQ(model().history.undoStack.size(), 1u);
    EXPECT_EQ(saved.size(), 1u);
    // Opening another sketch does not reset the list of saves, so it is emptied here to keep the
    // count of one valid for the next case.
    saved.clear();
  }
  // The icon takes the default option; a brush click is two equal points.
  open(blankSketch());
  select(SketchTool::icon);
  click(500, 500);
  EXPECT_EQ(elements().back().iconName, "favorite_border_rounded");
  EXPECT_EQ(elements().back().iconFontFamily, "MaterialIcons");
  ASSERT_TRUE(elements().back().iconCodePoint);
  // Placing the icon switched back to the select tool, so the brush has to be chosen explicitly.
  select(SketchTool::brush);
  editor->tools().setBrushStrength(RivuSketchMarkerStrength::fine);
  click(2, 2);
  EXPECT_EQ(Rules::elementRect(elements().back()), (SketchRect{0, 0, 12, 12}));
  // The points are relative to the box after it was moved onto the canvas: with its corner at 0
  // they are (2, 2). Away from the edges they would be (6, 6), the padding.
  EXPECT_EQ(elements().back().points, (std::vector<RivuSketchPoint>{{2, 2}, {2, 2}}));
  // A stroke that starts off the canvas starts at its edge.
  editor->tools().pointerDown({.pointer = 3, .kind = DesignPointerKind::touch,
                               .position = at(-200, 700)});
  editor->tools().pointerUp({.pointer = 3, .kind = DesignPointerKind::touch, .position = at(-200, 700)});
  // Adding the element's x turns the relative point back into a canvas position; 0 is the left
  // edge.
  EXPECT_EQ(elements().back().points.front().x + elements().back().x, 0);
  // Ids take the running number, which starts after the elements present.
  EXPECT_TRUE(elements()[0].id.ends_with("-1"));
  // The number is shared by all kinds: the icon took 1 and the two strokes 2 and 3.
  EXPECT_TRUE(elements()[2].id.ends_with("-3"));
}

TEST_F(DesignEditorTest, TheBrushThicknessSheetAppliesEachChoiceAtOnce) {
  open(blankSketch());
  // Two choices are made during a single opening of the sheet. The expectations below check that
  // it opened once, showing the strength in force before, and that the last choice holds.
  host.brushChoices = {RivuSketchMarkerStrength::fine, RivuSketchMarkerStrength::bold};
  runTask(editor->tools().designShowBrushThickness());
  EXPECT_THAT(host.brushSheetOpenedWith, ElementsAre(RivuSketchMarkerStrength::regular));
  // Nothing selected the brush beforehand; opening its thickness sheet is enough to make it the
  // active tool, and the controller has to report the same.
  EXPECT_EQ(model().tools.activeTool, SketchTool::brush);
  EXPECT_EQ(model().tools.brushStrength, RivuSketchMarkerStrength::bold);
  EXPECT_EQ(controller->markerStrength(), RivuSketchMarkerStrength::bold);
  EXPECT_EQ(controller->tool(), SketchTool::brush);
  // Later shapes take it.
  select(SketchTool::ellipse);
  drag(100, 100, 300, 300);
  EXPECT_EQ(elements().back().markerStrength, RivuSketchMarkerStrength::bold);
}

TEST_F(DesignEditorTest, OpeningCompactsLegacyTextsAndSavesThemOnceWithoutAStep) {
  RivuSketch legacy = blankSketch();
  RivuSketchElement old = box("t1", RivuSketchElementKind::text, 10, 10, 180, 56);
  old.text = "Text";
  RivuSketchElement typed = box("t2", RivuSketchElementKind::text, 10, 100, 180, 56);
  typed.text = "Hi";
  legacy.elements = {old, typed};
  open(legacy, false, false);
  // Both boxes have the old width of 180, but the first still holds the default text and shrinks
  // to 96. The one with typed text keeps its width.
  EXPECT_EQ(elements()[0].width, 96);
  EXPECT_EQ(elements()[1].width, 180);
  EXPECT_NE(sketch().updatedAtIso8601, legacy.updatedAtIso8601);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].elements[0].width, 96);
  // The compaction is saved with a new revision time but is no user action, so there must be
  // nothing to undo.
  EXPECT_TRUE(model().history.undoStack.empty());
  EXPECT_EQ(model().document.nextElementNumber, 3);

  open(blankSketch());
  // The count still includes the save from the first opening. Staying at one shows that a sketch
  // with nothing to compact is not written again.
  EXPECT_TRUE(saved.size() == 1u);
  EXPECT_EQ(sketch().updatedAtIso8601, blankSketch().updatedAtIso8601);
}

TEST_F(DesignEditorTest, TextsAndIconsAreEditedThroughTheirSheetsAndTonesCycle) {
  RivuSketch drawn = blankSketch();
  RivuSketchElement label = box("t", RivuSketchElementKind::text, 100, 100, 96, 56);
  label.text = "Text";
  RivuSketchElement note = box("a", RivuSketchElementKind::annotation, 400, 100, 190, 76);
  note.text = "Check this";
  drawn.elements = {label, note, box("i", RivuSketchElementKind::icon, 700, 100, 64, 64)};
  open(drawn);

  // The answers are consumed in order: a new text, a cancelled sheet, and a confirmed empty text.
  host.textAnswers = {std::string("Hello"), std::nullopt, std::string("")};
  runTask(editor->document().editElement(label));
  ASSERT_EQ(host.textRequests.size(), 1u);
  // The stored default \"Text\" is offered as an empty field, so the user need not delete it
  // first. A typed text such as \"Check this\" is offered as it stands.
  EXPECT_EQ(host.textRequests[0].initialText, "");
  EXPECT_FALSE(host.textRequests[0].annotation);
  EXPECT_EQ(elements()[0].text, "Hello");
  // Cancelled: nothing; an empty text stores the default again.
  runTask(editor->document().editElement(note));
  EXPECT_EQ(host.textRequests[1].initialText, "Check this");
  EXPECT_TRUE(host.textRequests[1].annotation);
  EXPECT_EQ(elements()[1].text, "Check this");
  runTask(editor->document().editElement(note));
  EXPECT_EQ(elements()[1].text, "Annotation");
  // Three sheets were shown but the cancelled one made no change, so it adds no step.
  EXPECT_EQ(model().history.undoStack.size(), 2u);

  const IconCatalogEntry* rocket = SketchIconOptions::option("material", "rocket_launch_rounded");
  ASSERT_NE(rocket, nullptr);
  host.iconAnswers = {rocket};
  runTask(editor->document().editElement(elements()[2]));
  EXPECT_EQ(elements()[2].iconName, "rocket_launch_rounded");
  EXPECT_EQ(elements()[2].iconCodePoint, static_cast<std::int64_t>(rocket->glyph));

  // The tone comes back to where it started after three steps. The element is read anew on each
  // pass, so every call sees the tone the previous one stored.
  for (const RivuSketchTone tone :
       {RivuSketchTone::secondary, RivuSketchTone::accent, RivuSketchTone::primary}) {
    editor->document().cycleTone(elements()[2]);
    EXPECT_EQ(elements()[2].tone, tone);
  }
}

TEST(SketchIconChooserTest, TheQueryIsTrimmedAndLowerCasedAndTheSetFilters) {
  SketchIconChooser chooser;
  chooser.search("Rocket");
  const std::vector<const IconCatalogEntry*> found = chooser.entries();
  ASSERT_FALSE(found.empty());
  chooser.search("  rocket ");
  EXPECT_EQ(chooser.entries(), found);
  for (const IconCatalogEntry* entry : found) {
    EXPECT_TRUE(entry->name.ends_with("_rounded")) << entry->name;
  }
  // Underscores stay, so a blank matches no multi-word name.
  chooser.search("rocket launch");
  // Trimming removes the blanks at the ends only; the one in the middle is searched for literally,
  // and the names have underscores there.
  EXPECT_TRUE(chooser.entries().empty());
  chooser.search("rocket");
  chooser.selectSet("cupertino");
  EXPECT_TRUE(chooser.entries().empty());
  chooser.selectSet("material");
  // Choosing a set keeps the query, so going back to the first set gives the same entries again.
  EXPECT_EQ(chooser.entries(), found);
  EXPECT_EQ(SketchIconChooser::readableName("rocket_launch_rounded"), "rocket launch rounded");
}

TEST_F(DesignEditorTest, DeleteAndDuplicateFollowTheSelectionAndTheCanvasEdges) {
  RivuSketch drawn = blankSketch();
  drawn.elements = {box("wide", RivuSketchElementKind::surface, 10, 100, 2190, 200),
                    box("full", RivuSketchElementKind::surface, 0, 400, 2200, 200)};
  open(drawn);
  // Nothing selected: no step and no save.
  editor->document().deleteSelection();
  editor->document().duplicateSelection();
  EXPECT_TRUE(model().history.undoStack.empty());
  EXPECT_TRUE(saved.empty());

  editor->document().selectElement(elements()[0]);
  editor->document().duplicateSelection();
  ASSERT_EQ(elements().size(), 3u);
  // The element spans 10..2200, so the copy moves left by the 10 units available and down by 28,
  // from 100 to 128.
  EXPECT_EQ(elements()[2].x, 0);
  EXPECT_EQ(elements()[2].y, 128);
  EXPECT_THAT(model().document.selectedElementIds, ElementsAre(elements()[2].id));
  editor->document().selectElement(elements()[1]);
  editor->document().duplicateSelection();
  // This one fills the whole width, so its copy cannot move sideways at all.
  EXPECT_EQ(elements()[3].x, 0);

  editor->document().setSelection({elements()[2].id, elements()[3].id});
  editor->document().deleteSelection();
  EXPECT_EQ(elements().size(), 2u);
  EXPECT_TRUE(model().document.selectedElementIds.empty());
  // Two duplications and one deletion: removing two elements together is a single step.
  EXPECT_EQ(model().history.undoStack.size(), 3u);
}

TEST_F(DesignEditorTest, CopyWritesTheClipboardJsonAndPastesCascade) {
  RivuSketch drawn = blankSketch();
  RivuSketchElement label = box("t", RivuSketchElementKind::text, 100, 100, 50, 50);
  label.text = "Hi";
  drawn.elements = {label};
  open(drawn);
  editor->document().selectElement(elements()[0]);
  editor->document().copySelection();
  // The exact text is pinned, including key order and the decimal in whole numbers, because other
  // editors read it. Fields a plain text does not use, such as points, are left out.
  EXPECT_EQ(host.clipboard,
            R"({"type":"trevix-code-design-elements","version":1,"elements":[{"id":"t","kind":"text","x":100.0,"y":100.0,"width":50.0,"height":50.0,"text":"Hi","tone":"primary"}]})");

  // Each further paste of the same copy moves one more step of 28 from the original at 100, so the
  // pastes do not cover one another.
  for (const double expected : {128.0, 156.0, 184.0}) {
    runTask(editor->document().pasteSelection());
    EXPECT_EQ(elements().back().x, expected);
    EXPECT_EQ(elements().back().y, expected);
    EXPECT_EQ(elements().back().text, "Hi");
  }
  editor->document().selectElement(elements()[0]);
  editor->document().copySelection();
  runTask(editor->document().pasteSelection());
  // Copying again restarts the cascade even though the clipboard text is the same, so this lands
  // at 128 and not at 212.
  EXPECT_EQ(elements().back().x, 128);
  EXPECT_EQ(model().tools.activeTool, SketchTool::select);
  EXPECT_EQ(model().document.selectedElementIds, std::vector<std::string>{elements().back().id});

  // Text copied in another editor lands one step away; "version" 1.0 counts as 1.
  host.clipboard = R"({"type":"trevix-code-design-elements","version":1.0,"elements":[{"id":"x","kind":"ellipse","x":500,"y":500,"width":40,"height":40}]})";
  runTask(editor->document().pasteSelection());
  EXPECT_EQ(elements().back().kind, RivuSketchElementKind::ellipse);
  // The changed text restarts the cascade too; counting on from the paste before would have given
  // 500 + 56 = 556.
  EXPECT_EQ(elements().back().x, 528);
}

TEST_F(DesignEditorTest, PastingRefusesOtherTextsAndBoundsWhatItTakes) {
  open(blankSketch());
  const auto pasting = [this](std::string text) {
    host.clipboard = std::move(text);
    const std::size_t before = elements().size();
    runTask(editor->document().pasteSelection());
    return elements().size() - before;
  };
  const std::string element = R"({"id":"e","kind":"text","x":10,"y":10,"width":40,"height":40})";
  // The last entry puts a valid element before the broken one: the paste is all or nothing, so the
  // valid element must not arrive either.
  const std::vector<std::string> refusedTexts = {
      "not json",
      "[1]",
      R"({"type":"other","version":1,"elements":[)" + element + "]}",
      R"({"type":"trevix-code-design-elements","version":2,"elements":[)" + element + "]}",
      R"({"type":"trevix-code-design-elements","version":1,"elements":{}})",
      R"({"type":"trevix-code-design-elements","version":1,"elements":[{"id":"","kind":"text"}]})",
      // A field of the wrong type ends the paste.
      R"({"type":"trevix-code-design-elements","version":1,"elements":[)" + element +
          R"(,{"id":"b","points":"x"}]})"};
  for (const std::string& refused : refusedTexts) {
    EXPECT_EQ(pasting(refused), 0u) << refused;
  }
  EXPECT_TRUE(saved.empty());

  // 150 objects among other entries: those of the first 100 objects with an id.
  std::string many = R"({"type":"trevix-code-design-elements","version":1,"elements":[1,"x",{"id":""})";
  for (int i = 0; i < 150; ++i) many += R"(,{"id":"e)" + std::to_string(i) + R"(","kind":"text"})";
  // The number and the string are skipped without counting. The object with the empty id uses one
  // of the 100 places but is dropped, which leaves e0 to e98.
  EXPECT_EQ(pasting(many + "]}"), 99u);

  // A crafted clipboard: long texts and strokes are cut, geometry kept on the canvas, and more
  // than a megabyte pastes nothing.
  Value crafted = Value::object();
  crafted["type"] = "trevix-code-design-elements";
  crafted["version"] = 1;
  Value stroke = {{"id", "m"}, {"kind", "marker"}, {"x", 1e12}, {"y", -1e12},
                  {"width", 1e12}, {"height", 5}, {"text", std::string(20'000, 'a')}};
  Value points = Value::array();
  for (int i = 0; i < 20'000; ++i) points.push_back({{"x", i * 1e9}, {"y", 1}});
  stroke["points"] = std::move(points);
  crafted["elements"] = Value::array({stroke});
  const std::string text = crafted.dump();
  // The text must stay below the size limit, or the paste would be refused as a whole and the cuts
  // checked below would never be reached.
  ASSERT_LT(text.size(), DesignClipboard::kMaximumTextBytes);
  EXPECT_EQ(pasting(text), 1u);
  const RivuSketchElement& pasted = elements().back();
  EXPECT_EQ(pasted.points.size(), DesignClipboard::kMaximumPoints);
  EXPECT_EQ(pasted.text.size(), DesignClipboard::kMaximumTextLength);
  EXPECT_GE(pasted.x, 0);
  EXPECT_LE(pasted.x + pasted.width, 2200);
  EXPECT_GE(pasted.y, 0);
  // Points are relative, so a box inside the canvas is not enough; each point has to be checked
  // with the element's x added.
  for (const RivuSketchPoint& p : pasted.points) EXPECT_LE(pasted.x + p.x, 2200);
  // The text field alone has the permitted number of bytes, so the JSON around it takes the whole
  // just over the limit.
  EXPECT_EQ(pasting(R"({"type":"trevix-code-design-elements","version":1,"elements":[{"id":"big","text":")" +
                    std::string(DesignClipboard::kMaximumTextBytes, 'a') + R"("}]})"),
            0u);
}

TEST_F(DesignEditorTest, HistoryKeepsAHundredStepsAndANewChangeEmptiesRedo) {
  open(blankSketch());
  for (int i = 0; i < 101; ++i) stroke(100 + i, 100, 100 + i, 300);
  EXPECT_EQ(model().history.undoStack.size(), 100u);
  EXPECT_TRUE(controller->canUndo());
  for (int i = 0; i < 100; ++i) editor->history().designUndo();
  // The 101st stroke pushed out the oldest step, the blank sketch. Undoing all 100 therefore ends
  // at the version with the first stroke, not at an empty canvas.
  EXPECT_EQ(elements().size(), 1u);
  EXPECT_EQ(model().history.redoStack.size(), 100u);
  EXPECT_FALSE(controller->canUndo());
  EXPECT_TRUE(controller->canRedo());
  // Undo with an empty stack does nothing.
  editor->history().designUndo();
  EXPECT_EQ(elements().size(), 1u);

  editor->history().designRedo();
  EXPECT_EQ(elements().size(), 2u);
  // The restored version is newer than everything before and saved like a change.
  EXPECT_EQ(saved.back(), sketch());
  // 99 versions were still waiting for redo after the single redo above; a new change drops them
  // all.
  stroke(900, 900, 950, 950);
  EXPECT_TRUE(model().history.redoStack.empty());
  EXPECT_FALSE(controller->canRedo());
}

TEST_F(DesignEditorTest, TheStoredHistoryIsWrittenAfterTheDebounceAndRestoredOnReopening) {
  open(blankSketch());
  stroke(100, 100, 200, 200);
  stroke(300, 300, 400, 400);
  editor->history().designUndo();
  // The debounce is 120 ms, checked on both sides: nothing is stored after 119 and the value is
  // there one millisecond later.
  advance(119ms);
  flushEvents();
  EXPECT_FALSE(storedHistory());
  advance(1ms);
  flushEvents();
  ASSERT_TRUE(storedHistory());
  const Value stored = Value::parse(*storedHistory());
  // The history is tied to the revision time of the version it belongs to. Reopening compares it,
  // and a different time means the steps do not fit.
  EXPECT_EQ(stored["currentUpdatedAtIso8601"], sketch().updatedAtIso8601);
  ASSERT_EQ(stored["undo"].size(), 1u);
  // The stacks hold complete versions, not differences: undo has the sketch as opened, and redo
  // the version with both strokes.
  EXPECT_EQ(stored["undo"][0], opening.toMap());
  ASSERT_EQ(stored["redo"].size(), 1u);
  EXPECT_EQ(stored["redo"][0]["elements"].size(), 2u);
  EXPECT_EQ(std::vector<std::string>({"currentUpdatedAtIso8601", "undo", "redo"}),
            ([&] {
              std::vector<std::string> keys;
              for (const auto& [key, value] : stored.items()) keys.push_back(key);
              return keys;
            })());

  // Closing writes at once; reopening the very version restores both stacks.
  stroke(500, 500, 600, 600);
  // The third stroke emptied redo and made the second undo step. The version is copied before
  // closing because the same one is needed to reopen.
  const RivuSketch working = sketch();
  close();
  open(working);
  EXPECT_EQ(model().history.undoStack.size(), 2u);
  EXPECT_TRUE(model().history.redoStack.empty());
  EXPECT_TRUE(controller->canUndo());
  editor->history().designUndo();
  EXPECT_EQ(elements().size(), 1u);

  // Another version of the sketch (changed elsewhere meanwhile) opens without history.
  close();
  open(working.copyWith({.updatedAtIso8601 = std::string("2030-01-01T00:00:00.000Z")}));
  EXPECT_TRUE(model().history.undoStack.empty());
  EXPECT_FALSE(controller->canUndo());
}

TEST_F(DesignEditorTest, ChangesBeforeTheStoredHistoryIsReadWinOverIt) {
  const RivuSketch start = blankSketch();
  const RivuSketch earlier =
      start.copyWith({.updatedAtIso8601 = std::string("2025-01-01T00:00:00.000Z")});
  // Wraps one version as a stack with a single step, the form that encode takes.
  const auto stack = [](const RivuSketch& version) {
    return std::vector<SketchVersion>{std::make_shared<const RivuSketch>(version)};
  };
  // A stored value that is not JSON, written for another version or of another sketch is
  // ignored.
  EXPECT_FALSE(DesignEditorHistory::decode("{", start));
  // Encoded with the earlier version as the current one, so its time does not match the sketch
  // being opened.
  EXPECT_FALSE(DesignEditorHistory::decode(DesignEditorHistory::encode(earlier, stack(start), {}), start));
  RivuSketch stranger = earlier;
  stranger.id = "other";
  // Here the current version matches, but the step inside carries another sketch's id; undoing to
  // it would replace this sketch with a foreign one.
  EXPECT_FALSE(DesignEditorHistory::decode(DesignEditorHistory::encode(start, stack(stranger), {}), start));
  EXPECT_TRUE(DesignEditorHistory::decode(DesignEditorHistory::encode(start, stack(earlier), {}), start));

  // The stored history waits in a file whose store is read only once the editor is open.
  TempDir folder;
  const std::string file = (folder / "preferences.sqlite").string();
  {
    const auto writer = EmbeddedPreferencesStore::create(file);
    runTask(writer->load());
    ASSERT_TRUE(runTask(writer->setString(SketchLocalState::historyKey("p", "s"),
                                          DesignEditorHistory::encode(start, stack(earlier), {}))));
  }
  // A second store on the same file, not loaded here, so the editor meets preferences whose
  // contents are not in memory yet.
  const auto unread = EmbeddedPreferencesStore::create(file);
  localState = SketchLocalState::create(unread);
  open(start, false, false);
  // Closing must not write empty stacks over the stored step; the second opening still has to find
  // it.
  close();
  open(start, false, false);
  EXPECT_EQ(model().history.undoStack.size(), 1u);

  localState = SketchLocalState::create(EmbeddedPreferencesStore::create(file));
  // The editor is built by hand instead of through open(), so that the stroke can be drawn between
  // opening and settle(), before the restore runs.
  editor = DesignEditorState::create({.sketch = start,
                                      .sketches = catalog,
                                      .latestSketch = [start] { return start; },
                                      .controller = controller,
                                      .localState = localState,
                                      .host = &host,
                                      .clock = &clock});
  opening = start;
  editor->open();
  // Edited before the restore gets to run: the open editor's stacks are written.
  stroke(100, 100, 200, 200);
  settle();
  advance(200ms);
  flushEvents();
  const std::optional<std::string> text = localState->preferences()->getString(
      SketchLocalState::historyKey("p", "s"));
  ASSERT_TRUE(text);
  const Value stored = Value::parse(*text);
  ASSERT_EQ(stored["undo"].size(), 1u);
  // The single step is the version as opened, not the earlier one from the file: the stored stack
  // was neither restored nor merged under the new change.
  EXPECT_EQ(stored["undo"][0]["updatedAtIso8601"], start.updatedAtIso8601);
}

TEST_F(DesignEditorTest, VersionsWrittenElsewhereReplaceTheWorkingCopyBetweenGestures) {
  open(blankSketch());
  stroke(100, 100, 200, 200);
  ASSERT_TRUE(controller->canUndo());
  // The editor's own save coming back is not newer.
  agentWrites(sketch());
  EXPECT_EQ(model().history.undoStack.size(), 1u);

  RivuSketch agent = sketch().copyWith({.updatedAtIso8601 = clock.now().toIso8601()});
  agent.elements.push_back(box("agent-1", RivuSketchElementKind::surface, 0, 0, 500, 500));
  advance(1ms);
  // Stamped again after the clock has moved on, so that it is strictly newer than the stroke's
  // version. With an equal time the order would not be certain.
  agent = agent.copyWith({.updatedAtIso8601 = clock.now().toIso8601()});
  agentWrites(agent);
  EXPECT_EQ(sketch(), agent);
  // The steps lead back to versions without the other writer's element, so undoing them would
  // silently discard it.
  EXPECT_TRUE(model().history.undoStack.empty());
  EXPECT_FALSE(controller->canUndo());
  // Two elements are present after the replacement, the stroke and the agent's surface, so
  // numbering goes on at 3.
  EXPECT_EQ(model().document.nextElementNumber, 3);
  advance(120ms);
  flushEvents();
  EXPECT_FALSE(storedHistory());

  // During a stroke a version is held back; the stroke, finished later, is newer and stays.
  select(SketchTool::brush);
  down(800, 800);
  move(900, 900);
  advance(1ms);
  RivuSketch during = agent.copyWith({.name = std::string("Agent"),
                                      .updatedAtIso8601 = clock.now().toIso8601()});
  agentWrites(during);
  EXPECT_EQ(sketch().name, "Plan");
  // The stroke has to be finished at a later time than the held version, since the newer of the
  // two wins when the gesture ends.
  advance(1ms);
  up(900, 900);
  EXPECT_EQ(sketch().name, "Plan");
  EXPECT_EQ(elements().size(), 3u);

  // During a marquee, which changes nothing, it is applied when the marquee ends.
  select(SketchTool::select);
  editor->gestures().startCanvasInteraction(at(1500, 1500));
  advance(1ms);
  // Newer than the working copy by a millisecond. The marquee creates no version of its own, so
  // nothing outdates this one before the gesture ends.
  during = sketch().copyWith({.name = std::string("Agent"),
                              .updatedAtIso8601 = clock.now().toIso8601()});
  agentWrites(during);
  EXPECT_EQ(sketch().name, "Plan");
  editor->gestures().updateCanvasInteraction(at(1600, 1600));
  editor->gestures().endCanvasInteraction();
  EXPECT_EQ(sketch().name, "Agent");
}

TEST(DesignEditorHistoryTest, RevisionsCompareByTheirInstantsWithTheTextAsATieBreak) {
  // As texts, six fraction digits sort before three.
  EXPECT_TRUE(DesignEditorHistory::isNewer("2026-01-01T00:00:00.123456Z", "2026-01-01T00:00:00.123Z"));
  EXPECT_FALSE(DesignEditorHistory::isNewer("2026-01-01T00:00:00.123Z", "2026-01-01T00:00:00.123456Z"));
  // Equal revisions are not newer, so an editor's own save coming back does not clear its history.
  EXPECT_FALSE(DesignEditorHistory::isNewer("2026-01-01T00:00:00.123Z", "2026-01-01T00:00:00.123Z"));
  // The same instant written two ways: the texts decide.
  EXPECT_TRUE(DesignEditorHistory::isNewer("2026-01-01T00:00:00.123Z", "2026-01-01T00:00:00.123000Z"));
  // Texts that are not times can still be ordered, as the comparison falls back to the texts.
  EXPECT_TRUE(DesignEditorHistory::isNewer("b", "a"));
}

TEST_F(DesignEditorTest, AttachingHandsOverTheWorkingCopy) {
  open(blankSketch());
  stroke(100, 100, 200, 200);
  EXPECT_TRUE(controller->canAttach());
  runTask(controller->attach());
  ASSERT_EQ(attached.size(), 1u);
  // The copy handed over includes the stroke just drawn, not the sketch as it was opened.
  EXPECT_EQ(attached[0], sketch());
  close();
  // Closing must release the controller, or its buttons would go on acting on an editor that is
  // gone.
  EXPECT_FALSE(controller->isBound());
}

}  // namespace design_editor_test
}  // namespace trevix::test
