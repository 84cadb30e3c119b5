/*
 * Tests the arithmetic of an endlessly looping carousel of three slides. Its position is one
 * fractional page number, and the slide is that page modulo 3. Page 3000 is a multiple of 3, so
 * the loop starts on slide 0 with plenty of pages on either side. Selection, dot targets,
 * recentring, layer offsets and backdrops all derive from that number, so they must agree on how
 * it wraps. The last test covers the vertical spacing around the slides and the size of the dots.
 */
#include "shell/sign_in/auth_feature_carousel_rules.h"

#include <gtest/gtest.h>

#include <optional>

namespace trevix {
namespace {

using Rules = AuthFeatureCarouselRules;

TEST(SignInCarouselTest, PagesLoopOverThreeSlidesFromPage3000) {
  // The given page counts only when the first argument is 1 and a page is present. With 0 or 2, or
  // with no page, the result falls back to 3000.
  EXPECT_EQ(Rules::currentPage(0, 3004.5), 3000);
  EXPECT_EQ(Rules::currentPage(2, 3004.5), 3000);
  EXPECT_EQ(Rules::currentPage(1, std::nullopt), 3000);
  EXPECT_EQ(Rules::currentPage(1, 3004.5), 3004.5);

  // The page is rounded to the nearest whole one before the slide is taken: 3002.4 becomes 3002,
  // slide 2, while 3002.6 becomes 3003, slide 0. Below the start, 2999 is 3 × 999 + 2, so it is
  // slide 2.
  const struct {
    double page;
    int selected;
  } selections[] = {{3000, 0}, {3001, 1}, {3002.4, 2}, {3002.6, 0}, {2999, 2}, {2998, 1}, {12, 0}};
  for (const auto& c : selections) EXPECT_EQ(Rules::selectedPage(c.page), c.selected) << c.page;
}

TEST(SignInCarouselTest, ADotSelectsItsSlideWithinTheCurrentGroupOfThree) {
  // A group starts at a multiple of 3, and the target is that start plus the slide. From 2999 the
  // group is 2997 to 2999, so slide 0 lies at 2997, although 3000 is nearer.
  const struct {
    double from;
    int slide;
    double target;
  } cases[] = {
      {3000, 2, 3002},
      {3002, 0, 3000},  // back two pages, through slide 1
      {3001.4, 2, 3002},
      // Swiped left from slide 0: on slide 2 of the group below.
      {2999, 0, 2997},
      {2999, 2, 2999},
      {3007.6, 1, 3007},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rules::selectPageTarget(c.from, c.slide), c.target) << c.from << " to " << c.slide;
  }
}

TEST(SignInCarouselTest, RecentringKeepsTheSlideAndStaysNearPage3000) {
  // Up to and including 6 pages from 3000 nothing moves. Beyond that the target is 3000 plus the
  // current slide: 2993 is 3 × 997 + 2, so it goes to 3002.
  const struct {
    double page;
    std::optional<double> target;
  } cases[] = {
      {3000, std::nullopt},
      {3006, std::nullopt},
      {2994, std::nullopt},
      {3007, 3001},
      {2993, 3002},
      {3100, 3001},
      {12, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(Rules::recenterTarget(c.page), c.target);
    // The jump must not change the visible slide, whatever number the table expects.
    if (c.target) EXPECT_EQ(Rules::slideOf(*c.target), Rules::slideOf(c.page));
  }
}

TEST(SignInCarouselTest, DotsAndLayersFollowThePageContinuouslyAndWrap) {
  // The offset is the signed distance from the page to the nearest copy of the slide. At 3000.25
  // the nearest slide 2 is page 2999, giving -1.25 rather than 1.75. Amount and opacity are 1
  // minus that distance, never below 0.
  const struct {
    double page;
    int slide;
    double amount;
    double offset;
    double opacity;
  } cases[] = {
      {3000, 0, 1, 0, 1},
      {3000, 1, 0, 1, 0},
      {3000, 2, 0, -1, 0},
      {3000.5, 0, 0.5, -0.5, 0.5},
      {3000.5, 1, 0.5, 0.5, 0.5},
      {3000.25, 2, 0, -1.25, 0},
      // Between slide 2 and slide 0 of the next group: the loop wraps.
      {3002.5, 0, 0.5, 0.5, 0.5},
      {3002.5, 2, 0.5, -0.5, 0.5},
      {2999.75, 0, 0.75, 0.25, 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.page << " slide " << c.slide);
    EXPECT_DOUBLE_EQ(Rules::selectionAmount(c.page, c.slide), c.amount);
    const auto layer = Rules::slideLayer(c.slide, c.page, false);
    EXPECT_NEAR(layer.offset, c.offset, 1e-9);
    EXPECT_NEAR(layer.opacity, c.opacity, 1e-9);
    // Under reduced motion a slide partly in view is fully opaque.
    EXPECT_EQ(Rules::slideLayer(c.slide, c.page, true).opacity, c.opacity > 0 ? 1 : 0);
  }

  // `from` is the slide of the page rounded down, `to` is the next slide with wrapping, and
  // `amount` is the fraction between them: 2999.5 lies halfway from slide 2 to slide 0.
  const struct {
    double page;
    int from, to;
    double amount;
  } backdrops[] = {{3000, 0, 1, 0}, {3000.25, 0, 1, 0.25}, {3002.5, 2, 0, 0.5}, {2999.5, 2, 0, 0.5}};
  for (const auto& c : backdrops) {
    const auto backdrop = Rules::backdrop(c.page);
    EXPECT_EQ(backdrop.from, c.from) << c.page;
    EXPECT_EQ(backdrop.to, c.to) << c.page;
    EXPECT_DOUBLE_EQ(backdrop.amount, c.amount) << c.page;
  }
}

TEST(SignInCarouselTest, SpacingGivesWayToTheCodeFieldAndCentresTheSpare) {
  // 800 by 900: no compression, a third of the header compression; the footer is assumed 220.
  Rules::SpacingInput input{.width = 800, .height = 900, .availableHeight = 900};
  // The shift is taken from slideBottom: an allowance of 50 gives 284 - 50 = 234. Spare room of 82
  // is shared out: a quarter, 20.5, lifts the slide, three quarters, 61.5, raise the footer, and
  // half, 41, moves the header from 76 to 117. A slide 800 tall leaves no spare room, and the
  // negative result counts as 0.
  const struct {
    double allowance;
    std::optional<double> tallest;
    double shift, bottom, lift, headerTop, footerRaise;
  } cases[] = {
      {0, std::nullopt, 0, 284, 0, 76, 0},
      {50, std::nullopt, 50, 234, 0, 76, 0},
      // The shift stops at 2 × 24 + 40 - 8.
      {200, std::nullopt, 80, 204, 0, 76, 0},
      // Spare room: (900 - 152 - 284 - 300) / 2 = 82.
      {0, 300, 0, 284, 20.5, 117, 61.5},
      {0, 800, 0, 284, 0, 76, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowance << " " << c.tallest.value_or(-1));
    input.codeFieldAllowance = c.allowance;
    input.tallestSlide = c.tallest;
    const auto s = Rules::spacing(input);
    // Gap, left edge and top are the same in each row, so neither the code field nor the slide
    // height may move them.
    EXPECT_DOUBLE_EQ(s.gap, 24);
    EXPECT_DOUBLE_EQ(s.slideLeft, 100);
    EXPECT_DOUBLE_EQ(s.slideTop, 152);
    EXPECT_DOUBLE_EQ(s.shift, c.shift);
    EXPECT_DOUBLE_EQ(s.slideBottom, c.bottom);
    EXPECT_DOUBLE_EQ(s.slideLift, c.lift);
    EXPECT_DOUBLE_EQ(s.headerTop, c.headerTop);
    EXPECT_DOUBLE_EQ(s.footerRaise, c.footerRaise);
  }
  // The input still holds the loop's last row, so the other two fields are reset. A footer 40
  // lower than the assumed 220 brings slideBottom from 284 to 244.
  input.footerHeight = 180;
  input.tallestSlide.reset();
  input.codeFieldAllowance = 0;
  EXPECT_DOUBLE_EQ(Rules::spacing(input).slideBottom, 244);

  // Fully compressed: the tightest gaps.
  const auto tight = Rules::spacing({.width = 400, .height = 560, .availableHeight = 560});
  EXPECT_DOUBLE_EQ(tight.gap, 8);
  EXPECT_DOUBLE_EQ(tight.dotsGap, 6);
  EXPECT_DOUBLE_EQ(tight.dotHeight, 28);
  EXPECT_DOUBLE_EQ(tight.captionGap, 8);

  // An unselected dot is as wide as it is high. Selection stretches only the width, halfway from 9
  // to 28 being 18.5, and full compression reduces the range to 6 to 20.
  const struct {
    double compression, amount, height, width;
  } bars[] = {{0, 0, 9, 9}, {0, 1, 9, 28}, {0, 0.5, 9, 18.5}, {1, 1, 6, 20}, {1, 0, 6, 6}};
  for (const auto& c : bars) {
    const auto bar = Rules::dotBar(c.compression, c.amount);
    EXPECT_DOUBLE_EQ(bar.height, c.height);
    EXPECT_DOUBLE_EQ(bar.width, c.width);
  }
}

}  // namespace
}  // namespace trevix
