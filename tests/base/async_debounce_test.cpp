/*
 * Drives a Debouncer with a manual clock, so quiet periods pass only when a test advances the
 * time. The actions append numbers to a list, which shows which of them ran and in what order.
 */
#include "base/async/debounce.h"

#include "support/manual_clock_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class DebouncerTest : public test::ManualClockTest {};

TEST_F(DebouncerTest, CoalescesABurstIntoTheLatestActionAfterTheQuietPeriod) {
  Debouncer debouncer(clock, 300ms);
  std::vector<int> runs;
  for (int i = 1; i <= 5; ++i) {
    debouncer.call([&runs, i] { runs.push_back(i); });
    // Five calls, each followed by 299 ms, cover 1495 ms without one full quiet period of 300 ms,
    // so nothing has run yet.
    advance(299ms);  // each call restarts the wait
  }
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(debouncer.isPending());
  // Completes 300 ms since the fifth call; the four earlier actions were replaced and are lost.
  advance(1ms);
  EXPECT_EQ(runs, std::vector<int>{5});
  EXPECT_FALSE(debouncer.isPending());
  advance(1h);
  EXPECT_EQ(runs, std::vector<int>{5});
}

TEST_F(DebouncerTest, FlushCancelAndDestructionEndThePendingAction) {
  std::vector<int> runs;
  Debouncer debouncer(clock, 1s);
  debouncer.call([&] { runs.push_back(1); });
  debouncer.flush();
  EXPECT_EQ(runs, std::vector<int>{1});
  debouncer.flush();  // nothing pending
  debouncer.call([&] { runs.push_back(2); });
  debouncer.cancel();
  advance(2s);
  {
    Debouncer shortLived(clock, 1s);
    shortLived.call([&] { runs.push_back(3); });
  }
  advance(2s);
  EXPECT_EQ(runs, std::vector<int>{1});
  // Cancelling and destroying must also remove the timer, not just the action, or it would later
  // fire for a debouncer that is gone.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(DebouncerTest, ActionMayCallAgainOrDestroyTheDebouncer) {
  std::vector<int> runs;
  auto debouncer = std::make_unique<Debouncer>(clock, 1s);
  debouncer->call([&] {
    runs.push_back(1);
    // Calling from inside a running action has to start a fresh wait, so the second action runs
    // one second later and not within the same advance.
    debouncer->call([&] {
      runs.push_back(2);
      // Destroys the debouncer while it is running this very action. The reset comes last because
      // the lambda's captures may be gone afterwards.
      debouncer.reset();
    });
  });
  advance(1s);
  EXPECT_EQ(runs, std::vector<int>{1});
  advance(1s);
  EXPECT_EQ(runs, (std::vector<int>{1, 2}));
  EXPECT_EQ(debouncer, nullptr);
}

}  // namespace
}  // namespace trevix
