/*
 * Drives the sheet's drag controller with synthetic pointer events on a manual clock, and its
 * scroll coordinator with fake scroll positions. The coordinator decides from the positions
 * registered at pointer down whether a drag belongs to the content or the sheet; the controller
 * then turns moves into a displacement and ends in a spring back or a dismissal. DragFixture plays
 * both host and route, so the tests see focus changes, pop requests and the visibility factor
 * directly. Springs move on only when a test advances the clock.
 */
#include "quilm/frame/frame_pump.h"
#include "quilm/sheet/modal_sheet_drag_controller.h"
#include "quilm/sheet/modal_sheet_scroll_coordinator.h"

#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// A scroll position that records its holds and releases.
class FakePosition : public ModalSheetScrollPosition {
 public:
  // The log is borrowed and shared between positions, which is how a test sees the order of calls
  // across them; it must outlive them all.
  FakePosition(double pixels, double max, std::vector<std::string>* log, std::string name)
      : m_pixels(pixels), m_max(max), m_log(log), m_name(std::move(name)) {}

  bool isMeasured() const override { return measured; }
  double pixels() const override { return m_pixels; }
  double minScrollExtent() const override { return 0; }
  double maxScrollExtent() const override { return m_max; }
  // The callback is kept rather than called, so that a test can act as the toolkit and cancel the
  // hold later. A release is logged only through release(), so a hold that is merely destroyed
  // leaves no trace.
  std::unique_ptr<ScrollHold> hold(std::function<void()> onCancelled) override {
    m_log->push_back("hold " + m_name);
    cancel = std::move(onCancelled);
    struct Hold : ScrollHold {
      FakePosition* owner;
      explicit Hold(FakePosition* o) : owner(o) {}
      void release() override { owner->m_log->push_back("release " + owner->m_name); }
    };
    return std::make_unique<Hold>(this);
  }

  bool measured = true;
  std::function<void()> cancel;

 private:
  double m_pixels;
  double m_max;
  std::vector<std::string>* m_log;
  std::string m_name;
};

TEST(ModalSheetScrollCoordinatorTest, DecidesOncePerPointerFromTheEdgesAtPointerDown) {
  std::vector<std::string> log;
  struct Case {
    double innerPixels;
    double outerPixels;
    bool downward;
    bool scrollDragStarted;
    bool expected;
  };
  // Offsets run from 0 to 100 in both positions. A downward drag is taken when both are at 0 and
  // an upward one when both are at 100; a single position away from that edge, such as the outer
  // one at 40, is enough to refuse.
  const Case cases[] = {
      {0, 0, true, true, true},       // both at the top
      {0, 0, true, false, false},     // the content has not started its own drag
      {0, 50, true, true, false},     // the outer one is mid-way
      {100, 100, false, true, true},  // both at the bottom: an upward pull is taken
      {100, 40, false, true, false},
  };
  for (const Case& c : cases) {
    ModalSheetScrollCoordinator coordinator;
    auto inner = std::make_shared<FakePosition>(c.innerPixels, 100, &log, "inner");
    auto outer = std::make_shared<FakePosition>(c.outerPixels, 100, &log, "outer");
    coordinator.begin(1, inner);
    coordinator.begin(1, outer);
    coordinator.begin(1, inner);  // listed once
    coordinator.begin(2, outer);  // another pointer is not tracked
    // Four calls leave two entries, since the repeated position and the second pointer add
    // nothing.
    EXPECT_EQ(coordinator.activePositionCount(), 2u);
    if (c.scrollDragStarted) coordinator.beginScrollDrag();
    // This first query settles the answer for pointer 1. In the first row the upward query below
    // stays true although neither position is at the bottom.
    EXPECT_EQ(coordinator.canStartModalDrag(c.downward, 1), c.expected);
    EXPECT_FALSE(coordinator.canStartModalDrag(c.downward, 2));
    // The first answer holds whatever direction later moves take.
    EXPECT_EQ(coordinator.canStartModalDrag(!c.downward, 1), c.expected);
  }
}

