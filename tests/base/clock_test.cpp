/*
 * Checks timers and sleeps on a clock whose time moves when the test says so, and on one that
 * follows real time. Moving the manual clock forward fires the due timers from inside that call,
 * with now() set to each timer's due time while its callback runs. A timer lives as long as its
 * handle, so tests hold on to the handles and read the order of firing from a list of labels. The
 * real clock needs the event loop to turn, and its tests check lower bounds on the delay because a
 * loop may run late.
 */
#include "base/clock.h"

#include "base/error.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::ManualClockTest;

// Fixture whose callbacks log a label with the virtual time, so that one comparison of fired
// checks both order and timing.
class ManualClockTimers : public ManualClockTest {
 protected:
  // Records "<label>@<ms since start>" when fired.
  std::function<void()> record(std::string label) {
    // The difference counts microseconds, so 10000 is logged as 10. The label is copied because
    // the callback runs after record() has returned.
    return [this, label] {
      fired.push_back(label + "@" + std::to_string((clock.now() - start).count() / 1000));
    };
  }

  // Base classes are built before members, so the inherited clock is ready to be read here.
  const Instant start = clock.now();
  std::vector<std::string> fired;
  // Dropping a handle cancels its timer, so a result of singleShot that was not kept would never
  // fire.
  std::vector<std::unique_ptr<Timer>> timers;
};

TEST_F(ManualClockTimers, FiresDueTimersInOrderOfDueTimeThenCreation) {
  timers.push_back(clock.singleShot(30ms, record("c")));
  timers.push_back(clock.singleShot(10ms, record("a1")));
  timers.push_back(clock.singleShot(10ms, record("a2")));
  // A negative delay counts as zero: the timer fires at the start time and not before it.
  timers.push_back(clock.singleShot(-5ms, record("zero")));
  timers.push_back(clock.singleShot(20ms, record("b")));
  EXPECT_TRUE(fired.empty()) << "never fired from inside singleShot()";
  EXPECT_EQ(clock.pendingTimerCount(), 5u);

  // The timers due at 0, 10 and 10 ms fire, each seeing its own due time, and the clock then ends
  // at 15 ms.
  advance(15ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"zero@0", "a1@10", "a2@10"}));
  EXPECT_EQ(clock.now(), start + 15ms);
  EXPECT_FALSE(timers[1]->isActive());
  EXPECT_TRUE(timers[0]->isActive());

  // This lands exactly on 30 ms, which shows that a timer due at the end of an advance still fires
  // within it.
  advance(15ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"zero@0", "a1@10", "a2@10", "b@20", "c@30"}));
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(ManualClockTimers, FiresTimersCreatedByCallbacksWithinTheSameAdvance) {
  timers.push_back(clock.singleShot(10ms, [this] {
    record("outer")();
    timers.push_back(clock.singleShot(0ms, record("zero-delay")));
    timers.push_back(clock.singleShot(5ms, record("inner")));
    timers.push_back(clock.singleShot(100ms, record("late")));
  }));
  // This timer and "inner" are both due at 15 ms. This one was created at 0 ms and "inner" at 10
  // ms, so this one goes first.
  timers.push_back(clock.singleShot(15ms, record("tie-created-first")));

  clock.setNow(start + 20ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"outer@10", "zero-delay@10", "tie-created-first@15",
                                             "inner@15"}));
  EXPECT_EQ(clock.now(), start + 20ms);
  // "late" was created at 10 ms with a delay of 100 ms, so it is due at 110 ms and still waits.
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
}

TEST_F(ManualClockTimers, CancelledOrDestroyedTimersNeverFire) {
  auto cancelled = clock.singleShot(10ms, record("cancelled"));
  auto destroyed = clock.singleShot(10ms, record("destroyed"));
  auto cancelledByEarlier = clock.singleShot(20ms, record("cancelled-by-earlier"));
  auto earlier = clock.singleShot(5ms, [&] { cancelledByEarlier->cancel(); });
  cancelled->cancel();
  destroyed.reset();
  // The cancelled and the destroyed timer leave the count at once, before any time passes.
  EXPECT_EQ(clock.pendingTimerCount(), 2u);
  advance(1h);
  EXPECT_TRUE(fired.empty());
  EXPECT_FALSE(cancelled->isActive());
}

TEST_F(ManualClockTimers, TimerMayDestroyItselfFromItsCallback) {
  std::unique_ptr<Timer> self;
  self = clock.singleShot(1ms, [&] {
    // The callback goes on using its capture after destroying its own timer, so the clock has to
    // keep the running callable alive until it returns.
    self.reset();
    record("self")();
  });
  std::unique_ptr<Timer> ticking;
  int ticks = 0;
  ticking = clock.periodic(1ms, [&] {
    // Ten ticks would fit into the advance, but the timer must not be armed again once it is
    // destroyed during the second.
    if (++ticks == 2) ticking.reset();
  });
  advance(10ms);
  EXPECT_EQ(fired, std::vector<std::string>{"self@1"});
  EXPECT_EQ(ticks, 2);
}

