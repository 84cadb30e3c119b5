/*
 * Checks a field's caption, the swipe that dismisses the keyboard and the repeated request that
 * shows it, all without a window. Every instant is passed in as an offset from a fixed start, and
 * frames are callbacks kept in a vector, so no test waits or reads a clock. The swipe tests feed a
 * tracker its pointer events in time order and look at what each move returns.
 */
#include "quilm/field/text_field_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

TEST(TextFieldRulesTest, TheCaptionIsTheHintUnlessItIsBlank) {
  EXPECT_EQ(textFieldCaption(QStringLiteral("Name"), QStringLiteral("  Your name ")),
            QStringLiteral("Your name"));
  EXPECT_EQ(textFieldCaption(QStringLiteral("Name"), QStringLiteral("   ")),
            QStringLiteral("Name"));
  EXPECT_EQ(textFieldCaption(QStringLiteral("Name"), QString()), QStringLiteral("Name"));
}

TEST(KeyboardSwipeTrackerTest, OnlyAQuickStraightSwipeFromTheTopDismisses) {
  const Instant t0 = Instant::fromMicrosecondsSinceEpoch(10'000'000);
  struct Case {
    const char* name;
    KeyboardSwipeTracker::Down down;
    QPointF to;
    Duration after;
    bool expected;
  };
  // The defaults describe a touch that may dismiss, so each case alters one condition. The
  // parameters are ordered differently from the last three fields of Down, which are touch, top
  // and selection.
  const auto touch = [&](bool atTop = true, bool selection = false, bool isTouch = true) {
    return KeyboardSwipeTracker::Down{1, {100, 100}, t0, isTouch, atTop, selection};
  };
  const Case cases[] = {
      {"32 straight down", touch(), {100, 132}, 100ms, true},
      {"31 down", touch(), {100, 131}, 100ms, false},
      {"40 down, 50 sideways", touch(), {150, 140}, 100ms, false},
      {"too slow", touch(), {100, 150}, 301ms, false},
      {"scrolled away from the top", touch(false), {100, 150}, 100ms, false},
      {"text selected", touch(true, true), {100, 150}, 100ms, false},
      {"a mouse", touch(true, false, false), {100, 150}, 100ms, false},
  };
  for (const Case& c : cases) {
    KeyboardSwipeTracker tracker;
    tracker.pointerDown(c.down);
    EXPECT_EQ(tracker.pointerMove(1, c.to, t0 + c.after, false), c.expected) << c.name;
  }
}

TEST(KeyboardSwipeTrackerTest, ASwipeSoonAfterAReleaseOrWithAnotherPointerNeverDismisses) {
  const Instant t0 = Instant::fromMicrosecondsSinceEpoch(10'000'000);
  KeyboardSwipeTracker tracker;
  tracker.pointerDown({1, {0, 0}, t0, true, true, false});
  tracker.pointerUp(1, t0 + 50ms);
  // Only 399 ms after the release at 50 ms. The move of 60 in 51 ms is otherwise long and quick
  // enough.
  tracker.pointerDown({2, {0, 0}, t0 + 449ms, true, true, false});
  EXPECT_FALSE(tracker.pointerMove(2, {0, 60}, t0 + 500ms, false));
  tracker.pointerUp(2, t0 + 500ms);

  tracker.pointerDown({3, {0, 0}, t0 + 900ms, true, true, false});
  tracker.pointerDown({4, {0, 0}, t0 + 910ms, true, true, false});  // a second finger
  EXPECT_FALSE(tracker.pointerMove(4, {0, 60}, t0 + 950ms, false));
  tracker.pointerCancel(4);

  tracker.pointerDown({5, {0, 0}, t0 + 2s, true, true, false});
  EXPECT_FALSE(tracker.pointerMove(5, {0, 10}, t0 + 2s + 10ms, true));  // a selection began
  EXPECT_FALSE(tracker.isTracking());
}

TEST(KeyboardRequestSequenceTest, RepeatsOnThreeFramesWhileTheFocusStays) {
  std::vector<std::function<void()>> frames;
  bool focused = true;
  int requests = 0;
  KeyboardRequestSequence sequence({[&] { return focused; }, [&] { ++requests; },
                                    [&](std::function<void()> f) { frames.push_back(f); }});
  // A callback may queue the next frame while it runs, so the batch is moved out first and new
  // entries wait for the next call.
  const auto runFrame = [&] {
    auto pending = std::move(frames);
    frames.clear();
    for (auto& f : pending) f();
  };
  sequence.show();
  EXPECT_EQ(requests, 1);
  // One request at once and three on frames make 4; the last two rounds show that nothing more is
  // queued.
  for (int i = 0; i < 5; ++i) runFrame();
  EXPECT_EQ(requests, 4);
  EXPECT_TRUE(frames.empty());

  requests = 0;
  sequence.show();
  runFrame();
  focused = false;
  runFrame();
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace trevix
