/*
 * Tests timed changes of a number, a pane's width and a colour palette, all driven by one frame
 * pump on a manual clock. Calling advance() runs the frames that fall due, one every 16 ms, so
 * values are checked at exact frame times and a motion ends on the first frame at or past its
 * length. Several tests also check that the pump or its timers stop once nothing moves.
 */
#include "quilm/frame/clock_animation.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/theme/theme_animation.h"
#include "quilm/workspace/workspace_pane_slot.h"

#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class ClockAnimationTest : public test::ManualClockTest {
 protected:
  // A member of the fixture, so it outlives the animations that tests create as locals and that
  // refer to it.
  FramePump pump{clock};
};

TEST_F(ClockAnimationTest, AFullChangeTakesTheWholeLengthAndAPartialOneLess) {
  ClockAnimation animation(pump);
  std::vector<bool> settled;
  animation.setOnSettled([&](bool completed) { settled.push_back(completed); });
  animation.animateTo(1.0, 900ms);
  advance(448ms);
  EXPECT_NEAR(animation.value(), 448.0 / 900.0, 1e-9);
  // Frames come every 16 ms: the one at 912 ms is the first past the end.
  advance(464ms);
  EXPECT_EQ(animation.value(), 1.0);
  EXPECT_FALSE(animation.isAnimating());
  EXPECT_EQ(settled, std::vector<bool>{true});

  // Back to 0.5 is half the range: 450 ms.
  animation.animateTo(0.5, 900ms);
  advance(432ms);
  EXPECT_TRUE(animation.isAnimating());
  // The frame at 448 ms is 2 ms short of the 450 needed; the one at 464 ms finishes the change.
  advance(32ms);
  EXPECT_EQ(animation.value(), 0.5);
  EXPECT_FALSE(pump.isRunning());
}

TEST_F(ClockAnimationTest, RetargetingStartsFromTheCurrentValueAndReportsTheInterruption) {
  ClockAnimation animation(pump);
  std::vector<bool> settled;
  animation.setOnSettled([&](bool completed) { settled.push_back(completed); });
  animation.animateTo(1.0, 1000ms);
  advance(400ms);
  // The value is 0.4 here, so the way back to 0 takes 0.4 of 1000 ms, and the frame at exactly 400
  // ms ends it. The interruption is reported inside this call, before any further frame.
  animation.animateTo(0.0, 1000ms);
  EXPECT_EQ(settled, std::vector<bool>{false});
  advance(400ms);
  EXPECT_EQ(animation.value(), 0.0);
  EXPECT_EQ(settled, (std::vector<bool>{false, true}));
}

