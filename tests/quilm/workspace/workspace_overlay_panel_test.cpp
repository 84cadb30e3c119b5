/*
 * Checks the sliding overlay panel in two layers: first the pure rules for width, drag target,
 * slop and offset, then the model that applies them over time. The model moves on a frame pump
 * driven by a manual clock, so nothing changes between two `frames` calls except by a direct call
 * such as a drag update. Its callbacks write to a shared log, and the order of the entries is
 * checked as well as their number. Pointer events carry their own times, apart from that clock.
 */
#include "quilm/workspace/workspace_overlay_panel_model.h"

#include "quilm/frame/frame_pump.h"

#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
namespace o = workspace_overlay;

TEST(WorkspaceOverlayRulesTest, PanelWidthDragTargetAndScrimSlop) {
  // The width is what is available less 24, kept between 0 and 360: 300 gives 276, 384 just
  // reaches 360, and 10 would be negative and gives 0.
  EXPECT_EQ(o::panelWidth(300), 276);
  EXPECT_EQ(o::panelWidth(384), 360);
  EXPECT_EQ(o::panelWidth(1200), 360);
  EXPECT_EQ(o::panelWidth(10), 0);

  struct Target {
    double reveal;
    double velocity;
    double target;
  };
  // A speed of 700 or more decides by its sign, whatever the position: 0.1 at 700 opens. Below
  // that the position decides, and exactly half counts as open.
  const Target targets[] = {
      {0.5, 0, 1},   {0.49, 0, 0},  {1.0, -700, 0}, {1.0, -699, 1},
      {0.1, 700, 1}, {0.1, 699, 0}, {0.6, -699, 1},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(testing::Message() << t.reveal << " at " << t.velocity);
    EXPECT_EQ(o::dragTarget(t.reveal, t.velocity), t.target);
  }

  // A drag starts once the pointer has moved at least 8 sideways and strictly more sideways than
  // up or down, so {8, 8} is still refused.
  EXPECT_FALSE(o::scrimDragStarts({7, 0}));
  EXPECT_FALSE(o::scrimDragStarts({-8, 9}));
  EXPECT_FALSE(o::scrimDragStarts({8, 8}));
  EXPECT_TRUE(o::scrimDragStarts({8, 7}));
  EXPECT_TRUE(o::scrimDragStarts({-12, 3}));

  // A hidden panel is moved out by 372, its width of 360 and 12 more; the sign depends on the side
  // it belongs to.
  EXPECT_DOUBLE_EQ(o::drawerTranslation(WorkspacePane::left, 360, 0), -372);
  EXPECT_DOUBLE_EQ(o::drawerTranslation(WorkspacePane::right, 360, 0), 372);
  EXPECT_DOUBLE_EQ(o::drawerTranslation(WorkspacePane::left, 360, 1), 0);
  EXPECT_NEAR(o::peekOffset(1), 0.055, 1e-12);
  EXPECT_NEAR(o::peekOffset(0.5), 0.0275, 1e-12);
}

// Gives a test a laid-out model, the log it reports to and a way to let time pass. A model is made
// as a local of the test, so it is gone before the pump and the log its callbacks reach through
// `this`.
class WorkspaceOverlayPanelTest : public test::ManualClockTest {
 protected:
  std::unique_ptr<WorkspaceOverlayPanelModel> make(WorkspacePane pane) {
    auto model = std::make_unique<WorkspaceOverlayPanelModel>(
        pump, pane,
        WorkspaceOverlayPanelModel::Callbacks{
            .onActivate = [this] { log.push_back("activate"); },
            .onClosed = [this] { log.push_back("closed"); },
            .onChanged = {},
            .animationsDisabled = [this] { return reducedMotion; }});
    // With 1000 available the panel gets its full 360, the number the drag distances below are
    // divided by.
    model->layout(1000);
    return model;
  }
  void frames(Duration total) {
    // Steps by whole frames until the total is reached, so the time passed may be up to one frame
    // longer than asked for. The margins in the tests allow for that.
    for (Duration d{}; d < total; d += FramePump::kFrameInterval)
      advance(FramePump::kFrameInterval);
  }
  Instant at(int ms) const { return Instant::fromMicrosecondsSinceEpoch(ms * 1000); }

  FramePump pump{clock};
  std::vector<std::string> log;
  // Read through the callback instead of being copied into the model, so a test can switch it
  // while a panel exists.
  bool reducedMotion = false;
};

