#include "quilm/choice/choice_rules.h"
#include "quilm/action/action_sheet_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace trevix {
namespace {

TEST(SegmentedControlRulesTest, ThumbWidthKeepsTheVerticalInsetSideways) {
  const auto standard = SegmentedControlGlassAttributes::standard();
  const auto compact = SegmentedControlGlassAttributes::compact();
  // A standard control 300 wide: the area is inset 6, so 288 by 40; the thumb is 42 high.
  EXPECT_DOUBLE_EQ(segmentedThumbWidth(standard, 288, 40, 3), 96);
  EXPECT_DOUBLE_EQ(segmentedThumbWidth(standard, 288, 50, 3), 88);
  EXPECT_DOUBLE_EQ(segmentedThumbWidth(standard, 10, 60, 2), 0);
  EXPECT_DOUBLE_EQ(segmentedThumbWidth(compact, 288, 36, 2), 44);
  EXPECT_DOUBLE_EQ(compact.height, 46);
  EXPECT_DOUBLE_EQ(compact.thumbHeight, 38);
}

TEST(SegmentedControlRulesTest, TheSegmentUnderADragIsClampedAndNeedsTwoSegments) {
  struct Case {
    double x;
    double width;
    int count;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {50, 300, 3, 0.0},    // the first segment's centre
      {150, 300, 3, 1.0},   // the middle one's
      {200, 300, 3, 1.5},   // between the second and the third
      {-500, 300, 3, 0.0},  // far beyond the start
      {9000, 300, 3, 2.0},  // far beyond the end
      {100, 200, 2, 0.5},
      {100, 200, 1, std::nullopt},  // a single segment: dragging does nothing
      {100, 200, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmentedDragPosition(c.x, c.width, c.count), c.expected) << c.x << " " << c.count;
  }
}

TEST(SegmentedControlRulesTest, OnlyAPressOnOrNextToTheThumbHoldsIt) {
  // Three segments of 100, the second selected, its thumb 80 wide: 110..190, reach 106..194.
  struct Case {
    double x;
    int selected;
    bool expected;
  };
  const Case cases[] = {
      {150, 1, true},  {106, 1, true}, {194, 1, true},   {105, 1, false},
      {195, 1, false}, {50, 1, false}, {150, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmentedPressHoldsThumb(c.x, 300, 3, c.selected, 80), c.expected) << c.x;
  }
  const auto attributes = SegmentedControlGlassAttributes::standard();
  EXPECT_DOUBLE_EQ(segmentedLabelOpacity(attributes, true, true), 1.0);
  EXPECT_DOUBLE_EQ(segmentedLabelOpacity(attributes, true, false), 0.82);
  EXPECT_DOUBLE_EQ(segmentedLabelOpacity(attributes, false, true), 0.3);
}

TEST(SliderRulesTest, GeometryClampsTheValueAndAZeroMaximumIsInactive) {
  struct Case {
    double value;
    double maximum;
    bool enabled;
    SliderGeometry expected;
  };
  // 336 wide: 300 of travel.
  const Case cases[] = {
      {2, 4, true, {2, true, 0.5, 186, 148}},
      {9, 4, true, {4, true, 1.0, 336, 298}},  // above the maximum: at the end
      {-3, 4, true, {0, true, 0.0, 36, -2}},   // negative: at the start
      {2, 0, true, {0, false, 0.0, 36, -2}},   // nothing to choose
      {1, 4, false, {1, false, 0.25, 111, 73}},
  };
  for (const Case& c : cases) {
    const SliderGeometry g = sliderGeometry(c.value, c.maximum, c.enabled, 336);
    EXPECT_DOUBLE_EQ(g.shownValue, c.expected.shownValue) << c.value << " " << c.maximum;
    EXPECT_EQ(g.active, c.expected.active) << c.value << " " << c.maximum;
    EXPECT_DOUBLE_EQ(g.fraction, c.expected.fraction) << c.value << " " << c.maximum;
    EXPECT_DOUBLE_EQ(g.fillWidth, c.expected.fillWidth) << c.value << " " << c.maximum;
    EXPECT_DOUBLE_EQ(g.thumbLeft, c.expected.thumbLeft) << c.value << " " << c.maximum;
  }
}

TEST(SliderRulesTest, StepsAndTicksSpanTheInputLessItsEnds) {
  struct Case {
    double x;
    std::optional<int> divisions;
    double expected;
  };
  // 336 wide, maximum 4: the input runs from 18 to 318.
  const Case cases[] = {
      {18, 4, 0},  {318, 4, 4}, {168, 4, 2},           {100, 4, 1},  // 0.27 of the way snaps to 1
      {132, 4, 2},                                                   // 0.38 of the way snaps to 2
      {0, 4, 0},   {400, 4, 4}, {93, std::nullopt, 1},
  };
  // A slider's value at its own x: its input spans it less the inset at each end.
  const auto sliderValueAt = [](double x, double width, double maximum,
                                std::optional<int> divisions) {
    return sliderInputValueAt(x - kSliderInputInset, width - 2 * kSliderInputInset, maximum,
                              divisions);
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(sliderValueAt(c.x, 336, 4, c.divisions), c.expected) << c.x;
  }
  EXPECT_DOUBLE_EQ(sliderValueAt(100, 336, 0, 4), 0);
  EXPECT_EQ(sliderTickPositions(336, 4), (std::vector<double>{18, 93, 168, 243, 318}));
  EXPECT_TRUE(sliderTickPositions(336, std::nullopt).empty());
  EXPECT_TRUE(sliderTickIsActive(168, 168));
  EXPECT_FALSE(sliderTickIsActive(243, 168));
  // While the slider turns on, its ticks go from the inactive 45 % white to white.
  const struct {
    double progress;
    double alpha;
  } blends[] = {{0, 0.45}, {0.5, 0.725}, {1, 1}, {-1, 0.45}, {2, 1}};
  for (const auto& blend : blends) {
    const QColor color = sliderTickColor(blend.progress);
    EXPECT_EQ(color.rgb(), 0xFFFFFFFFu) << blend.progress;
    EXPECT_NEAR(color.alphaF(), blend.alpha, 0.005) << blend.progress;
  }
}

TEST(ActionSheetRulesTest, RowsColoursAndTheStretch) {
  EXPECT_EQ(actionSheetDestructiveColor(false).rgba(), 0xFFFF3B30u);
  EXPECT_EQ(actionSheetDestructiveColor(true).rgba(), 0xFFFF453Au);
  EXPECT_DOUBLE_EQ(actionSheetRowStart(true), 20);
  EXPECT_DOUBLE_EQ(actionSheetRowStart(false), 25);
  EXPECT_DOUBLE_EQ(actionSheetStretchExtra(true, -40), 40);
  EXPECT_DOUBLE_EQ(actionSheetStretchExtra(false, -40), 0);
  EXPECT_DOUBLE_EQ(actionSheetStretchExtra(true, 40), 0);

  struct Case {
    double natural;
    double extra;
    double min;
    double max;
    double child;
    double box;
  };
  const Case cases[] = {
      {300, 0, 0, 500, 300, 300},
      {600, 0, 0, 500, 500, 500},
      {300, 40, 0, 500, 340, 300},  // the child reaches 40 below the box
      {300, 40, 400, 500, 400, 400},
  };
  for (const Case& c : cases) {
    const auto size = actionSheetStretch(c.natural, c.extra, c.min, c.max);
    EXPECT_DOUBLE_EQ(size.childHeight, c.child) << c.natural << " " << c.extra;
    EXPECT_DOUBLE_EQ(size.boxHeight, c.box) << c.natural << " " << c.extra;
  }
}

TEST(ActionSheetRulesTest, ScrollabilityAppliesTheLastReportExceptAShrinkWhilePulledUp) {
  struct Case {
    bool applied;
    std::optional<bool> pending;
    bool pulledUp;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {false, true, false, true},         {true, false, false, false},
      {true, false, true, std::nullopt},  // pulled up: the stretch may make it fit
      {true, true, true, std::nullopt},   {false, std::nullopt, false, std::nullopt},
      {true, std::nullopt, false, false}, {false, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(actionSheetScrollabilityToApply(c.applied, c.pending, c.pulledUp), c.expected)
        << c.applied << " " << c.pulledUp;
  }
}

}  // namespace
}  // namespace trevix