TEST_F(ClockAnimationTest, EaseInOutCubicFollowsItsCubic) {
  // The cubic (0.645, 0.045), (0.355, 1): slow at both ends, a little past half at 0.5.
  const struct {
    double t, expected;
  } cases[] = {{0.0, 0.0}, {0.25, 0.08723}, {0.5, 0.51688}, {0.7, 0.89089}, {1.0, 1.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(transformCurve(AnimationCurve::easeInOutCubic, c.t), c.expected, 1e-4) << c.t;
  }
  EXPECT_EQ(transformCurve(AnimationCurve::linear, 0.3), 0.3);
}

TEST_F(ClockAnimationTest, APaneSlotEasesOutToEachNewTargetAndJumpsWithoutATime) {
  WorkspacePaneSlot slot(pump);
  int changes = 0;
  slot.setOnChanged([&] { ++changes; });
  slot.moveTo(272, 0ms);
  EXPECT_EQ(slot.width(), 272);
  EXPECT_FALSE(slot.isAnimating());

  // Out over 180 ms, fast at first: at 96 ms, 1 - (1 - 96/180)^3 of the way.
  slot.moveTo(0, 180ms);
  EXPECT_EQ(slot.width(), 272);
  advance(96ms);
  // About 0.898 at this time, which leaves a width of about 27.6 out of 272.
  const double share = 1 - std::pow(1 - 96.0 / 180.0, 3);
  EXPECT_NEAR(slot.width(), 272 * (1 - share), 1e-9);
  // The same target keeps the motion; a new one starts from the width shown now.
  slot.moveTo(0, 180ms);
  const double shown = slot.width();
  slot.moveTo(300, 180ms);
  EXPECT_EQ(slot.width(), shown);
  // Twelve frames; the last, at 192 ms, is the first past 180.
  advance(192ms);
  EXPECT_EQ(slot.width(), 300);
  EXPECT_FALSE(slot.isAnimating());
  // A window resize snaps, even mid-motion.
  slot.moveTo(100, 180ms);
  advance(32ms);
  slot.moveTo(400, 0ms);
  EXPECT_EQ(slot.width(), 400);
  EXPECT_FALSE(pump.isRunning());
  // Only a lower bound, since the number of reports depends on how many frames each motion gets.
  EXPECT_GT(changes, 4);
}

TEST_F(ClockAnimationTest, RepeatWrapsAndStopKeepsTheValue) {
  ClockAnimation animation(pump, 0.5);
  animation.repeat(1000ms);
  advance(496ms);
  // Repeating starts from the present value: 0.5 + 0.496 = 0.996. The next frame reaches 1.012 and
  // wraps to 0.012, keeping the excess so that the pace stays even across the wrap.
  EXPECT_NEAR(animation.value(), 0.996, 1e-9);
  advance(16ms);
  EXPECT_NEAR(animation.value(), 0.012, 1e-9);
  animation.stop();
  advance(100ms);
  EXPECT_NEAR(animation.value(), 0.012, 1e-9);
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(ClockAnimationTest, ThePumpRunsOnlyWhileSomethingListens) {
  int frames = 0;
  // Listening lasts as long as the ticket is held; resetting it ends the calls and lets the pump
  // stop.
  auto ticket = pump.listen([&] { ++frames; });
  advance(48ms);
  EXPECT_EQ(frames, 3);
  ticket.reset();
  EXPECT_FALSE(pump.isRunning());
  advance(48ms);
  EXPECT_EQ(frames, 3);
}

// Adds nothing to its base; the palette tests get a suite name of their own with the same clock
// and pump.
class ThemeAnimationTest : public ClockAnimationTest {};

TEST_F(ThemeAnimationTest, TheFirstPaletteShowsAsItIsAndTheSameConstantChangesNothing) {
  ThemeAnimation theme(pump, 200ms);
  theme.setPalette(AppThemeData::dark());
  EXPECT_EQ(theme.shown(), AppThemeData::dark());
  theme.setPalette(AppThemeData::dark());
  EXPECT_FALSE(theme.isAnimating());
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(ThemeAnimationTest, DarkToLightKeepsTheDarkModeUntilTheEnd) {
  ThemeAnimation theme(pump, 200ms);
  int changes = 0;
  // Set before the first palette on purpose or not, it stays silent for that one: the 13 reports
  // counted below all belong to the fade.
  theme.setOnChanged([&] { ++changes; });
  theme.setPalette(AppThemeData::dark());
  theme.setPalette(AppThemeData::light());
  advance(96ms);
  const AppThemeDataPtr middle = theme.shown();
  EXPECT_EQ(middle->mode, Brightness::dark);
  EXPECT_EQ(middle->background, lerpColor(AppThemeData::dark()->background,
                                          AppThemeData::light()->background, 96.0 / 200.0));
  // Reaches 208 ms, the first frame past 200. Only now does the mode turn light; the blended
  // palettes before it keep the mode they started from.
  advance(112ms);
  EXPECT_EQ(theme.shown(), AppThemeData::light());
  EXPECT_EQ(theme.shown()->mode, Brightness::light);
  // One palette per frame: 12 frames in between, then the light constant.
  EXPECT_EQ(changes, 13);
}

TEST_F(ThemeAnimationTest, SwitchingBackMidwayStartsFromThePaletteShown) {
  ThemeAnimation theme(pump, 200ms);
  theme.setPalette(AppThemeData::dark());
  theme.setPalette(AppThemeData::light());
  advance(96ms);
  const AppThemeDataPtr shownAtSwitch = theme.shown();
  theme.setPalette(AppThemeData::dark());
  EXPECT_EQ(theme.shown(), shownAtSwitch);
  // The way back takes the full 200 ms although only part of the fade was done, so 96 ms is 0.48
  // of it. A ClockAnimation moved over part of its range would take less time.
  advance(96ms);
  EXPECT_EQ(theme.shown()->background,
            lerpColor(shownAtSwitch->background, AppThemeData::dark()->background, 96.0 / 200.0));
  advance(112ms);
  EXPECT_EQ(theme.shown(), AppThemeData::dark());
}

}  // namespace
}  // namespace trevix
