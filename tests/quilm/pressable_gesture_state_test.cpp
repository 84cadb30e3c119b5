/*
 * Checks when a press shows, runs its action and lets go, and which measures and colours a button
 * gets. The gesture tests feed pointer and tap calls to a PressableGestureState on a manual clock,
 * and its callbacks append words to one shared log, so the order of effects can be compared as a
 * list. The style tests call buttonLook with tables of sizes, flags and palettes and need no
 * clock.
 */
#include "quilm/press/pressable_gesture_state.h"
#include "quilm/press/button_style.h"

#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class PressableGestureStateTest : public test::ManualClockTest {
 protected:
  // The callbacks capture the fixture, so the state must not outlive it; the tests hold it in a
  // local pointer, which also lets them destroy it early with reset.
  std::unique_ptr<PressableGestureState> make(Duration minimum) {
    PressableGestureState::Callbacks callbacks;
    callbacks.onPressed = [this] { log.push_back("action"); };
    callbacks.onLongPressed = [this] { log.push_back("long"); };
    callbacks.onPressedChanged = [this](bool pressed) {
      log.push_back(pressed ? "pressed" : "released");
    };
    return std::make_unique<PressableGestureState>(clock, minimum, std::move(callbacks));
  }

  // Holds the callbacks' words in the order they ran. A test that makes several states has to
  // clear it between them.
  std::vector<std::string> log;
};

TEST_F(PressableGestureStateTest, ATapRunsTheActionAtOnceAndKeepsThePressedLookItsMinimumTime) {
  auto state = make(100ms);
  state->pointerDown();
  advance(30ms);
  state->pointerUp();
  state->tap();
  // The action has run at 30 ms, without waiting for the pressed look to end.
  EXPECT_EQ(log, (std::vector<std::string>{"pressed", "action"}));
  EXPECT_TRUE(state->pressed());
  // The minimum counts from pointerDown, not from pointerUp: 30 + 69 = 99 ms is still pressed, and
  // one more millisecond reaches 100 and releases.
  advance(69ms);
  EXPECT_TRUE(state->pressed());
  advance(1ms);
  EXPECT_FALSE(state->pressed());
  EXPECT_EQ(log, (std::vector<std::string>{"pressed", "action", "released"}));
}

TEST_F(PressableGestureStateTest, WithZeroTimingThePressedLookEndsAtPointerUp) {
  auto state = make(0ms);
  state->pointerDown();
  state->pointerUp();
  EXPECT_FALSE(state->pressed());
  state->tap();
  // With no minimum to wait for, the release comes at pointerUp and so stands before the action,
  // which waits for tap. With a minimum of 100 ms the two are the other way round.
  EXPECT_EQ(log, (std::vector<std::string>{"pressed", "released", "action"}));
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(PressableGestureStateTest, ASecondPressSupersedesThePendingReleaseWithOneFinalRelease) {
  auto state = make(100ms);
  state->pointerDown();
  state->pointerUp();
  state->tap();
  advance(50ms);
  state->pointerDown();
  // The new press drops the release that was due at 100 ms; otherwise that timer would end the
  // second press's look too early.
  EXPECT_FALSE(state->releasePending());
  state->pointerUp();
  state->tap();
  advance(60ms);
  // The first press's release time has passed, but its timer was dropped.
  EXPECT_TRUE(state->pressed());
  // The second press began at 50 ms, so its minimum ends at 150 ms. The check above ran at 110 ms,
  // and these 40 ms reach the end exactly.
  advance(40ms);
  EXPECT_FALSE(state->pressed());
  // The second pointerDown reports pressed again although the look had not ended in between, so
  // two presses share one release.
  EXPECT_EQ(log, (std::vector<std::string>{"pressed", "action", "pressed", "action", "released"}));
}

TEST_F(PressableGestureStateTest, ALongPressRunsItsActionThenShowsThePressedLookOnce) {
  auto state = make(100ms);
  state->pointerDown();
  advance(500ms);
  state->longPressStart();
  EXPECT_TRUE(state->pressed());
  state->pointerUp();
  state->longPressEnd();
  // The press has lasted 500 ms, well past the 100 ms minimum, so the look is over without moving
  // the clock further.
  EXPECT_FALSE(state->pressed());
  EXPECT_EQ(log, (std::vector<std::string>{"pressed", "long", "released"}));
}

TEST_F(PressableGestureStateTest, CancelsAndDeactivationEndThePressAsTheyShould) {
  struct Case {
    const char* name;
    // Runs while the release is still pending, since pointerUp has come before the 100 ms minimum
    // is over.
    std::function<void(PressableGestureState&)> end;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"cancel", [](PressableGestureState& s) { s.cancel(); }, {"pressed", "released"}},
      // Leaving the view says nothing, and no later timer brings the press back.
      {"deactivate", [](PressableGestureState& s) { s.deactivate(); }, {"pressed"}},
  };
  for (const Case& c : cases) {
    log.clear();
    auto state = make(100ms);
    state->pointerDown();
    state->pointerUp();
    c.end(*state);
    // Goes past the 100 ms at which the release was due, so a timer left behind would show up as
    // an extra word in the log.
    advance(200ms);
    EXPECT_FALSE(state->pressed()) << c.name;
    EXPECT_EQ(log, c.expected) << c.name;
  }
}

