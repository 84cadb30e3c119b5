/*
 * Checks layout, reveal, loader and navigation rules directly in C++, with no QML scene. The pure
 * functions for clip spans, edge fades, dots, arcs and colours are compared with worked values.
 * The stateful classes are driven through their calls: navigation counts its listener's
 * notifications, while text reveal and loader motion run on a manual clock, so a given advance
 * leads to a known state.
 */
#include "quilm/frame/frame_pump.h"
#include "quilm/layout/edge_fade.h"
#include "quilm/layout/rounded_clip_spans.h"
#include "quilm/loader/orbital_loader_motion.h"
#include "quilm/loader/orbital_loader_palette.h"
#include "quilm/navigation/workspace_navigation_controller.h"
#include "quilm/reveal/text_reveal_state.h"
#include "quilm/reveal/thinking_indicator.h"

#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// How much of the device pixel around `point` the spans cover, in sixteenths.
int spanCoverageAt(const std::vector<RoundedClipSpan>& spans, QPointF point) {
  int covered = 0;
  for (const RoundedClipSpan& span : spans) {
    // QRectF::contains also accepts points on the border, so a point where two spans meet would
    // count twice. The test below therefore asks at pixel centres.
    if (span.rect.contains(point)) covered += span.coverage;
  }
  return covered;
}

TEST(RoundedClipSpans, CoverTheRoundedShapeOnceAndLeaveTheCornersOut) {
  const struct {
    QSizeF size;
    double radius, ratio;
  } cases[] = {{{200, 120}, 20, 1}, {{271.5, 90}, 20, 1}, {{100, 60}, 12, 2}, {{40, 30}, 50, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.width());
    const auto spans = roundedClipSpans(c.size, c.radius, c.ratio);
    const double w = c.size.width();
    const double h = c.size.height();
    // The radius is limited to half the shorter side: 40 by 30 with a radius of 50 gives 15.
    const double r = std::min({c.radius, w / 2, h / 2});
    // The covered area is the rounded rectangle's, within the sampling's error along the arcs.
    double area = 0;
    for (const RoundedClipSpan& span : spans) {
      // Coverage is in sixteenths, so a span with coverage 8 adds half its area.
      area += span.rect.width() * span.rect.height() * span.coverage / 16.0;
    }
    // Four corner squares of side r lose what a circle of radius r does not fill. For 200 by 120
    // with r = 20 that is about 343, leaving about 23657, give or take 80. A ratio of 2 halves the
    // tolerance, as the device pixels are finer.
    EXPECT_NEAR(area, w * h - (4 - std::numbers::pi) * r * r, 4 * r / c.ratio);
    // No pixel is drawn twice: the middle, the edges and the arcs' insides once, the corners not.
    // Pixel centres, counted from the near edges.
    const auto pixel = [&](double x, double y) {
      const auto centre = [&](double at, double extent) {
        // Counts whole device pixels from the nearer edge and adds half a pixel to reach the
        // centre. With an extent of 271.5 at ratio 1, the far edge gives 271.5 - 0.5 = 271, so a
        // fractional size still lands inside the last pixel's span.
        const double from = std::floor(std::min(at, extent - at) * c.ratio) + 0.5;
        return (at < extent / 2 ? from : extent * c.ratio - from) / c.ratio;
      };
      return QPointF(centre(x, w), centre(y, h));
    };
    // The arc crosses the corner's diagonal at r * (1 - sqrt(2) / 2) from both edges, 5.86 for r =
    // 20. Two units more put the point clearly inside.
    const double inset = r * (1 - std::numbers::sqrt2 / 2) + 2;
    for (const QPointF corner : {pixel(0, 0), pixel(w, 0), pixel(0, h), pixel(w, h)}) {
      EXPECT_EQ(spanCoverageAt(spans, corner), 0);
    }
    for (const QPointF inside :
         {pixel(w / 3, h / 3), pixel(w / 2, 0), pixel(0, h / 2), pixel(w, h / 2), pixel(w / 2, h),
          pixel(inset, inset), pixel(w - inset, h - inset)}) {
      // Exactly 16 is required: less would be a gap, more would be spans overlapping.
      EXPECT_EQ(spanCoverageAt(spans, inside), 16) << inside.x() << "," << inside.y();
    }
  }
}

