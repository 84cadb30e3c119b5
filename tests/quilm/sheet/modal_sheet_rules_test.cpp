/*
 * Checks the sheet's rules as plain functions, mostly through tables of inputs and expected
 * results: height limits, fading, footer placement, rubber-banding, dismissal and the handoff of
 * overscroll to an outer view. The last two tests run a ModalSheetRoute, where some of these
 * results meet state that changes over time, namely the drag, a dismissal in flight and the final
 * pop with its result. No window or clock is involved.
 */
#include "quilm/sheet/modal_sheet_rules.h"

#include "base/async/future.h"
#include "quilm/sheet/modal_sheet_route.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace trevix {
namespace {

TEST(ModalSheetRulesTest, MaximumBodyHeightKeepsTheHandleRoomAndNeverGoesNegative) {
  struct Case {
    double fraction;
    double inset;
    double available;
    double expected;
  };
  // The fraction applies to the available height and the inset is added: 0.75 * 800 + 300 is 900.
  // That sum is limited to the available height before the 26 comes off, and the result stops at
  // 0.
  const Case cases[] = {
      {0.75, 0, 100, 49},     // 75 - 26
      {0.75, 0, 20, 0},       // 15 - 26 would be negative
      {0.75, 300, 800, 774},  // 900 clamped to 800, minus 26
      {0.8, 0, 1000, 774},   {0.75, 0, 0, 0},
      {0.75, 0, -50, 0},  // a degenerate layout never yields a negative limit
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ModalSheetLayoutUtils::maximumBodyHeight(c.fraction, c.inset, c.available),
                     c.expected)
        << c.fraction << " " << c.inset << " " << c.available;
  }
}

TEST(ModalSheetRulesTest, VisibilityFactorFollowsTheDisplacementDownOnly) {
  struct Case {
    double displacement;
    double screen;
    double expected;
  };
  // The factor is 1 - displacement / screen, limited to 0 and 1: 200 of 800 gives 0.75 and 1200
  // gives 0. An upward pull or a screen height of 0 gives 1 and avoids the division.
  const Case cases[] = {
      {-30, 800, 1.0}, {100, 0, 1.0},    {0, 800, 1.0},
      {400, 800, 0.5}, {1200, 800, 0.0}, {200, 800, 0.75},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(modalSheetVisibilityFactor(c.displacement, c.screen), c.expected)
        << c.displacement << " " << c.screen;
  }
}

TEST(ModalSheetRulesTest, TheBarrierFadesAndIsTappableOnlyAtRestOrWhileDragged) {
  const QColor black60 = QColor::fromRgba(kModalSheetConventionalBarrierColor);
  struct Case {
    double animation;
    double factor;
    bool dragDismissing;
    bool closing;
    double alpha;
    bool dismissible;
  };
  // The alpha is the color's own 0.6 times the animation times the factor, so 0.5 and 0.5 give
  // 0.15. Taps are refused during a drag dismissal, while closing and once nothing is visible,
  // whatever the alpha in the first two cases.
  const Case cases[] = {
      {1.0, 1.0, false, false, 0.6, true},
      {1.0, 0.5, false, false, 0.3, true},
      {0.5, 0.5, false, false, 0.15, true},
      {1.0, 1.0, true, false, 0.6, false},   // a drag dismissal is in flight
      {0.8, 1.0, false, true, 0.48, false},  // closing
      {1.0, 0.0, false, false, 0.0, false},  // invisible
  };
  for (const Case& c : cases) {
    const auto barrier =
        modalSheetBarrier(black60, c.animation, c.factor, c.dragDismissing, c.closing);
    // The tolerance leaves room for alpha stored in steps of 1/255, about 0.004.
    EXPECT_NEAR(barrier.color.alphaF(), c.alpha, 0.005) << c.animation << " " << c.factor;
    EXPECT_EQ(barrier.dismissible, c.dismissible) << c.animation << " " << c.factor;
    // Fading may change only the alpha; the mask removes it and the rest must stay black.
    EXPECT_EQ(barrier.color.rgb() & 0xFFFFFF, 0u);
  }
  EXPECT_EQ(QColor::fromRgba(kModalSheetDefaultBarrierColor).alpha(), 138);
}