TEST_F(ManualClockTimers, PeriodicTicksUntilCancelled) {
  auto tick = clock.periodic(10ms, record("tick"));
  timers.push_back(clock.singleShot(20ms, record("single")));
  advance(35ms);
  // The tick re-armed at 10 ms ties after the single shot created at 0 ms.
  EXPECT_EQ(fired, (std::vector<std::string>{"tick@10", "single@20", "tick@20", "tick@30"}));
  tick->cancel();
  advance(50ms);
  EXPECT_EQ(fired.size(), 4u);
  // A zero period would be due again at the same instant without end, so it is refused at
  // creation.
  EXPECT_THROW(clock.periodic(0ms, [] {}), Error);
}

TEST_F(ManualClockTimers, RejectsMovingBackwardsAndAdvancingFromACallback) {
  EXPECT_THROW(clock.setNow(start - 1us), Error);
  EXPECT_THROW(advance(-1us), Error);
  bool threw = false;
  timers.push_back(clock.singleShot(1ms, [&] {
    try {
      // The error is caught inside the callback so that the outer advance can finish. The clock
      // ends at 5 ms and not 6, so the refused step leaves no trace.
      clock.advance(1ms);
    } catch (const Error&) {
      threw = true;
    }
  }));
  advance(5ms);
  EXPECT_TRUE(threw);
  EXPECT_EQ(clock.now(), start + 5ms);
}

TEST_F(ManualClockTimers, TimerOutlivingItsClockIsHarmless) {
  std::unique_ptr<Timer> timer;
  {
    ManualClock other;
    timer = other.singleShot(1ms, [] { FAIL(); });
  }
  // The clock's end makes the timer inactive, and the cancel() that follows must then do nothing
  // with the destroyed clock.
  EXPECT_FALSE(timer->isActive());
  timer->cancel();
}

TEST_F(ManualClockTimers, SleepCompletesWhenVirtualTimeReachesItsEnd) {
  bool done = false;
  // The closure is a temporary that dies at the end of this statement while the coroutine sleeps
  // on. Clock and flag are therefore parameters and not captures.
  auto sleeper = [](Clock& c, bool& flag) -> QCoro::Task<void> {
    co_await c.sleep(30min);
    flag = true;
  }(clock, done);
  // One microsecond short of the end, so waking early by the smallest step used here would be
  // noticed.
  advance(30min - 1us);
  EXPECT_FALSE(done);
  advance(1us);
  EXPECT_TRUE(done);
}

TEST(ManualClockSleepTest, ASleeperWhoseClockGoesAwayEndsInsteadOfWaitingForever) {
  std::optional<std::string> outcome;
  auto sleeper = [](Clock& c, std::optional<std::string>& out) -> QCoro::Task<void> {
    try {
      co_await c.sleep(1min);
      out = "woke";
    } catch (const Error& error) {
      out = error.code();
    }
  };
  {
    ManualClock gone;
    // Locals are destroyed in reverse order, so this task object goes before the clock. The
    // coroutine has to survive that to receive the error from its clock, and outcome is declared
    // outside the block so that it can still be written.
    auto running = sleeper(gone, outcome);
    EXPECT_FALSE(outcome);
  }
  EXPECT_EQ(outcome, "owner_disposed");
}

TEST(SystemClockTest, NowFollowsTheSystemClock) {
  SystemClock clock;
  const auto before = std::chrono::system_clock::now();
  const Instant now = clock.now();
  const auto after = std::chrono::system_clock::now();
  // Cuts the time to whole microseconds, the unit of Instant. With a finer system clock, before
  // could otherwise seem later than a now taken within the same microsecond.
  const auto us = [](auto t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(now.microsecondsSinceEpoch(), us(before));
  EXPECT_LE(now.microsecondsSinceEpoch(), us(after));
}

TEST(SystemClockTest, TimersFireOnTheLoopAfterTheirDelayUnlessCancelled) {
  SystemClock clock;
  const Instant start = clock.now();
  std::optional<Instant> firedAt;
  bool cancelledFired = false;
  auto timer = clock.singleShot(3ms, [&] { firedAt = clock.now(); });
  auto cancelled = clock.singleShot(1ms, [&] { cancelledFired = true; });
  cancelled->cancel();
  EXPECT_FALSE(firedAt) << "never synchronous";
  ASSERT_TRUE(test::spinUntil([&] { return firedAt.has_value(); }));
  EXPECT_GE(*firedAt - start, 3ms);
  EXPECT_FALSE(timer->isActive());
  EXPECT_FALSE(cancelledFired);

  int ticks = 0;
  std::unique_ptr<Timer> periodic;
  periodic = clock.periodic(1ms, [&] {
    if (++ticks == 3) periodic.reset();  // destroyed from its own callback
  });
  ASSERT_TRUE(test::spinUntil([&] { return ticks == 3; }));
  // The condition is never true, so this just turns the loop for 5 ms, long enough for a timer
  // that was still alive to tick again.
  test::spinUntil([] { return false; }, 5ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_THROW(clock.periodic(-1ms, [] {}), Error);
}

TEST(SystemClockTest, SleepResumesTheCoroutine) {
  SystemClock clock;
  const Instant start = clock.now();
  test::runTask(clock.sleep(2ms), std::chrono::seconds(5));
  EXPECT_GE(clock.now() - start, 2ms);
}

}  // namespace
}  // namespace trevix
