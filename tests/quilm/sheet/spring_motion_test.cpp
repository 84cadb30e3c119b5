/*
 * Checks the motion code from the inside out: the spring formula at given times, the velocity
 * estimate from timed positions, and the animation that plays a spring on the frame pump. The
 * first two take time as an argument; the last moves only when the manual clock advances, so its
 * results are repeatable.
 */
#include "quilm/motion/spring_motion.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/motion/spring_simulation.h"
#include "quilm/motion/velocity_tracker.h"

#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace trevix {
namespace {

using namespace std::chrono_literals;

TEST(SpringSimulationTest, StartsWhereAskedAndComesToRestAtTheEnd) {
  struct Case {
    SpringDescription spring;
    double start;
    double end;
    double velocity;
  };
  // The sheet's spring is over-damped; the others cover the critical and under-damped forms.
  const Case cases[] = {
      {{1, 420, 40}, 300, 0, 800},
      {{1, 420, 40}, 0, 800, 0},
      {{1, 100, 20}, 100, 0, -50},
      {{1, 420, 10}, -60, 0, 0},
  };
  for (const Case& c : cases) {
    const SpringSimulation simulation(c.spring, c.start, c.end, c.velocity);
    EXPECT_NEAR(simulation.x(0), c.start, 1e-9);
    EXPECT_NEAR(simulation.dx(0), c.velocity, 1e-6);
    // All rows start away from their end, so none may be finished at time 0.
    EXPECT_FALSE(simulation.isDone(0));
    EXPECT_TRUE(simulation.isDone(5.0));
    EXPECT_NEAR(simulation.x(5.0), c.end, 1e-3);
  }
}

TEST(VelocityTrackerTest, EstimatesSteadyMotionAndForgetsAfterAPause) {
  const Instant t0 = Instant::fromMicrosecondsSinceEpoch(0);
  VelocityTracker steady;
  // Steps of 8 every 10 ms are 800 per second.
  for (int i = 0; i <= 5; ++i) steady.addPosition(t0 + i * 10ms, QPointF(0, i * 8.0));
  EXPECT_NEAR(steady.velocity().y(), 800.0, 1e-6);

  VelocityTracker paused;
  for (int i = 0; i <= 5; ++i) paused.addPosition(t0 + i * 10ms, QPointF(0, i * 8.0));
  // The last sample comes 150 ms after the one before, at the same place. Older samples must not
  // count, or a finger held still would release with speed.
  paused.addPosition(t0 + 200ms, QPointF(0, 40));
  EXPECT_DOUBLE_EQ(paused.velocity().y(), 0.0);

  VelocityTracker single;
  single.addPosition(t0, QPointF(3, 3));
  // One sample spans no time, so the estimate is zero.
  EXPECT_EQ(single.velocity(), QPointF());
}

class SpringMotionTest : public test::ManualClockTest {
 protected:
  FramePump pump{clock};
};

TEST_F(SpringMotionTest, RunsOnTheFrameClockAndArrivesExactly) {
  SpringMotion motion(pump);
  motion.setValue(300);
  std::optional<bool> done;
  motion.springTo(0, 0, [&](bool completed) { done = completed; });
  advance(100ms);
  EXPECT_GT(motion.value(), 0.0);
  EXPECT_LT(motion.value(), 300.0);
  advance(3s);
  EXPECT_EQ(done, true);
  // Exact equality: the motion must finish on its target, not at the spring's last approximation.
  EXPECT_DOUBLE_EQ(motion.value(), 0.0);
  EXPECT_FALSE(pump.isRunning());
}

TEST_F(SpringMotionTest, AnInterruptedRunReportsItAndAnInstantOneArrivesAtOnce) {
  SpringMotion motion(pump);
  std::optional<bool> done;
  motion.springTo(500, 0, [&](bool completed) { done = completed; });
  advance(50ms);
  const double reached = motion.value();
  motion.stop();
  // The callback has already run inside stop(), as the clock has not moved since.
  EXPECT_EQ(done, false);
  advance(1s);
  // A stopped motion keeps its value; later frames must not carry it on.
  EXPECT_DOUBLE_EQ(motion.value(), reached);

  done.reset();
  // An instant run calls back before springTo returns, with no frame in between.
  motion.springTo(
      -20, 0, [&](bool completed) { done = completed; }, /*instant=*/true);
  EXPECT_EQ(done, true);
  EXPECT_DOUBLE_EQ(motion.value(), -20);
}

}  // namespace
}  // namespace trevix
