/*
 * Checks the helpers that limit or combine waits: a timeout, a race against a cancellation token,
 * both together, and waiting for a whole list. Work is held open by a gate while the test advances
 * a manual clock or cancels a source, so each test fixes which side comes first. Giving up ends
 * only the wait; the work itself runs on and its outcome is dropped. The cancellation token's
 * callback rules are checked last.
 */
#include "base/async/timeout.h"

#include "base/async/cancellation.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

// Work that finishes when `gate` completes, recording that it got there.
QCoro::Task<int> gatedWork(Future<int> gate, std::shared_ptr<bool> finished) {
  // The flag is shared because this work may go on after its waiter has given up; the frame keeps
  // its own reference.
  const int value = co_await gate;
  *finished = true;
  // Doubling tells this work's result from the gate's value: a gate completed with 21 yields 42.
  co_return value * 2;
}

// Turns a future into a task, for calls that are to be given a task.
QCoro::Task<int> valueOf(Future<int> future) {
  co_return co_await future;
}

class TimeoutTest : public test::ManualClockTest {};

TEST_F(TimeoutTest, ReturnsTheResultWhenWorkFinishesInTime) {
  Completer<int> gate;
  auto finished = std::make_shared<bool>(false);
  auto waiting = withTimeout(clock, 30min, gatedWork(gate.future(), finished));
  advance(29min);
  gate.complete(21);
  EXPECT_EQ(test::runTask(std::move(waiting), 1s), 42);
  // Finishing in time must also remove the timeout's timer, or it would stay pending on the clock.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(TimeoutTest, WaiterStopsWaitingWhileTheWorkGoesOnAndItsResultIsDropped) {
  Completer<int> gate;
  auto finished = std::make_shared<bool>(false);
  auto waiting = withTimeout(clock, 30min, gatedWork(gate.future(), finished));
  advance(30min);
  EXPECT_THROW(test::runTask(std::move(waiting), 1s), TimedOut);
  // The work is still parked on its gate: the timeout did not end it.
  EXPECT_FALSE(*finished);
  gate.complete(1);  // finishes later: no crash, nobody to tell
  EXPECT_TRUE(*finished);

  Completer<int> failingGate;
  auto late = withTimeout(clock, 1s, failingGate.future());
  advance(1s);
  // The error arrives after the deadline and has nobody to go to, so the waiter still sees
  // TimedOut.
  failingGate.completeError(std::make_exception_ptr(std::runtime_error("too late")));
  EXPECT_THROW(test::runTask(std::move(late), 1s), TimedOut);
}

TEST_F(TimeoutTest, RaceAgainstATokenCancelledBeforeOrDuring) {
  {
    CancellationSource source;
    source.cancel();
    Completer<int> gate;
    auto finished = std::make_shared<bool>(false);
    // The gate is never completed here, so only the token, cancelled beforehand, can end this
    // wait.
    EXPECT_THROW(test::runTask(race(gatedWork(gate.future(), finished), source.token()), 1s),
                 Cancelled);
  }
  {
    CancellationSource source;
    Completer<int> gate;
    auto finished = std::make_shared<bool>(false);
    auto racing = race(gatedWork(gate.future(), finished), source.token());
    source.cancel();
    EXPECT_THROW(test::runTask(std::move(racing), 1s), Cancelled);
    gate.complete(1);
    EXPECT_TRUE(*finished);
  }
  {
    CancellationSource source;
    Completer<int> gate;
    auto finished = std::make_shared<bool>(false);
    auto racing = race(gatedWork(gate.future(), finished), source.token());
    gate.complete(4);
    source.cancel();  // too late to matter
    EXPECT_EQ(test::runTask(std::move(racing), 1s), 8);
  }
}

