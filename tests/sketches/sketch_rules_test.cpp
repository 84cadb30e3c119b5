// The sketches' pure rules: display names and revisions, hit testing, placement, the gallery's
// cards and the thread overlay's dismissal.

#include "sketches/catalog/sketch_identity.h"
#include "sketches/geometry/sketch_hit_test_utils.h"
#include "sketches/geometry/sketch_placement_utils.h"
#include "sketches/workspace/sketch_gallery_rules.h"
#include "sketches/workspace/sketch_thread_overlay_gesture.h"
#include "shell/texts/app_string_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;

// Checks the sketch rules that need no gateway or stored state, mostly with tables of cases run
// through one loop, each failure naming its case. The helpers build elements, turn results into
// ids for comparison, set a time zone for the length of a test, and play a pointer path into the
// overlay gesture. Geometry cases sit on and just beyond a limit, so a changed comparison or a
// changed default size shows up. The gesture is the one subject with state of its own, which is
// why cases use fresh objects.
RivuSketchElement element(std::string id, RivuSketchElementKind kind, double x, double y,
                          double width, double height) {
  return RivuSketchElement{
      .id = std::move(id), .kind = kind, .x = x, .y = y, .width = width, .height = height};
}

// Keeps the order of the pointers, since paint order and topmost-first order are what the tests
// compare.
std::vector<std::string> idsOf(const std::vector<const RivuSketchElement*>& elements) {
  std::vector<std::string> ids;
  for (const RivuSketchElement* e : elements) ids.push_back(e->id);
  return ids;
}