TEST(ModalSheetScrollCoordinatorTest, HoldsMeasuredPositionsOnceAndReleasesThemInOrderAtTheEnd) {
  std::vector<std::string> log;
  ModalSheetScrollCoordinator coordinator;
  auto a = std::make_shared<FakePosition>(0, 100, &log, "a");
  auto b = std::make_shared<FakePosition>(0, 100, &log, "b");
  auto unmeasured = std::make_shared<FakePosition>(0, 100, &log, "u");
  unmeasured->measured = false;
  coordinator.begin(7, a);
  coordinator.begin(7, unmeasured);
  coordinator.begin(7, b);
  coordinator.claimModalDrag();
  // A repeated claim must not hold again, or the log would list each position twice.
  coordinator.claimModalDrag();
  // The unmeasured position is skipped, so three registered positions give two holds.
  EXPECT_EQ(coordinator.holdCount(), 2u);
  a->cancel();  // the toolkit drops a's hold on its own
  EXPECT_EQ(coordinator.holdCount(), 1u);
  coordinator.end(8);  // not the tracked pointer
  EXPECT_TRUE(coordinator.tracks(7));
  coordinator.end(7);
  // The cancelled hold is already gone, so there is no release of a; b is released when the
  // tracked pointer ends.
  EXPECT_EQ(log, (std::vector<std::string>{"hold a", "hold b", "release b"}));
  EXPECT_FALSE(coordinator.tracks(7));
  EXPECT_EQ(coordinator.activePositionCount(), 0u);
}

// The sheet's surroundings: a route that records the calls, a screen of 800.
class DragFixture : public test::ManualClockTest,
                    public ModalSheetDragHost,
                    public ModalSheetDragRoute {
 protected:
  // Distances in the tests follow from this height: a quarter of it, 200, is far enough to
  // dismiss, and a dismissed sheet comes to rest at 800.
  double screenHeight() const override { return 800; }
  double keyboardInset() const override { return keyboard; }
  bool hasPrimaryFocus() const override { return focused; }
  void removePrimaryFocus() override { focused = false; }
  std::optional<double> roomAbove() const override { return 500.0; }
  // The fixture is its own route. The accessor is const but has to hand out a route that can be
  // changed, hence the cast.
  ModalSheetDragRoute* route() const override { return const_cast<DragFixture*>(this); }
  bool animationsDisabled() const override { return false; }
  void displacementChanged() override {}

  bool isBarrierDismissible() const override { return true; }
  void beginDragDismissal() override { dragDismissing = true; }
  void cancelDragDismissal(double displacement, double screen) override {
    dragDismissing = false;
    updateDragDisplacement(displacement, screen);
  }
  void updateDragDisplacement(double displacement, double screen) override {
    // Pulling up or an unknown screen height leaves the sheet fully visible; 30 down on 800 gives
    // 0.9625.
    factor =
        displacement <= 0 || screen <= 0 ? 1.0 : std::clamp(1 - displacement / screen, 0.0, 1.0);
  }
  // Refused requests are counted too, so a test can tell one refusal from repeated attempts.
  bool maybePop() override {
    ++popRequests;
    if (refusePop) return false;
    popped = true;
    return true;
  }

  // A gesture of one pointer; each move is 10 ms after the previous event.
  void down(double x, double y, double localY = 100) {
    drag.handlePointerDown({1, {x, y}, localY, clock.now()});
  }
  void move(double x, double y) {
    // Time advances before the event is stamped, so successive samples are 10 ms apart and the
    // release velocity is well defined.
    advance(10ms);
    drag.handlePointerMove({1, {x, y}, 0, clock.now()});
  }
  void up(double x, double y) {
    advance(10ms);
    drag.handlePointerEnd({1, {x, y}, 0, clock.now()});
  }
  // Moves in even steps of `step` from y0 to y1 at 10 ms each.
  void glide(double x, double y0, double y1, double step) {
    // Positions are computed from y0 rather than added up, so the last move lands exactly on y1.
    // From 300 to 340 in steps of 8 makes five moves.
    const int n = static_cast<int>(std::round(std::abs(y1 - y0) / step));
    for (int i = 1; i <= n; ++i) move(x, y0 + (y1 - y0) * i / n);
  }

  double keyboard = 0;
  bool focused = false;
  bool dragDismissing = false;
  bool refusePop = false;
  bool popped = false;
  int popRequests = 0;
  double factor = 1.0;
  // The controller is built from the pump and must be declared after it, as members are
  // constructed in declaration order and destroyed in reverse.
  FramePump pump{clock};
  ModalSheetDragController drag{pump, *this};
};