TEST(ModalSheetRulesTest, FootersStayAtTheScreenBottomWhilePulledUpAndAboveTheKeyboard) {
  // A sheet pulled up by 40 moves its footer down by the same 40, which cancels out on screen.
  // Downward displacement needs no correction.
  EXPECT_DOUBLE_EQ(modalSheetPinnedFooterShift(-40), 40);
  EXPECT_DOUBLE_EQ(modalSheetPinnedFooterShift(100), 0);
  EXPECT_DOUBLE_EQ(modalSheetPinnedFooterShift(0), 0);
  EXPECT_DOUBLE_EQ(modalSheetFooterInsetHeight(60, 0), 60);
  // The larger of the two heights wins; they are not added, which would give 360.
  EXPECT_DOUBLE_EQ(modalSheetFooterInsetHeight(60, 300), 300);
  EXPECT_DOUBLE_EQ(modalSheetFooterInsetHeight(400, 300), 400);
}

TEST(ModalSheetRulesTest, DragDisplacementHonoursTheDirectionLockAndRubberBandsUpwardPulls) {
  using Lock = ModalSheetDirectionLock;
  // Computes the expected rubber band independently: a pull of -50 gives about -29.2, and longer
  // pulls approach -72.
  const auto band = [](double d) { return -72.0 * (1.0 - std::exp(d / 96.0)); };
  struct Case {
    double raw;
    Lock lock;
    double expected;
  };
  // A lock turns movement in the other direction into 0 and leaves its own direction as it would
  // be without a lock.
  const Case cases[] = {
      {50, Lock::none, 50},     {-50, Lock::none, band(-50)}, {-1000, Lock::none, band(-1000)},
      {-50, Lock::downOnly, 0}, {50, Lock::upOnly, 0},        {-50, Lock::upOnly, band(-50)},
      {80, Lock::downOnly, 80}, {0, Lock::none, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(modalSheetDragDisplacement(c.raw, c.lock), c.expected) << c.raw;
  }
  // However far it is pulled, the sheet rises no more than 72.
  EXPECT_GE(modalSheetDragDisplacement(-1e6, Lock::none), -72.0);
  // The exponential underflows to 0 for the huge pull above, so the limit itself can be reached
  // there; at -1000 the value is about -71.998.
  EXPECT_LT(modalSheetDragDisplacement(-1000, Lock::none), -71.99);
}

TEST(ModalSheetRulesTest, ADragDismissesWhenFastOrFarAndTheRouteAllowsIt) {
  struct Case {
    bool active;
    double displacement;
    bool dismissible;
    double velocity;
    bool expected;
  };
  // With a screen of 800 the distance limit is 200 and is inclusive: 200 dismisses at rest, 199
  // does not. A speed of 700 is enough at 30 down, but no speed helps at 0 or above, without an
  // active drag, or when the route forbids it.
  const Case cases[] = {
      {true, 30, true, 800, true},    {true, 30, true, 100, false}, {true, 210, true, 0, true},
      {true, 199, true, 0, false},    {true, 200, true, 0, true},   {true, 30, true, 700, true},
      {false, 300, true, 900, false}, {true, 0, true, 900, false},  {true, -20, true, 900, false},
      {true, 300, false, 900, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modalSheetShouldDismiss(c.active, c.displacement, c.dismissible, c.velocity, 800),
              c.expected)
        << c.active << " " << c.displacement << " " << c.velocity;
  }
}

TEST(ModalSheetRulesTest, EffectiveDisplacementNeverRisesIntoTheTopInset) {
  EXPECT_DOUBLE_EQ(modalSheetEffectiveDisplacement(40, std::nullopt), 40);
  // Without a known room above, the sheet does not rise at all. With room it rises at most that
  // far, and a negative room counts as none rather than pushing the sheet down.
  EXPECT_DOUBLE_EQ(modalSheetEffectiveDisplacement(-40, std::nullopt), 0);
  EXPECT_DOUBLE_EQ(modalSheetEffectiveDisplacement(-40, 100.0), -40);
  EXPECT_DOUBLE_EQ(modalSheetEffectiveDisplacement(-40, 10.0), -10);
  EXPECT_DOUBLE_EQ(modalSheetEffectiveDisplacement(-40, -5.0), 0);
}

TEST(ModalSheetRulesTest, AnOuterScrollViewTakesOnlyANestedVerticalOverscrollItHasRoomFor) {
  const ModalSheetScrollExtent middle{.pixels = 100, .minScrollExtent = 0, .maxScrollExtent = 300};
  const ModalSheetScrollExtent bottom{.pixels = 300, .minScrollExtent = 0, .maxScrollExtent = 300};
  struct Case {
    std::optional<ModalSheetScrollExtent> outer;
    ModalSheetOverscroll overscroll;
    std::optional<double> expected;
  };
  // The target is the outer offset plus the overscroll, limited to its extent: 100 + 40 is 140,
  // and 100 - 250 becomes 0. No value means the outer view does not take it. Flags left out keep
  // their defaults, which the first rows show to be acceptable.
  const Case cases[] = {
      {middle, {.depth = 1, .overscroll = 40}, 140.0},
      {middle, {.depth = 1, .overscroll = -250}, 0.0},  // clamped at the top
      {middle, {.depth = 1, .overscroll = 500}, 300.0},
      {bottom, {.depth = 1, .overscroll = 40}, std::nullopt},  // no room: it travels on
      {std::nullopt, {.depth = 1, .overscroll = 40}, std::nullopt},
      {middle, {.depth = 0, .overscroll = 40}, std::nullopt},  // the view's own scrollable
      {middle, {.depth = 1, .vertical = false, .overscroll = 40}, std::nullopt},
      {middle, {.depth = 2, .sameDirection = false, .overscroll = 40}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modalSheetScrollHandoff(c.outer, c.overscroll), c.expected)
        << c.overscroll.depth << " " << c.overscroll.overscroll;
  }
}

TEST(ModalSheetRouteTest, TheVisibilityFactorFollowsTheDragAndTheBarrierTheDismissal) {
  ModalSheetRoute route(QColor::fromRgba(kModalSheetConventionalBarrierColor));
  // Puts the entrance at its end, so the barrier's alpha depends on the drag alone.
  route.setAnimation(1.0);
  const struct {
    double displacement;
    double screenHeight;
    double factor;
  } moves[] = {{400, 800, 0.5}, {-30, 800, 1.0}, {1200, 800, 0.0}, {100, 0, 1.0}};
  // All moves go to the same route, so each must replace the factor of the one before, including a
  // return to 1 after a pull up.
  for (const auto& move : moves) {
    route.updateDragDisplacement(move.displacement, move.screenHeight);
    EXPECT_DOUBLE_EQ(route.visibilityFactor(), move.factor) << move.displacement;
  }
  route.updateDragDisplacement(400, 800);
  EXPECT_NEAR(route.shownBarrierColor().alphaF(), 0.6 * 0.5, 0.01);
  EXPECT_TRUE(route.barrierTappable());
  route.beginDragDismissal();
  EXPECT_FALSE(route.barrierTappable());
  // Cancelling also carries the displacement to go on from; 0 makes the sheet fully visible again.
  route.cancelDragDismissal(0, 800);
  EXPECT_TRUE(route.barrierTappable());
  EXPECT_DOUBLE_EQ(route.visibilityFactor(), 1.0);
}

TEST(ModalSheetRouteTest, ABackActionIsRefusedWhileTheContentSaysSoAndAPopCarriesItsValue) {
  ModalSheetRoute route(QColor::fromRgba(kModalSheetDefaultBarrierColor));
  route.setAnimation(1.0);
  // Taken before anything closes the route, so the same future shows both that a refusal leaves it
  // pending and that the pop completes it.
  const Future<ModalSheetRoute::Result> result = route.result();
  int refusals = 0;
  QObject::connect(&route, &ModalSheetRoute::popRefused, [&refusals] { ++refusals; });
  route.setPopAllowed(false);
  route.tapBarrier();
  EXPECT_FALSE(route.maybePop());
  // The barrier tap and the back action both ask permission, and each refusal is signalled once.
  EXPECT_EQ(refusals, 2);
  EXPECT_FALSE(result.isDone());
  route.pop(QStringLiteral("chosen"));  // the content's own pop is never refused
  ASSERT_TRUE(result.isDone());
  EXPECT_EQ(result.result(), QVariant(QStringLiteral("chosen")));
  EXPECT_TRUE(route.closing());
  EXPECT_FALSE(route.barrierTappable());
  route.pop(QStringLiteral("again"));  // once closing, nothing more
  EXPECT_EQ(result.result(), QVariant(QStringLiteral("chosen")));
}

}  // namespace
}  // namespace trevix