TEST_F(TimeoutTest, RaceAgainstTokenAndTimeOutWhicheverComesFirst) {
  CancellationSource source;
  Completer<int> gate;
  auto finished = std::make_shared<bool>(false);
  auto racing = race(gatedWork(gate.future(), finished), source.token(), clock, 5s);
  // The deadline settles the race, and the cancellation that follows cannot change the outcome.
  advance(5s);
  source.cancel();
  EXPECT_THROW(test::runTask(std::move(racing), 1s), TimedOut);

  CancellationSource other;
  // The gate is still open, so a second piece of work can wait on it, this time with the token
  // coming first.
  auto cancelled = race(gatedWork(gate.future(), finished), other.token(), clock, 5s);
  other.cancel();
  EXPECT_THROW(test::runTask(std::move(cancelled), 1s), Cancelled);
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(TimeoutTest, WhenAllWaitsForEveryTaskAndReportsTheFirstFailure) {
  Completer<int> a;
  Completer<int> b;
  std::vector<QCoro::Task<int>> tasks;
  auto finished = std::make_shared<bool>(false);
  tasks.push_back(gatedWork(a.future(), finished));
  tasks.push_back(gatedWork(b.future(), finished));
  auto all = whenAll(std::move(tasks));
  b.complete(2);
  a.complete(1);
  // Results follow the order of the tasks, not of completion: "b" finished first, yet its 4 comes
  // second.
  EXPECT_EQ(test::runTask(std::move(all), 1s), (std::vector<int>{2, 4}));

  Completer<int> c;
  Completer<int> d;
  Completer<int> e;
  auto failing = whenAll(std::vector<Future<int>>{c.future(), d.future(), e.future()});
  e.completeError(std::make_exception_ptr(std::runtime_error("third")));
  // Fails after the third future but stands before it in the list, and "second" is the error
  // reported. "First" goes by position, not by time.
  d.completeError(std::make_exception_ptr(std::runtime_error("second")));
  bool resolved = false;
  // Awaits the combined task inside a coroutine so that the test can see, through `flag`, whether
  // it has already failed.
  auto watcher = [](QCoro::Task<std::vector<int>> t, bool& flag) -> QCoro::Task<std::string> {
    try {
      co_await std::move(t);
    } catch (const std::exception& ex) {
      flag = true;
      co_return ex.what();
    }
    co_return "";
  }(std::move(failing), resolved);
  EXPECT_FALSE(resolved) << "still waits for the first task";
  // Even with two failures known, the result is held back until this last future completes.
  c.complete(0);
  EXPECT_EQ(test::runTask(std::move(watcher), 1s), "second");

  // An empty list has nothing to wait for and must complete on its own.
  std::vector<QCoro::Task<void>> none;
  test::runTask(whenAll(std::move(none)), 1s);
}

// Futures and tokens made inside the co_await expression, as callers naturally write them.
TEST_F(TimeoutTest, TemporariesInsideCoAwaitAreSafe) {
  Completer<int> gate;
  CancellationSource source;
  // The completer is taken by value, and completing the test's `gate` still resumes the task, so
  // copies share one state.
  auto task = [](Clock& c, Completer<int> g, CancellationSource& s) -> QCoro::Task<int> {
    const int first = co_await withTimeout(c, 1s, g.future());
    const int second = co_await race(valueOf(g.future()), s.token());
    const int third = co_await valueOf(g.future());
    co_return first + second + third;
  }(clock, gate, source);
  // Resumes the first wait. The other two find the future already complete, which gives 2 + 2 + 2
  // = 6.
  gate.complete(2);
  EXPECT_EQ(test::runTask(std::move(task), 1s), 6);
}

TEST(CancellationTest, CallbacksRunOnceInOrderAndRegistrationsEnd) {
  CancellationSource source;
  CancellationToken token = source.token();
  std::vector<std::string> log;
  auto first = token.onCancel([&] { log.push_back("first"); });
  auto dropped = token.onCancel([&] { log.push_back("dropped"); });
  // Declared ahead of `second` so that its callback can refer to it, and filled only afterwards.
  // It is the callback of `second` that ends it, just before its own turn.
  CancellationRegistration endedByFirst;
  auto second = token.onCancel([&] {
    log.push_back("second");
    endedByFirst.reset();
  });
  endedByFirst = token.onCancel([&] { log.push_back("never"); });
  dropped.reset();
  EXPECT_FALSE(token.isCancelled());
  EXPECT_NO_THROW(token.throwIfCancelled());
  source.cancel();
  // The second cancel() does nothing; the log still holds each callback once.
  source.cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(token.isCancelled());
  EXPECT_THROW(token.throwIfCancelled(), Cancelled);
  // Registering on a token that is already cancelled runs the callback inside onCancel().
  auto late = token.onCancel([&] { log.push_back("at once"); });
  EXPECT_EQ(log.back(), "at once");

  // A token made without a source is never cancelled, so its callback must not run.
  CancellationToken never;
  EXPECT_FALSE(never.isCancelled());
  auto unused = never.onCancel([] { FAIL(); });
}

}  // namespace
}  // namespace trevix