TEST_F(DragFixture, ATapAndMovesWithinTheSlopNeverMoveTheSheet) {
  down(100, 300);
  up(100, 300);
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);
  EXPECT_FALSE(pump.isRunning());

  down(100, 300);
  // All three moves lie 17 from the start along one axis, still inside the slop that a move of 20
  // leaves in the tests below.
  move(117, 300);
  move(100, 317);
  move(100, 283);
  EXPECT_FALSE(drag.isDragActive());
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);
  up(100, 300);
}

TEST_F(DragFixture, ADiagonalMovingMoreSidewaysLocksThePointerHorizontallyForGood) {
  down(100, 300);
  // 20 sideways against 10 down locks the pointer, so the 100 down that follows counts for
  // nothing. Lifting the pointer clears the lock.
  move(120, 310);
  EXPECT_TRUE(drag.isHorizontallyLocked());
  move(120, 400);
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);
  up(120, 400);
  EXPECT_FALSE(drag.isHorizontallyLocked());
}

TEST_F(DragFixture, ASlowShortReleaseSpringsBackAndAFastOneDismisses) {
  // The move that leaves the slop starts the drag with its own delta only; then 10 more down,
  // slowly (100 px/s).
  down(100, 300);
  move(100, 320);
  EXPECT_DOUBLE_EQ(drag.displacement(), 20);
  glide(100, 320, 330, 1);
  EXPECT_DOUBLE_EQ(drag.displacement(), 30);
  EXPECT_NEAR(factor, 1 - 30.0 / 800, 1e-9);
  up(100, 330);
  EXPECT_FALSE(drag.isDismissing());
  // Two seconds is ample for the spring to settle, and it must end at exactly 0, not merely near
  // it.
  advance(2s);
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);
  EXPECT_DOUBLE_EQ(factor, 1.0);
  EXPECT_EQ(popRequests, 0);

  // A steady 800 px/s: the drag starts at 324 and is released 24 down.
  down(100, 300);
  glide(100, 300, 340, 8);
  // 308 and 316 stay within the slop; 324, 332 and 340 add 8 each. That is far below 200, so only
  // the speed can dismiss the sheet.
  EXPECT_DOUBLE_EQ(drag.displacement(), 24);
  up(100, 348);
  EXPECT_TRUE(drag.isDismissing());
  EXPECT_TRUE(dragDismissing);
  advance(2s);
  EXPECT_TRUE(popped);
  EXPECT_DOUBLE_EQ(drag.displacement(), 800);
}

TEST_F(DragFixture, AFarReleaseDismissesWithoutVelocityAndARefusedPopSpringsBack) {
  refusePop = true;
  focused = true;
  down(100, 300);
  glide(100, 300, 530, 5);  // 315 to 530 counts: 215 is over a quarter of 800
  EXPECT_DOUBLE_EQ(drag.displacement(), 215);
  advance(200ms);  // held still: no velocity left
  up(100, 530);
  EXPECT_TRUE(drag.isDismissing());
  // Starting a dismissal takes the focus away, before the spring has moved.
  EXPECT_FALSE(focused);
  // Pointers are ignored while dismissing.
  drag.handlePointerDown({2, {0, 0}, 0, clock.now()});
  EXPECT_FALSE(drag.isTracking());
  // The spring first runs to the bottom, where the pop is requested once and refused; the next two
  // seconds bring the sheet back.
  advance(2s);
  EXPECT_EQ(popRequests, 1);
  EXPECT_FALSE(drag.isDismissing());
  EXPECT_FALSE(dragDismissing);
  advance(2s);
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);
  // It accepts drags again.
  down(100, 300);
  move(100, 340);
  EXPECT_DOUBLE_EQ(drag.displacement(), 40);
}

TEST_F(DragFixture, AnUpwardPullRubberBandsAndSnapsBackWhenTheScreenChanges) {
  // Reports a first size, so that the later call counts as a change from it.
  drag.handleMetricsChanged({400, 800}, {});
  down(100, 300, 10);
  glide(100, 300, -700, 50);
  // The first step of 50 already leaves the slop, so the whole 1000 counts. The band turns it into
  // about -71.998, just short of its limit of 72.
  EXPECT_NEAR(drag.displacement(), -72.0 * (1 - std::exp(-1000.0 / 96)), 1e-9);
  EXPECT_GT(drag.displacement(), -72.0);
  EXPECT_DOUBLE_EQ(factor, 1.0);
  // The clock does not advance here: the sheet drops to rest at once and the gesture ends, rather
  // than springing back.
  drag.handleMetricsChanged({800, 400}, {});
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);
  EXPECT_FALSE(drag.isTracking());
}