TEST_F(WorkspaceOverlayPanelTest, OpensAndClosesOnTheSpringAndReportsOnce) {
  auto panel = make(WorkspacePane::left);
  bool opened = false;
  panel->open([&] { opened = true; });
  // Activation is reported by `open` itself, before the first frame runs; the completion callback
  // waits for the spring to come to rest.
  EXPECT_EQ(log, (std::vector<std::string>{"activate"}));
  frames(50ms);
  EXPECT_GT(panel->reveal(), 0.0);
  EXPECT_LT(panel->reveal(), 1.0);
  EXPECT_FALSE(opened);
  frames(1s);
  EXPECT_TRUE(opened);
  EXPECT_EQ(panel->reveal(), 1.0);
  EXPECT_EQ(panel->translation(), 0);

  bool closed = false;
  panel->close([&] { closed = true; });
  EXPECT_TRUE(panel->closing());
  frames(1s);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(panel->closing());
  EXPECT_EQ(panel->reveal(), 0.0);
  EXPECT_EQ(log, (std::vector<std::string>{"activate", "closed"}));
}

TEST_F(WorkspaceOverlayPanelTest, ReducedMotionJumpsAndClosingAHiddenPanelStillReports) {
  reducedMotion = true;
  auto panel = make(WorkspacePane::right);
  panel->open();
  EXPECT_EQ(panel->reveal(), 1.0);
  panel->close();
  EXPECT_EQ(panel->reveal(), 0.0);
  // Animations are on again, yet the close below finishes without a single frame: the panel is
  // already hidden, so there is nothing to move. The second "closed" in the log comes from it.
  reducedMotion = false;
  bool done = false;
  panel->close([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(log, (std::vector<std::string>{"activate", "closed", "closed"}));
}

TEST_F(WorkspaceOverlayPanelTest, DragsFollowThePointerAndSettleByPositionOrFlick) {
  struct Case {
    WorkspacePane pane;
    double from;
    double dx;
    double velocity;
    double settles;
  };
  // Positive movement opens the left pane and closes the right one.
  const Case cases[] = {
      {WorkspacePane::left, 0, 180, 0, 1},    // half of 360 open
      {WorkspacePane::left, 0, 176.4, 0, 0},  // 0.49
      {WorkspacePane::left, 1, 0, -700, 0},   // a flick closes from fully open
      {WorkspacePane::left, 1, 0, -699, 1},   // one short: by position
      {WorkspacePane::right, 0, -180, 0, 1},   {WorkspacePane::right, 1, 0, 700, 0},
      {WorkspacePane::right, 0, -36, -800, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << " " << c.velocity);
    log.clear();
    auto panel = make(c.pane);
    // The cases from 1 need a panel that has come to rest open. The log is cleared afterwards so
    // that it holds just what the drag reports.
    if (c.from == 1) {
      panel->open();
      frames(1s);
      log.clear();
    }
    panel->beginRevealDrag();
    panel->updateRevealDrag(c.dx);
    // Only from the hidden state is the reveal simply the distance over 360: 36 gives 0.1, and
    // 176.4 gives 0.49.
    if (c.from == 0) {
      EXPECT_NEAR(panel->reveal(), std::abs(c.dx) / 360, 1e-9);
    }
    panel->endRevealDrag(c.velocity);
    // Read before a frame runs: the direction is settled at the moment of release, not when the
    // panel arrives.
    EXPECT_EQ(panel->closing(), c.settles == 0);
    frames(1s);
    EXPECT_EQ(panel->reveal(), c.settles);
    EXPECT_FALSE(panel->closing());
    // Starting a drag activates the panel even when it falls shut again, so a caller sees
    // "activate" before the matching "closed".
    const std::vector<std::string> expected = c.settles == 0
                                                  ? std::vector<std::string>{"activate", "closed"}
                                                  : std::vector<std::string>{"activate"};
    EXPECT_EQ(log, expected);
  }
}

TEST_F(WorkspaceOverlayPanelTest, ADragThatInterruptsACloseEndsActive) {
  auto panel = make(WorkspacePane::left);
  panel->open();
  frames(1s);
  panel->close();
  frames(32ms);
  panel->beginRevealDrag();
  // The interrupted close reports first; the drag's activation follows.
  EXPECT_EQ(log, (std::vector<std::string>{"activate", "closed", "activate"}));
  // The drag must have stopped the closing animation. If it still ran, the reveal would drift
  // during the 200 ms in which no pointer moves.
  const double held = panel->reveal();
  frames(200ms);
  EXPECT_EQ(panel->reveal(), held);
}

TEST_F(WorkspaceOverlayPanelTest, TheScrimFollowsOnePointerPastItsSlop) {
  auto panel = make(WorkspacePane::left);
  panel->open();
  frames(1s);
  log.clear();
  // 7 px, then more vertical than horizontal: nothing moves.
  panel->scrimPointerDown(1, {500, 300}, at(0));
  panel->scrimPointerMove(1, {493, 300}, at(10));
  panel->scrimPointerMove(1, {490, 320}, at(20));
  EXPECT_EQ(panel->reveal(), 1.0);
  panel->scrimPointerUp(1, {490, 320}, at(30));
  EXPECT_TRUE(log.empty());
  // A slow drag of 90 px to the left, with a second finger ignored.
  panel->scrimPointerDown(2, {500, 300}, at(1000));
  // The first pointer down owns the gesture. Had pointer 3 counted, its move of 300 would have
  // shifted the panel far more than the 90 checked below.
  panel->scrimPointerDown(3, {100, 100}, at(1001));
  panel->scrimPointerMove(3, {400, 100}, at(1002));
  // Ten pixels every 50 ms is 200 a second, well under a flick, so the position decides and the
  // panel at 0.75 goes back to open.
  for (int i = 1; i <= 9; ++i) panel->scrimPointerMove(2, {500.0 - 10 * i, 300}, at(1000 + 50 * i));
  // The whole 90 counts, including the first 8 needed to start the drag.
  EXPECT_NEAR(panel->reveal(), 1.0 - 90.0 / 360, 1e-9);
  panel->scrimPointerUp(2, {410, 300}, at(1500));
  frames(1s);
  EXPECT_EQ(panel->reveal(), 1.0);
  EXPECT_EQ(log, (std::vector<std::string>{"activate"}));
  // A fast one closes.
  log.clear();
  panel->scrimPointerDown(4, {500, 300}, at(3000));
  // Twelve pixels every 8 ms is 1500 a second. The 60 pixels in total leave the panel more than
  // 0.8 open, so it is the speed alone that closes it.
  for (int i = 1; i <= 5; ++i) panel->scrimPointerMove(4, {500.0 - 12 * i, 300}, at(3000 + 8 * i));
  panel->scrimPointerUp(4, {440, 300}, at(3048));
  frames(1s);
  EXPECT_EQ(panel->reveal(), 0.0);
  EXPECT_EQ(log, (std::vector<std::string>{"activate", "closed"}));
  EXPECT_FALSE(panel->scrimTracking());
}

TEST_F(WorkspaceOverlayPanelTest, HoverPeeksOnlyWhileHiddenAndReturns) {
  auto panel = make(WorkspacePane::left);
  panel->startHoverPeek();
  // The peek swings out for about 650 ms and back for as long, then starts again, which is why the
  // phase is rising once more 300 ms later.
  frames(650ms);
  EXPECT_NEAR(panel->peekPhase(), 1.0, 0.05);
  EXPECT_NEAR(panel->shownFraction(), 0.055, 0.002);
  // The translation follows from the fraction shown: at 0.055 the panel still stands about 351.5
  // of its 372 outside.
  EXPECT_NEAR(panel->translation(), -(372 * (1 - panel->shownFraction())), 1e-9);
  frames(650ms);
  EXPECT_LT(panel->peekPhase(), 0.1);
  frames(300ms);
  const double phase = panel->peekPhase();
  // The return can be observed only from a phase clearly above zero, so the test stops here if
  // there is none.
  ASSERT_GT(phase, 0.2);
  panel->stopHoverPeek();
  // Half of the 224 ms the return is given; the peek must run back gradually and not jump.
  frames(112ms);
  EXPECT_GT(panel->peekPhase(), 0.0);
  EXPECT_LT(panel->peekPhase(), phase);
  frames(112ms);
  EXPECT_EQ(panel->peekPhase(), 0.0);

  panel->open();
  frames(1s);
  panel->startHoverPeek();
  frames(300ms);
  EXPECT_EQ(panel->peekPhase(), 0.0);
}

TEST_F(WorkspaceOverlayPanelTest, ANonInteractivePanelIgnoresDragsScrimAndHover) {
  auto panel = make(WorkspacePane::left);
  panel->setInteractive(false);
  panel->beginRevealDrag();
  // In an interactive panel 300 of 360 at a speed of 1000 would open it, so the zero reveal below
  // can't come from too weak a drag.
  panel->updateRevealDrag(300);
  panel->endRevealDrag(1000);
  panel->scrimPointerDown(1, {10, 10}, at(0));
  panel->startHoverPeek();
  frames(300ms);
  EXPECT_EQ(panel->reveal(), 0.0);
  EXPECT_EQ(panel->peekPhase(), 0.0);
  EXPECT_FALSE(panel->scrimTracking());
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace trevix