TEST(RoundedClipSpans, SquareCornersAreOneSpanAndAnEmptySizeNone) {
  EXPECT_EQ(roundedClipSpans({80, 40}, 0, 1),
            (std::vector<RoundedClipSpan>{{QRectF(0, 0, 80, 40), 16}}));
  EXPECT_TRUE(roundedClipSpans({0, 40}, 10, 1).empty());
}

// Extents that together exceed 0.8 of the height are shrunk in proportion. 112 + 160 = 272 must
// fit into 160, so they become about 65.9 and 94.1, giving stops at 0.329 and 0.529. Smaller sums
// stay as they are: 0 and 30 of 100 give 0 and 0.7. With nothing to fade, or a height that is
// zero, infinite or not a number, there are no stops.
TEST(EdgeFade, StopsScaleTheExtentsIntoEightTenthsOfTheHeight) {
  const struct {
    double start, end, height;
    std::optional<EdgeFadeStops> expected;
  } cases[] = {
      {112, 160, 200, EdgeFadeStops{112 * (160.0 / 272) / 200, 1 - 160 * (160.0 / 272) / 200}},
      {40, 40, 100, EdgeFadeStops{0.4, 0.6}},
      {0, 0, 100, std::nullopt},
      {-3, 0, 100, std::nullopt},
      {10, 10, std::numeric_limits<double>::infinity(), std::nullopt},
      {10, 10, std::nan(""), std::nullopt},
      {10, 10, 0, std::nullopt},
      {80, 0, 100, EdgeFadeStops{0.5, 1.0}},  // 0.8 clamps to the middle
      {0, 30, 100, EdgeFadeStops{0.0, 0.7}},
  };
  for (const auto& c : cases) {
    const auto stops = edgeFadeStops(c.start, c.end, c.height);
    // Must be an assertion, since the lines below dereference both optionals.
    ASSERT_EQ(stops.has_value(), c.expected.has_value()) << c.start << "/" << c.end;
    if (!stops) continue;
    EXPECT_NEAR(stops->start, c.expected->start, 1e-12) << c.start << "/" << c.end;
    EXPECT_NEAR(stops->end, c.expected->end, 1e-12) << c.start << "/" << c.end;
  }
  // The same input is the table's first row, whose assertion has already shown that it has stops.
  const auto example = edgeFadeStops(112, 160, 200);
  EXPECT_NEAR(example->start, 0.329, 0.001);
  EXPECT_NEAR(example->end, 0.529, 0.001);
}

// Counts the listener's calls next to the page keys, so a test sees both what changed and whether
// the change was announced.
class NavigationTest : public ::testing::Test {
 protected:
  NavigationTest() {
    controller.addListener([this] { ++notified; });
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> result;
    for (const auto& page : controller.pages()) result.push_back(page.key);
    return result;
  }
  // The number stands in for a page's content; it shows whether a page with an unchanged key was
  // really replaced.
  static WorkspacePage page(const char* key, int builder = 0) { return {key, builder}; }

  WorkspaceNavigationController controller;
  int notified = 0;
};

// Replacing the top page still notifies, as its builder may differ: three pushes give three calls
// but two pages.
TEST_F(NavigationTest, PushReplacesATopPageWithTheSameKey) {
  controller.push(page("sketches"));
  controller.push(page("sketch-1", 1));
  controller.push(page("sketch-1", 2));
  EXPECT_EQ(keys(), (std::vector<std::string>{"sketches", "sketch-1"}));
  EXPECT_EQ(controller.pages().back().builder.toInt(), 2);
  EXPECT_EQ(notified, 3);
}