// Runs a test under a fixed time zone, two hours ahead of UTC.
class FixedTimeZone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer from
  // getenv. In a POSIX TZ value the number is what must be added to local time to get UTC, so -2
  // means two hours ahead. tzset makes the C library take up the change.
  FixedTimeZone() {
    if (const char* zone = std::getenv("TZ")) m_saved = zone;
    ::setenv("TZ", "XST-2", 1);
    ::tzset();
  }
  // TZ belongs to the whole process, so later tests would see a change left behind. A variable
  // that was not set is unset again, because an empty TZ is not the same as none.
  ~FixedTimeZone() {
    if (m_saved) {
      ::setenv("TZ", m_saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> m_saved;
};

TEST(SketchIdentityTest, DisplayNamesUnderAFixedTimeZone) {
  // Must stay in scope until the last displayName call, as its destructor puts the old zone back.
  const FixedTimeZone zone;
  struct Case {
    std::string name;
    std::string createdAt;
    std::string shown;
  };
  // Names are trimmed, and one of only white space counts as none. The creation time in local time
  // then takes its place: 07:07 UTC shows as 09:07, and 22:30 on 31 December moves into the next
  // year. Where the time cannot be read, a fixed text is shown.
  const std::vector<Case> cases = {
      {"  Checkout flow ", "2026-03-05T07:07:00Z", "Checkout flow"},
      {"", "2026-03-05T07:07:00Z", "5 Mar 2026, 09:07"},
      {"   ", "2026-12-31T22:30:00.000250Z", "1 Jan 2027, 00:30"},
      {"\t", "yesterday", "Untitled sketch"},
      {"", "", "Untitled sketch"},
  };
  for (const Case& c : cases) {
    RivuSketch sketch = RivuSketch::create(c.createdAt, "sketch-1", "p", c.name);
    EXPECT_EQ(SketchIdentity::displayName(sketch), c.shown) << "name '" << c.name << "'";
  }
}

// In the first pair the texts differ at the fourth fraction digit, where one has "1" and the other
// "Z". "1" sorts before "Z", so text order would put the later time first.
TEST(SketchIdentityTest, RevisionsCompareByTimeWhereTextOrderWouldMisplaceThem) {
  // Written with three and with six fraction digits, the later time sorts first as text.
  EXPECT_TRUE(SketchIdentity::revisionAfter("2026-01-01T00:00:00.000100Z",
                                            "2026-01-01T00:00:00.000Z"));
  // Both texts name the same instant, so "at least" holds through equality despite the different
  // number of digits.
  EXPECT_TRUE(SketchIdentity::revisionAtLeast("2026-01-01T00:00:00.000Z",
                                              "2026-01-01T00:00:00.000000Z"));
  EXPECT_FALSE(SketchIdentity::revisionAtLeast("2026-01-01T00:00:00.000Z",
                                               "2026-01-01T00:00:00.001Z"));
  // Text that is not a time is compared as text.
  EXPECT_TRUE(SketchIdentity::revisionAfter("b", "a"));
}

TEST(SketchHitTestTest, PaintOrderPutsSurfacesFirstAndCandidatesComeTopmostFirst) {
  const std::vector<RivuSketchElement> elements = {
      element("marker", RivuSketchElementKind::marker, 0, 0, 10, 10),
      element("surface", RivuSketchElementKind::surface, 0, 0, 400, 400),
      element("shape", RivuSketchElementKind::roundedRectangle, 50, 50, 200, 200),
      element("label", RivuSketchElementKind::text, 100, 100, 96, 56),
  };
  // Only the surface moves, to the front. The others keep their list order, so the marker stays
  // first among them.
  EXPECT_THAT(idsOf(SketchHitTestUtils::paintOrder(elements)),
              ElementsAre("surface", "marker", "shape", "label"));
  const auto tolerance = [](const RivuSketchElement&) { return 8.0; };
  // The label covers 100 to 196 across and 100 to 156 down, the shape 50 to 250 both ways, so the
  // point lies in both and in the surface. The marker near the origin is too far away.
  EXPECT_THAT(idsOf(SketchHitTestUtils::candidatesAt(elements, tolerance, {120, 120})),
              ElementsAre("label", "shape", "surface"));
  // Looks only beneath the given element, so the label above the shape plays no part.
  const RivuSketchElement* below =
      SketchHitTestUtils::backgroundSurfaceBelowAt(elements[2], elements, {120, 120});
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(below->id, "surface");
  EXPECT_EQ(SketchHitTestUtils::backgroundSurfaceBelowAt(elements[1], elements, {120, 120}),
            nullptr);
  // An element that is not in the list has no place in the paint order, so there is nothing below
  // it.
  EXPECT_EQ(SketchHitTestUtils::backgroundSurfaceBelowAt(
                element("gone", RivuSketchElementKind::text, 0, 0, 1, 1), elements, {1, 1}),
            nullptr);
}

TEST(SketchHitTestTest, AreasKeepTheirEdgesAndMarkersTheirTolerance) {
  struct Case {
    const char* what;
    RivuSketchElement element;
    SketchPointF point;
    double tolerance;
    bool hits;
  };
  // A marker's points are relative to its x and y: the point (0, 0) here lies at (100, 100) on the
  // canvas.
  RivuSketchElement dot = element("dot", RivuSketchElementKind::marker, 100, 100, 1, 1);
  dot.points = {{0, 0}};
  RivuSketchElement line = element("line", RivuSketchElementKind::marker, 0, 0, 100, 1);
  line.points = {{0, 0}, {100, 0}};
  // A marker is hit through its points and not its box, so without points even a tolerance of 1000
  // finds nothing.
  const RivuSketchElement empty = element("none", RivuSketchElementKind::marker, 0, 0, 100, 100);
  const RivuSketchElement box = element("box", RivuSketchElementKind::icon, 10, 10, 20, 20);
  const RivuSketchElement flat = element("flat", RivuSketchElementKind::ellipse, 0, 0, 0, 50);
  const RivuSketchElement round =
      element("round", RivuSketchElementKind::roundedRectangle, 0, 0, 100, 100);
  // Distances count up to and including the tolerance: 10 from the dot hits, 10.01 does not, and
  // 107 lies 7 past the line's end with 6 allowed. Boxes include their left and top edges but not
  // the right and bottom ones, so the box from 10 to 30 is missed at 30 and neighbours that touch
  // never share a point.
  const std::vector<Case> cases = {
      {"a dot at exactly its tolerance", dot, {110, 100}, 10, true},
      {"a dot beyond its tolerance", dot, {110.01, 100}, 10, false},
      {"a line near its middle", line, {50, 6}, 6, true},
      {"a line past its end", line, {107, 0}, 6, false},
      {"a marker without points", empty, {0, 0}, 1000, false},
      {"the left and top edges", box, {10, 10}, 0, true},
      {"the right edge", box, {30, 20}, 0, false},
      {"the bottom edge", box, {20, 30}, 0, false},
      {"an ellipse without width", flat, {0, 25}, 0, false},
      {"a rounded corner's cut", round, {1, 1}, 0, false},
      {"inside a rounded corner", round, {4, 4}, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SketchHitTestUtils::hitsElement(c.element, c.point, c.tolerance), c.hits) << c.what;
  }
}

TEST(SketchHitTestTest, OutlinedShapesHaveAnInnerPartAwayFromTheirOutline) {
  const RivuSketchElement small =
      element("small", RivuSketchElementKind::roundedRectangle, 0, 0, 20, 20);
  // An inset of 10 from each side of a 20 by 20 shape leaves no inner part, so even its centre
  // does not count.
  EXPECT_FALSE(SketchHitTestUtils::isTransparentOutlinedInterior(small, {10, 10}, 10));
  const RivuSketchElement wide =
      element("wide", RivuSketchElementKind::roundedRectangle, 0, 0, 100, 60);
  // The inner part is 4 in from each edge with a corner radius of 8.
  EXPECT_TRUE(SketchHitTestUtils::isTransparentOutlinedInterior(wide, {50, 30}, 4));
  // The inner part runs from 4 to 96 across and 4 to 56 down. Its edge belongs to it, so 4 is
  // inside and 3.9 is not.
  EXPECT_TRUE(SketchHitTestUtils::isTransparentOutlinedInterior(wide, {4, 30}, 4));
  EXPECT_FALSE(SketchHitTestUtils::isTransparentOutlinedInterior(wide, {3.9, 30}, 4));
  // The inner corner's centre is (12, 12) and its radius 8. The point (5, 5) is about 9.9 away and
  // falls in the cut, while (8, 8) is about 5.7 away and counts.
  EXPECT_FALSE(SketchHitTestUtils::isTransparentOutlinedInterior(wide, {5, 5}, 4));
  EXPECT_TRUE(SketchHitTestUtils::isTransparentOutlinedInterior(wide, {8, 8}, 4));
  const RivuSketchElement text = element("text", RivuSketchElementKind::text, 0, 0, 100, 60);
  EXPECT_FALSE(SketchHitTestUtils::isTransparentOutlinedInterior(text, {50, 30}, 4));
  // A text element above the shape does not hide the shape's inner part.
  const std::vector<RivuSketchElement> stacked = {wide, text};
  const auto tolerance = [](const RivuSketchElement&) { return 4.0; };
  const RivuSketchElement* inner =
      SketchHitTestUtils::topTransparentOutlinedShapeAt(stacked, tolerance, {50, 30});
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->id, "wide");
  // This lookup takes no tolerance and skips the text on top as well. At x = 150 the point is past
  // the shape's width of 100, so the result is null.
  EXPECT_EQ(SketchHitTestUtils::topOutlinedShapeAt(stacked, {50, 30})->id, "wide");
  EXPECT_EQ(SketchHitTestUtils::topOutlinedShapeAt(stacked, {150, 30}), nullptr);
}

TEST(SketchPlacementTest, DefaultRectanglesCentreOnThePointInsideTheCanvas) {
  struct Case {
    RivuSketchElementKind kind;
    SketchPointF point;
    SketchRect rect;
  };
  const SketchSizeF canvas{2200, 2200};
  // Rectangles are given as left, top, right and bottom. The text is 96 by 56, so centring on 1100
  // gives 1052 to 1148 and 1072 to 1128. The annotation, 190 by 76, would reach past the right and
  // top edges, so it is shifted inside at full size. A marker starts without size, and its point
  // is brought to the nearest place on the canvas.
  const std::vector<Case> cases = {
      {RivuSketchElementKind::annotation, {2190, 10}, {2010, 0, 2200, 76}},
      {RivuSketchElementKind::text, {1100, 1100}, {1052, 1072, 1148, 1128}},
      {RivuSketchElementKind::icon, {0, 2200}, {0, 2136, 64, 2200}},
      {RivuSketchElementKind::marker, {2300, -5}, {2200, 0, 2200, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SketchPlacementUtils::defaultElementRect(canvas, c.kind, c.point), c.rect)
        << enumName(c.kind);
  }
}

TEST(SketchPlacementTest, OnlyUntouchedLegacyTextsBecomeNarrower) {
  struct Case {
    std::string text;
    double height;
    double width;
  };
  // An element narrows from 180 to 96, the default text width in the test above, only if its
  // height is 56 and its text is "Text" or empty. A changed text or a height of 57 shows that
  // someone edited it, and its width is kept.
  const std::vector<Case> cases = {{"Text", 56, 96}, {"", 56, 96}, {"Title", 56, 180},
                                   {"Text", 57, 180}};
  for (const Case& c : cases) {
    RivuSketchElement legacy = element("t", RivuSketchElementKind::text, 0, 0, 180, c.height);
    legacy.text = c.text;
    EXPECT_EQ(SketchPlacementUtils::compactLegacyDefaultTextElement(legacy).width, c.width)
        << "'" << c.text << "' at height " << c.height;
  }
}

TEST(SketchGalleryRulesTest, CardsOfferWhatTheirSketchAllows) {
  using Action = SketchGalleryRules::Action;
  RivuSketch ready = RivuSketch::create("2026-01-01T00:00:00Z", "a", "p");
  RivuSketch creating = ready.copyWith({.creationState = std::string("creating")});
  RivuSketch paused = ready.copyWith({.creationState = std::string("paused")});
  struct Case {
    const char* what;
    RivuSketch sketch;
    bool archive;
    bool opens;
    std::vector<Action> actions;
  };
  // The actions are compared as a list, so their order matters too. A sketch being drawn offers
  // none, and a paused one cannot be opened but can still be archived or removed.
  const std::vector<Case> cases = {
      {"ready, active", ready, false, true, {Action::attach, Action::archive, Action::remove}},
      {"ready, archived", ready, true, true, {Action::restore, Action::remove}},
      {"being drawn", creating, false, false, {}},
      {"paused", paused, false, false, {Action::archive, Action::remove}},
  };
  for (const Case& c : cases) {
    const SketchGalleryRules::Card card = SketchGalleryRules::card(c.sketch, c.archive);
    EXPECT_EQ(card.opens, c.opens) << c.what;
    EXPECT_EQ(card.actions, c.actions) << c.what;
  }
  const AppStringResolver resolver;
  const auto drawing = SketchGalleryRules::reservation(std::string("creating"));
  EXPECT_TRUE(drawing.pulsing);
  EXPECT_FALSE(drawing.hint.has_value());
  EXPECT_EQ(SketchGalleryRules::reservation(std::string("paused")).label.resolve(resolver),
            "Sketch paused");
  // No state at all is treated as a drawing that did not finish, and this is the case that carries
  // a hint.
  EXPECT_EQ(SketchGalleryRules::reservation(std::nullopt).label.resolve(resolver),
            "Sketch could not finish");
  EXPECT_EQ(SketchGalleryRules::reservation(std::nullopt).hint->resolve(resolver),
            "Ask in Sketches chat to try again");
  // Only the first call dims the card. A true second argument or a false first one gives full
  // opacity at the same third argument.
  EXPECT_DOUBLE_EQ(SketchGalleryRules::reservationOpacity(true, false, 0), 0.4);
  EXPECT_DOUBLE_EQ(SketchGalleryRules::reservationOpacity(true, true, 0), 1.0);
  EXPECT_DOUBLE_EQ(SketchGalleryRules::reservationOpacity(false, false, 0), 1.0);
}

TEST(SketchGalleryRulesTest, EachViewShowsItsOwnSketchesNewestChangeFirst) {
  const RivuSketch older = RivuSketch::create("2026-01-01T00:00:00Z", "older", "p");
  const RivuSketch newer = RivuSketch::create("2026-01-02T00:00:00Z", "newer", "p");
  const RivuSketch archived = RivuSketch::create("2026-01-03T00:00:00Z", "archived", "p")
                                  .copyWith({.archivedAtIso8601 = std::string("2026-01-03T00:00:00Z")});
  // Neither sorted by time nor grouped by archive state, so the result shows both filtering and
  // sorting. The archived sketch has the newest change and would come first if it were not
  // filtered out.
  const std::vector<RivuSketch> all = {older, archived, newer};
  std::vector<std::string> active;
  for (const RivuSketch& s : SketchGalleryRules::shown(all, false)) active.push_back(s.id);
  EXPECT_THAT(active, ElementsAre("newer", "older"));
  // An ASSERT, because the next line reads element 0 and must not run on an empty result.
  ASSERT_EQ(SketchGalleryRules::shown(all, true).size(), 1u);
  EXPECT_EQ(SketchGalleryRules::shown(all, true)[0].id, "archived");
}

// A pointer's path over the overlay: positions 10 ms apart.
struct Pull {
  // Needs at least one point, since release reads both front() and back().
  std::vector<QPointF> path;
  bool inComposer = false;
};

// The first point is the press and the rest are moves. The pointer goes up at the time and place
// of the last move, so the release adds no distance and the speed comes from the moves alone.
SketchThreadOverlayGesture::Outcome release(SketchThreadOverlayGesture& gesture, const Pull& pull) {
  Instant time = Instant::fromMillisecondsSinceEpoch(1'000'000);
  gesture.pointerDown(1, time, pull.path.front());
  for (std::size_t i = 1; i < pull.path.size(); ++i) {
    time += std::chrono::milliseconds(10);
    gesture.pointerMove(1, time, pull.path[i]);
  }
  return gesture.pointerUp(1, time, pull.path.back(), pull.inComposer);
}

// Points from (0, 100) down by `distance` in steps over `steps` moves.
Pull straightDown(double distance, int steps) {
  Pull pull;
  // Gives steps + 1 points, the first at y = 100, so steps must be above zero. With release's 10
  // ms per move, 48 over 8 moves is 6 per move, or 600 per second.
  for (int i = 0; i <= steps; ++i) pull.path.emplace_back(0, 100 + distance * i / steps);
  return pull;
}

TEST(SketchThreadOverlayGestureTest, PullsDismissByDistanceOrVelocityAndOtherwiseSpringBack) {
  using Outcome = SketchThreadOverlayGesture::Outcome;
  // The results fit 18% of the screen height held between 80 and 160: 54 is raised to 80, 144
  // stays as it is, and 360 is cut to 160.
  EXPECT_DOUBLE_EQ(SketchThreadOverlayGesture::dismissDistance(300), 80);
  EXPECT_DOUBLE_EQ(SketchThreadOverlayGesture::dismissDistance(800), 144);
  EXPECT_DOUBLE_EQ(SketchThreadOverlayGesture::dismissDistance(2000), 160);

  Pull back = straightDown(300, 15);
  back.path.emplace_back(0, 388);  // 12 back up from the furthest pull
  Pull sideways;
  // Ends 200 across and 100 down, so sideways movement outweighs the pull.
  for (int i = 0; i <= 10; ++i) sideways.path.emplace_back(i * 20, 100 + i * 10);
  Pull tap{{{0, 100}, {3, 102}}};
  Pull composerTap{{{0, 100}, {3, 102}}, true};
  // Moves 2 per 10 ms and then rests at y = 148 for ten more moves. Those 100 ms without movement
  // leave no speed at release, so only the distance could dismiss.
  Pull holdStill = straightDown(48, 24);
  for (int i = 0; i < 10; ++i) holdStill.path.emplace_back(0, 148);
  struct Case {
    const char* what;
    Pull pull;
    std::optional<SketchThreadOverlayGesture::ScrollMetrics> scroll;
    Outcome outcome;
  };
  // The first 8 of a drag do not count as pull: 152 gives exactly the 144 needed at height 800,
  // and 48 gives 40. As 40 is too short, speed alone separates the next two cases. With a scrolled
  // thread, a pull of any length restores unless the thread is at its top, which for a reversed
  // one is its largest offset, here 400.
  const std::vector<Case> cases = {
      {"a pull of the dismiss distance", straightDown(152, 15), std::nullopt, Outcome::dismiss},
      {"a pull of 40 released slowly", holdStill, std::nullopt, Outcome::restore},
      {"a pull of 40 at 600 per second", straightDown(48, 8), std::nullopt, Outcome::dismiss},
      {"a pull that comes back 12", back, std::nullopt, Outcome::restore},
      {"a mostly horizontal drag", sideways, std::nullopt, Outcome::restore},
      {"a thread scrolled away from its top", straightDown(300, 15),
       SketchThreadOverlayGesture::ScrollMetrics{.offset = 40, .minExtent = 0, .maxExtent = 400},
       Outcome::restore},
      {"a chat thread at its newest end", straightDown(300, 15),
       SketchThreadOverlayGesture::ScrollMetrics{
           .offset = 400, .minExtent = 0, .maxExtent = 400, .reversed = true},
       Outcome::dismiss},
      {"a tap on the thread", tap, std::nullopt, Outcome::dismiss},
      {"a tap in the composer", composerTap, std::nullopt, Outcome::restore},
  };
  for (const Case& c : cases) {
    // A new object for each case, since a gesture that has dismissed once answers nothing more.
    SketchThreadOverlayGesture gesture;
    gesture.setScreenHeight(800);
    gesture.setScrollMetrics(c.scroll);
    EXPECT_EQ(release(gesture, c.pull), c.outcome) << c.what;
  }
}

TEST(SketchThreadOverlayGestureTest, ASecondFingerSpringsBackAndADismissalHappensOnce) {
  using Outcome = SketchThreadOverlayGesture::Outcome;
  SketchThreadOverlayGesture gesture;
  gesture.setScreenHeight(800);
  const Instant t0 = Instant::fromMillisecondsSinceEpoch(5'000);
  EXPECT_EQ(gesture.pointerDown(1, t0, {0, 100}), Outcome::stop);
  gesture.pointerMove(1, t0 + std::chrono::milliseconds(10), {0, 180});
  // The finger has moved 80 down, past half of the 144 needed at this height even after the first
  // 8 are taken off or nearly so.
  EXPECT_GT(gesture.value(), 0.4);
  // A second finger in the middle of a pull ends it: the overlay springs back and the first finger
  // is no longer followed.
  EXPECT_EQ(gesture.pointerDown(2, t0 + std::chrono::milliseconds(20), {50, 100}),
            Outcome::restore);
  EXPECT_FALSE(gesture.isTracking());

  SketchThreadOverlayGesture dismissing;
  dismissing.setScreenHeight(800);
  EXPECT_EQ(release(dismissing, straightDown(200, 10)), Outcome::dismiss);
  // After a dismissal both a new press and another full pull give none, so the caller cannot be
  // told to dismiss twice.
  EXPECT_EQ(dismissing.pointerDown(1, t0, {0, 0}), Outcome::none);
  EXPECT_EQ(release(dismissing, straightDown(200, 10)), Outcome::none);

  SketchThreadOverlayGesture fixed;
  // A pull of 400 is well past 160, the longest dismiss distance checked above, so only this
  // setting can make it spring back.
  fixed.setDismissible(false);
  EXPECT_EQ(release(fixed, straightDown(400, 10)), Outcome::restore);
}

}  // namespace
}  // namespace trevix::test