TEST_F(PressableGestureStateTest, DestroyingThePressCancelsItsTimer) {
  auto state = make(100ms);
  state->pointerDown();
  state->pointerUp();
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
  state.reset();
  // The destructor has to cancel the timer: a callback firing later would reach a destroyed state.
  // The log below confirms that no release is reported either.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
  advance(200ms);
  EXPECT_EQ(log, std::vector<std::string>{"pressed"});
}

TEST(ButtonStyle, HeightsFontsCornersAndBordersBySizeAndFlags) {
  const AppThemeData& dark = *AppThemeData::dark();
  struct Case {
    ButtonSize size;
    ButtonStyleFlags flags;
    std::optional<double> heightMax;
    double height, fontSize;
    int fontWeight;
    double radius, border;
  };
  // Round edges take half the height as radius, such as 45 / 2 = 22.5. The radius comes from the
  // height before heightMax: a large button capped to 40 keeps 58 / 2 = 29. A negative maximum
  // gives height 0, not a negative one. The onPrimary flags change the measures even though the
  // variant passed below is filled.
  const Case cases[] = {
      {ButtonSize::small, {}, {}, 45, 17, 500, 10, 2},
      {ButtonSize::medium, {}, {}, 47, 18, 600, 12, 3},
      {ButtonSize::large, {}, {}, 58, 20, 700, 12, 3},
      {ButtonSize::small, {.roundEdges = true}, {}, 45, 17, 500, 22.5, 2},
      {ButtonSize::medium, {.roundEdges = true}, {}, 47, 18, 600, 23.5, 3},
      {ButtonSize::large, {.roundEdges = true}, 40.0, 40, 20, 700, 29, 3},
      {ButtonSize::large, {.onPrimaryOutlined = true}, {}, 58, 18, 500, 20, 1},
      {ButtonSize::small, {.onPrimaryFilled = true}, {}, 45, 17, 500, 10, 1},
      {ButtonSize::small, {}, -5.0, 0, 17, 500, 10, 2},
  };
  for (const Case& c : cases) {
    const ButtonLook look = buttonLook(dark, ButtonVariant::filled, c.size, c.flags, c.heightMax);
    const auto name = std::to_string(static_cast<int>(c.size));
    EXPECT_EQ(look.height, c.height) << name;
    EXPECT_EQ(look.fontSize, c.fontSize) << name;
    EXPECT_EQ(look.fontWeight, c.fontWeight) << name;
    EXPECT_EQ(look.cornerRadius, c.radius) << name;
    EXPECT_EQ(look.borderWidth, c.border) << name;
  }
}

TEST(ButtonStyle, ColoursByFormAndPalette) {
  for (const AppThemeDataPtr& palette : {AppThemeData::dark(), AppThemeData::light()}) {
    const AppThemeData& p = *palette;
    const ButtonLook filled = buttonLook(p, ButtonVariant::filled, ButtonSize::large, {}, {});
    EXPECT_EQ(filled.background, p.accent);
    EXPECT_EQ(filled.foreground, p.onAccent);
    EXPECT_EQ(filled.border, p.accent);
    const ButtonLook outlined = buttonLook(p, ButtonVariant::outlined, ButtonSize::large, {}, {});
    // Only the alpha counts here, as a fully transparent colour looks the same whatever its red,
    // green and blue are.
    EXPECT_EQ(outlined.background.alpha(), 0);
    EXPECT_EQ(outlined.foreground, p.accent);
    EXPECT_EQ(outlined.border, p.accent);
    const ButtonLook onPrimary =
        buttonLook(p, ButtonVariant::outlined, ButtonSize::medium, {.onPrimaryOutlined = true}, {});
    EXPECT_EQ(onPrimary.background, p.surface);
    EXPECT_EQ(onPrimary.foreground, p.text);
    EXPECT_EQ(onPrimary.border, p.outline);
    const ButtonLook onPrimaryFilled =
        buttonLook(p, ButtonVariant::filled, ButtonSize::large, {.onPrimaryFilled = true}, {});
    // The base colour depends on the palette's mode: the light palette uses its background, the
    // dark one its surface.
    const QColor base = p.mode == Brightness::light ? p.background : p.surface;
    // rgb() leaves the alpha out, so the translucency is checked on its own below, with a
    // tolerance for the rounding of the stored alpha.
    EXPECT_EQ(onPrimaryFilled.background.rgb(), base.rgb());
    EXPECT_NEAR(onPrimaryFilled.background.alphaF(), 0.56, 0.005);
    EXPECT_EQ(onPrimaryFilled.foreground, p.text);
    // A text button is the outlined form without its box, whatever variant it was given: its
    // label takes the accent, never the colour meant for a filled accent box.
    for (const ButtonVariant variant : {ButtonVariant::filled, ButtonVariant::outlined}) {
      const ButtonLook text = buttonLook(p, variant, ButtonSize::small, {.textOnly = true}, {});
      EXPECT_EQ(text.foreground, p.accent);
      EXPECT_EQ(text.background.alpha(), 0);
      EXPECT_EQ(text.borderWidth, 0);
    }
  }
}

}  // namespace
}  // namespace trevix