// With a, b and c on the stack, activating "a" removes b and c and swaps in the new "a". "d"
// matches nothing and goes on top. Each setActive notifies once, hence 3 + 2 = 5.
TEST_F(NavigationTest, SetActiveCutsAboveTheLowestMatchOrAppends) {
  controller.push(page("a"));
  controller.push(page("b"));
  controller.push(page("c"));
  controller.setActive(page("a", 7));
  EXPECT_EQ(keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(controller.pages().front().builder.toInt(), 7);
  controller.setActive(page("d"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(notified, 5);
}

TEST_F(NavigationTest, SetRootKeepsOnlyTheNewPage) {
  controller.push(page("a"));
  controller.push(page("b"));
  controller.setRoot(page("a", 3));
  EXPECT_EQ(keys(), std::vector<std::string>{"a"});
  // Setting a root with the key it already has still replaces the page and notifies.
  controller.setRoot(page("a", 4));
  EXPECT_EQ(controller.pages().front().builder.toInt(), 4);
  EXPECT_EQ(notified, 4);
}

// Clearing an empty stack, popping the last page and removing an unknown key change nothing and
// stay silent. pop() tells by its result whether a page went.
TEST_F(NavigationTest, PopNeverRemovesTheLastPageAndQuietOperationsDoNotNotify) {
  controller.clear();
  EXPECT_EQ(notified, 0);
  controller.push(page("a"));
  EXPECT_FALSE(controller.pop());
  EXPECT_EQ(notified, 1);
  controller.push(page("b"));
  EXPECT_TRUE(controller.pop());
  EXPECT_EQ(keys(), std::vector<std::string>{"a"});
  controller.removePage("zzz");
  EXPECT_EQ(notified, 3);
  // Unlike pop(), removing by key may take the last page and leave the stack empty.
  controller.removePage("a");
  EXPECT_TRUE(controller.isEmpty());
  EXPECT_EQ(notified, 4);
}

class TextRevealTest : public test::ManualClockTest {
 protected:
  // The callback counting reveals captures the fixture, so the state must not outlive it; the
  // tests hold it in a local variable.
  std::unique_ptr<TextRevealState> make() {
    return std::make_unique<TextRevealState>(
        clock, [] {}, [this] { ++reveals; });
  }
  int reveals = 0;
};

// The step is pending / 24 rounded up, at least 2 but no more than what is left: 49 gives 3, and 1
// gives 1.
TEST(TextRevealStep, AboutATwentyFourthOfWhatIsLeftAtLeastTwo) {
  const struct {
    int pending, step;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {48, 2}, {49, 3}, {2400, 100}, {2401, 101}};
  for (const auto& c : cases) EXPECT_EQ(textRevealStep(c.pending), c.step) << c.pending;
}

TEST_F(TextRevealTest, RevealsFromEmptyAtTheComputedSteps) {
  auto state = make();
  const QString text(48, QLatin1Char('x'));
  state->reconcile(text, true, false);
  EXPECT_EQ(state->shown(), QString());
  std::vector<int> lengths;
  // Ends because ticking() turns false once the whole text is shown; a timer that kept running
  // would hang the loop.
  while (state->ticking()) {
    advance(16ms);
    lengths.push_back(static_cast<int>(state->shown().size()));
  }
  ASSERT_GE(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], 2);
  EXPECT_EQ(lengths[1], 4);
  EXPECT_EQ(lengths.back(), 48);
  // One callback comes per tick, the last one included.
  EXPECT_EQ(reveals, static_cast<int>(lengths.size()));

  auto large = make();
  large->reconcile(QString(2400, QLatin1Char('y')), true, false);
  advance(16ms);
  EXPECT_EQ(large->shown().size(), 100);
}

TEST_F(TextRevealTest, StepsCountUserPerceivedCharacters) {
  auto state = make();
  // Two flags (each two code points, four code units) and two accented letters (e + U+0301).
  const QString text = QStringLiteral(u"🇫🇷🇩🇪e\u0301e\u0301");
  // Four characters are pending, so a step is 2 of them. Counting code units instead would cut the
  // first flag in half.
  state->reconcile(text, true, false);
  advance(16ms);
  EXPECT_EQ(state->shown(), QStringLiteral(u"🇫🇷🇩🇪"));
  advance(16ms);
  EXPECT_EQ(state->shown(), text);
}

TEST_F(TextRevealTest, AReplacedTextShowsWholeAndTheTimerStopsAtItsNextTick) {
  auto state = make();
  state->reconcile(QStringLiteral("hello there, streaming"), true, false);
  advance(16ms);
  state->reconcile(QStringLiteral("something else"), true, false);
  // The new text does not continue the old one, so there is no tail to reveal and it appears at
  // once.
  EXPECT_EQ(state->shown(), QStringLiteral("something else"));
  EXPECT_TRUE(state->ticking());
  const int before = reveals;
  advance(16ms);
  // The timer already running still fires and calls back once before it finds nothing left to do.
  EXPECT_EQ(reveals, before + 1);
  EXPECT_FALSE(state->ticking());
}

TEST_F(TextRevealTest, WithoutRevealOrWhenSuppressedTheWholeTextShows) {
  auto state = make();
  state->reconcile(QStringLiteral("first"), false, false);
  EXPECT_EQ(state->shown(), QStringLiteral("first"));
  // Appended text after reveal was once true is revealed, even when reveal goes false again.
  state->reconcile(QStringLiteral("first"), true, false);
  state->reconcile(QStringLiteral("first and more"), false, false);
  EXPECT_TRUE(state->revealing());
  EXPECT_TRUE(state->ticking());
  // Suppression, the third argument, shows the rest and stops the timer at once, without waiting
  // for a tick as a replaced text does.
  state->reconcile(QStringLiteral("first and more text"), false, true);
  EXPECT_EQ(state->shown(), QStringLiteral("first and more text"));
  EXPECT_FALSE(state->ticking());
}

// Opacity swings by 0.3 around 0.7 and lift by 0.75 around 0.75, both on one sine. Dot 0 peaks at
// t = 0.25, dot 1 at 0.53 and dot 2 at 0.81, so each dot lags 0.28 behind the one before.
TEST(ThinkingIndicator, DotsFollowTheSineWaveWithTheirLag) {
  const struct {
    double t;
    int index;
    double opacity, lift;
  } cases[] = {
      {0.0, 0, 0.7, 0.75}, {0.25, 0, 1.0, 1.5}, {0.75, 0, 0.4, 0.0},
      {0.53, 1, 1.0, 1.5}, {0.81, 2, 1.0, 1.5},
  };
  for (const auto& c : cases) {
    const ThinkingDot dot = thinkingDot(c.t, c.index);
    EXPECT_NEAR(dot.opacity, c.opacity, 1e-9) << c.t << "/" << c.index;
    EXPECT_NEAR(dot.lift, c.lift, 1e-9) << c.t << "/" << c.index;
  }
}

// The order of the mix matters: core and middle go from the base towards the text colour, track
// and glow from the background towards the base. The weights differ by theme, 0.14 for the dark
// track against 0.18 for the light one. A colour passed in takes the accent's place as the base.
TEST(OrbitalLoaderPalette, ColoursMixTheBaseWithThePalette) {
  const OrbitalLoaderColors dark = orbitalLoaderColors(*AppThemeData::dark());
  EXPECT_EQ(dark.glow.rgba(), qRgba(63, 63, 12, 255));
  EXPECT_EQ(dark.base, AppThemeData::dark()->accent);
  EXPECT_EQ(dark.core, lerpColor(dark.base, AppThemeData::dark()->text, 0.55));
  EXPECT_EQ(dark.track, lerpColor(AppThemeData::dark()->background, dark.base, 0.14));
  const OrbitalLoaderColors light = orbitalLoaderColors(*AppThemeData::light(), QColor(Qt::blue));
  EXPECT_EQ(light.base, QColor(Qt::blue));
  EXPECT_EQ(light.track, lerpColor(AppThemeData::light()->background, QColor(Qt::blue), 0.18));
  EXPECT_EQ(light.glow, lerpColor(AppThemeData::light()->background, QColor(Qt::blue), 0.24));
  EXPECT_EQ(light.middle, lerpColor(QColor(Qt::blue), AppThemeData::light()->text, 0.16));
}

class OrbitalLoaderMotionTest : public test::ManualClockTest {
 protected:
  // Members are built in declaration order; the pump must come first because the motion is
  // constructed with it.
  FramePump pump{clock};
  OrbitalLoaderMotion motion{pump, [] {}};
};

TEST_F(OrbitalLoaderMotionTest, StoppedFromTheStartFadesTheArcsWithoutOrbiting) {
  motion.synchronize(OrbitalLoaderMode::stopped, false);
  // Presence starts full even when the first mode is stopped, so the arcs fade out instead of
  // being absent from the first frame.
  EXPECT_EQ(motion.presence(), 1.0);
  EXPECT_FALSE(motion.orbiting());
  advance(448ms);
  EXPECT_NEAR(motion.presence(), 0.5, 0.02);
  advance(464ms);
  EXPECT_EQ(motion.presence(), 0.0);
  EXPECT_EQ(motion.progress(), 0.0);
}

TEST_F(OrbitalLoaderMotionTest, CompleteClosesTheRingsThenStopsAndWorkingResumes) {
  motion.synchronize(OrbitalLoaderMode::working, false);
  advance(1400ms);
  // At this pace a whole cycle takes about 28 s.
  EXPECT_NEAR(motion.progress(), 0.05, 0.001);
  motion.synchronize(OrbitalLoaderMode::complete, false);
  advance(896ms);
  // The orbit runs on while the rings close and stops once they are closed, 912 ms after the mode
  // changed.
  EXPECT_TRUE(motion.orbiting());
  advance(16ms);
  EXPECT_EQ(motion.completion(), 1.0);
  EXPECT_FALSE(motion.orbiting());
  // The orbit's position is kept, so working later goes on from there rather than jumping back to
  // zero.
  const double stoppedAt = motion.progress();
  advance(1000ms);
  EXPECT_EQ(motion.progress(), stoppedAt);
  motion.synchronize(OrbitalLoaderMode::working, false);
  EXPECT_TRUE(motion.orbiting());
  advance(912ms);
  EXPECT_EQ(motion.completion(), 0.0);
  EXPECT_GT(motion.progress(), stoppedAt);
}

TEST_F(OrbitalLoaderMotionTest, WithoutAnimationsEachModeJumpsToItsLook) {
  motion.synchronize(OrbitalLoaderMode::complete, true);
  EXPECT_EQ(motion.completion(), 1.0);
  EXPECT_FALSE(motion.orbiting());
  motion.synchronize(OrbitalLoaderMode::stopped, true);
  EXPECT_EQ(motion.presence(), 0.0);
  EXPECT_EQ(motion.completion(), 0.0);
  // With animations off, no timer may stay behind to wake the loader.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

// Angles are in radians. The outer arc grows from 1.3 pi and the inner from 0.65 pi to full
// circles as completion goes from 0 to 1.
TEST(OrbitalLoaderArcs, SweepsGrowToFullCirclesWithCompletion) {
  constexpr double pi = std::numbers::pi;
  const OrbitalLoaderArcs working = orbitalLoaderArcs(0.1, 0.0);
  EXPECT_NEAR(working.outerStart, 2 * pi, 1e-12);
  EXPECT_NEAR(working.innerStart, 2.2 * pi, 1e-12);
  EXPECT_NEAR(working.outerSweep, 1.3 * pi, 1e-12);
  EXPECT_NEAR(working.innerSweep, 0.65 * pi, 1e-12);
  const OrbitalLoaderArcs complete = orbitalLoaderArcs(0.0, 1.0);
  EXPECT_NEAR(complete.outerSweep, 2 * pi, 1e-12);
  EXPECT_NEAR(complete.innerSweep, 2 * pi, 1e-12);
}

}  // namespace
}  // namespace trevix