TEST_F(DragFixture, ASecondPointerIsIgnoredWhileOneIsTracked) {
  down(100, 300);
  // Neither a stray move nor a new press of pointer 2 may replace pointer 1, whose next move is
  // still measured from 300.
  drag.handlePointerMove({2, {100, 500}, 0, clock.now()});
  drag.handlePointerDown({2, {100, 500}, 0, clock.now()});
  EXPECT_TRUE(drag.tracks(1));
  move(100, 340);
  EXPECT_DOUBLE_EQ(drag.displacement(), 40);
}

class DragOverScrollTest : public DragFixture {
 protected:
  // A pointer down on scroll content: the content registers first, the effect last.
  void downOnContent(const std::shared_ptr<FakePosition>& position, double y) {
    // The position has to be registered before the press reaches the controller, because the
    // decision rests on the edges at pointer down. The content's own drag starts afterwards, and
    // without it the sheet would not take over.
    drag.scrollCoordinator().begin(1, position);
    down(100, y);
    drag.scrollCoordinator().beginScrollDrag();
  }
  std::vector<std::string> log;
};

TEST_F(DragOverScrollTest, AtTheTopTheSheetTakesOverAfter32AndOnlyDownward) {
  auto list = std::make_shared<FakePosition>(0, 500, &log, "list");
  downOnContent(list, 300);
  // 20 would start a drag without scroll content, but over content the distance needed is 32, so
  // 31 is still refused.
  move(100, 320);
  move(100, 331);
  EXPECT_FALSE(drag.isDragActive());
  move(100, 332);
  EXPECT_TRUE(drag.isDragActive());
  EXPECT_EQ(log, (std::vector<std::string>{"hold list"}));
  EXPECT_DOUBLE_EQ(drag.displacement(), 1);  // only the move that took over counts
  // Twelve moves of 11 go 132 up from a displacement of 1. A drag that began downward stops at 0
  // instead of rubber-banding.
  glide(100, 332, 200, 11);
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);  // never above rest in this gesture
  up(100, 200);
  EXPECT_EQ(log, (std::vector<std::string>{"hold list", "release list"}));
}

TEST_F(DragOverScrollTest, InTheMiddleTheListScrollsAndTheSheetNeverMoves) {
  // At 120 of 500 the list is at neither end, so even a pull of 300 is left to it and no hold is
  // placed.
  auto list = std::make_shared<FakePosition>(120, 500, &log, "list");
  downOnContent(list, 300);
  glide(100, 300, 600, 10);
  EXPECT_FALSE(drag.isDragActive());
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);
  EXPECT_TRUE(log.empty());
  up(100, 600);
}

TEST_F(DragOverScrollTest, WithTheKeyboardUpAPullOverContentClosesItInsteadOfMovingTheSheet) {
  keyboard = 300;
  focused = true;
  auto list = std::make_shared<FakePosition>(0, 500, &log, "list");
  downOnContent(list, 300);
  // The last of these moves passes 32, which drops the focus and blocks this gesture: the 160 that
  // follow do not move the sheet.
  glide(100, 300, 340, 10);
  EXPECT_FALSE(focused);
  EXPECT_TRUE(drag.isKeyboardBlocked());
  glide(100, 340, 500, 10);
  EXPECT_DOUBLE_EQ(drag.displacement(), 0);
  up(100, 500);

  // From the handle the same pull moves the sheet and closes the keyboard once past 32.
  focused = true;
  // A new press clears the block. Here 20 moves the sheet while the focus stays, and 40 passes the
  // point where it is dropped.
  down(100, 300, 10);
  move(100, 320);
  EXPECT_DOUBLE_EQ(drag.displacement(), 20);
  EXPECT_TRUE(focused);
  move(100, 340);
  EXPECT_FALSE(focused);
  EXPECT_DOUBLE_EQ(drag.displacement(), 40);
}

}  // namespace
}  // namespace trevix
