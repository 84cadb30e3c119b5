/*
 * Tests the sizes that fit the sign-in screen to its window. The width sets the header and the
 * artwork's side padding; the height, together with the space the header and artwork need, sets
 * how far the showcase is compressed. Further rules choose between the showcase and the compact
 * form, and the wordmark painter blends its inline and stacked shapes. The expected values are
 * often written as sums, so that each part of a size stays visible.
 */
#include "shell/sign_in/auth_dimensions.h"
#include "shell/sign_in/auth_wordmark_painter.h"

#include <gtest/gtest.h>

#include <optional>

namespace trevix {
namespace {

TEST(SignInHeaderDimensionsTest, FollowTheWindowWidth) {
  // The progress values lie on (width - 440) / 320, held between 0 and 1: 500 gives 60 / 320 =
  // 0.1875. Inline sizes follow it, with padding 64 + 16p, wordmark 42 + 22p and inset 132 + 24p.
  // When stacked, the inset also grows by 88 minus the inline wordmark height, which is 46.125 at
  // 500.
  const struct {
    double width;
    double progress, topPadding, wordmarkHeight, contentInset;
  } cases[] = {
      // Stacked below 520 wide: the wordmark is 88 high and the content moves down with it.
      {400, 0, 64, 88, 132 + 88 - 42},
      {500, 0.1875, 67, 88, 4.5 + 132 + 88 - 46.125},
      {520, 0.25, 68, 47.5, 138},
      {600, 0.5, 72, 53, 144},
      {800, 1, 80, 64, 156},
      {1200, 1, 80, 64, 156},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_DOUBLE_EQ(AuthHeaderDimensions::progress(c.width), c.progress);
    EXPECT_DOUBLE_EQ(AuthHeaderDimensions::topPadding(c.width), c.topPadding);
    EXPECT_DOUBLE_EQ(AuthHeaderDimensions::wordmarkHeight(c.width), c.wordmarkHeight);
    EXPECT_DOUBLE_EQ(AuthHeaderDimensions::contentInset(c.width), c.contentInset);
  }
  // Half way through the animation between the two forms.
  EXPECT_DOUBLE_EQ(AuthHeaderDimensions::wordmarkHeight(500, 0.5), 46.125 + 41.875 / 2);
  // A second argument of 0 gives the inline height even at 500, where the form without that
  // argument is stacked.
  EXPECT_DOUBLE_EQ(AuthHeaderDimensions::wordmarkHeight(500, 0.0), 46.125);
}

TEST(SignInVerticalDimensionsTest, CompressTheShowcaseAsTheWindowGetsShorter) {
  // At 800 wide the artwork may be 600 wide, so 442.1 high, and the showcase needs 894.1 in all.
  const double natural = 600 / (380.0 / 280) + 156 + 296;
  // Header compression depends on height alone and matches (1000 - height) / 300, held between 0
  // and 1: 760 gives 0.8. The other compression is the missing height divided by 118, with the
  // same limits: at 800 by 800 about 94.1 is missing, giving roughly 0.8. At 400 wide the artwork
  // is 400 - 2 × 24 = 352 wide, and 178 is the stacked content inset.
  const struct {
    double width, height;
    double side, headerCompression, compression;
  } cases[] = {
      {800, 1000, 100, 0, 0},
      {800, 900, 100, 1.0 / 3, 0},
      {800, 800, 100, 2.0 / 3, (natural - 800) / 118},
      {800, 600, 100, 1, 1},
      // Narrow: the stacked header and a small artwork.
      {400, 600, 24, 1, 1},
      {400, 700, 24, 1, (352 / (380.0 / 280) + 178 + 296 - 700) / 118},
      {400, 760, 24, 0.8, 0},
      // Very wide: the artwork stops at 1000 wide, 650 high.
      {3000, 1300, 100, 0, 0},
      {3000, 1050, 100, 0, (650 + 156 + 296 - 1050) / 118.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_DOUBLE_EQ(AuthVerticalDimensions::artworkSidePadding(c.width), c.side);
    EXPECT_NEAR(AuthVerticalDimensions::headerCompression(c.height), c.headerCompression, 1e-12);
    EXPECT_NEAR(AuthVerticalDimensions::compression(c.width, c.height), c.compression, 1e-12);
  }
}

TEST(SignInEntryLayoutTest, ChoosesTheShowcaseOnlyWhenAllowedAndTallEnough) {
  // The limit of 520 applies after the padding is taken off: 560 - 24 - 20 = 516 is too low. The
  // name step or an open keyboard rules the showcase out even at 900.
  const struct {
    bool nameStep;
    double keyboardInset;
    double maxHeight, topPadding, bottomPadding;
    bool showcase;
  } cases[] = {
      {false, 0, 519, 0, 0, false},
      {false, 0, 520, 0, 0, true},
      {false, 0, 560, 24, 20, false},
      {false, 0, 900, 0, 0, true},
      {true, 0, 900, 0, 0, false},
      {false, 300, 900, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxHeight << " name step " << c.nameStep << " keyboard "
                                    << c.keyboardInset);
    const double available =
        AuthEntryLayout::availableHeight(c.maxHeight, c.topPadding, c.bottomPadding);
    EXPECT_EQ(AuthEntryLayout::usesShowcase(
                  AuthEntryLayout::showcaseAllowed(c.nameStep, c.keyboardInset), available),
              c.showcase);
  }
  // The minimum is the height less 48, but not below 0, so 30 gives 0 rather than -18.
  EXPECT_DOUBLE_EQ(AuthEntryLayout::compactMinimumHeight(500), 452);
  EXPECT_DOUBLE_EQ(AuthEntryLayout::compactMinimumHeight(30), 0);
  // The allowance is the field's height plus 12. It is 0 when the flag is false or no height is
  // given.
  EXPECT_DOUBLE_EQ(AuthEntryLayout::codeFieldAllowance(true, 80), 92);
  EXPECT_DOUBLE_EQ(AuthEntryLayout::codeFieldAllowance(false, 80), 0);
  EXPECT_DOUBLE_EQ(AuthEntryLayout::codeFieldAllowance(true, std::nullopt), 0);
}

TEST(SignInWordmarkTest, StackingMovesRivuUnderTheProductWord) {
  // Offsets and sizes are blended linearly between the two shapes. Stacking moves the second word
  // 184.2 left and 82 down, so the width shrinks by 184.2 and the height becomes 72.803 + 82; a
  // stack of 0.5 gives the midpoint of each.
  const struct {
    double stack;
    double offsetX, offsetY, width, height;
  } cases[] = {
      {0, 0, 0, 549.232, 92.627},
      {1, 114 - 298.2, 82, 549.232 - 184.2, 72.803 + 82},
      {0.5, (114 - 298.2) / 2, 41, 549.232 - 92.1, (72.803 + 82 - 92.627) / 2 + 92.627},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stack);
    const AuthResponsiveWordmarkPainter painter(c.stack);
    EXPECT_NEAR(painter.rivuOffsetX(), c.offsetX, 1e-9);
    EXPECT_NEAR(painter.rivuOffsetY(), c.offsetY, 1e-9);
    EXPECT_NEAR(painter.width(), c.width, 1e-9);
    EXPECT_NEAR(painter.height(), c.height, 1e-9);
  }
  // A repaint is needed when the stack value differs, and not when it is equal.
  EXPECT_TRUE(AuthResponsiveWordmarkPainter(1).shouldRepaint(AuthResponsiveWordmarkPainter(0.5)));
  EXPECT_FALSE(AuthResponsiveWordmarkPainter(1).shouldRepaint(AuthResponsiveWordmarkPainter(1)));

  // The box keeps the painter's ratio and is only ever scaled down.
  const AuthResponsiveWordmarkPainter inlineMark(0);
  // At 64 high the mark is about 379.5 wide, which fits in 1000, so the height decides. In the 190
  // case below the width decides instead, and the height falls to about 32.
  const QRectF roomy = inlineMark.box(64, 1000);
  EXPECT_DOUBLE_EQ(roomy.height(), 64);
  EXPECT_NEAR(roomy.width(), 64 * 549.232 / 92.627, 1e-9);
  const QRectF tight = inlineMark.box(64, 190);
  EXPECT_DOUBLE_EQ(tight.width(), 190);
  EXPECT_NEAR(tight.height(), 190 * 92.627 / 549.232, 1e-9);
}

}  // namespace
}  // namespace trevix
