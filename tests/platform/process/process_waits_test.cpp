/*
 * Runs real shell children while the limits of the waits run on a ManualClock, so a limit passes
 * only when a test advances the clock. One test sees a child end within its limit; the other lets
 * two overlapping waits run out on a living child, then kills it.
 */
#include "platform/process/process_waits.h"

#include "base/clock.h"
#include "platform/process/child_process.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <csignal>

namespace trevix {
namespace {

using test::runTask;
using test::spinUntil;

ChildProcessHandle startShell(const std::string& script) {
  ChildProcess::Options options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", script};
  return ChildProcess::start(options);
}

TEST(ProcessWaits, AProgramThatEndsIsSeenEndingWithinTheLimit) {
  ManualClock clock;
  const ChildProcessHandle process = startShell("echo done");
  EXPECT_TRUE(runTask(waitForProcessCompletion(clock, process.get(), std::chrono::seconds(5))));
  EXPECT_TRUE(process->isComplete());
  // An ended program answers at once.
  EXPECT_TRUE(runTask(waitForProcessExit(clock, process.get(), std::chrono::seconds(0))));
}

TEST(ProcessWaits, TheLimitRunsOnTheClock) {
  ManualClock clock;
  const ChildProcessHandle process = startShell("exec sleep 30");
  auto exited = waitForProcessExit(clock, process.get(), std::chrono::seconds(2));
  auto completed = waitForProcessCompletion(clock, process.get(), std::chrono::seconds(3));
  // Both waits must hold their timers before time moves, or a deadline would be counted from a
  // later moment. Two seconds end the exit wait, and one more reaches the three of the completion
  // wait.
  ASSERT_TRUE(spinUntil([&] { return clock.pendingTimerCount() == 2; }));
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(runTask(std::move(exited)));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(runTask(std::move(completed)));
  process->sendSignal(SIGKILL);
  EXPECT_TRUE(runTask(waitForProcessExit(clock, process.get(), std::chrono::seconds(5))));
}

}  // namespace
}  // namespace trevix
