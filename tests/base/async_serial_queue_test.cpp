/*
 * Checks that queued coroutine jobs run strictly one at a time, in the order they were added, with
 * each result or failure kept in the job's own future. Jobs sleep on a manual clock, so the test
 * decides when each one ends by flushing events and advancing time. Queued work also has to finish
 * after the queue object is gone.
 */
#include "base/async/serial_queue.h"

#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class SerialQueueTest : public test::ManualClockTest {};

TEST_F(SerialQueueTest, RunsJobsOneAfterAnotherAndAFailureDoesNotBreakTheChain) {
  SerialQueue queue;
  std::vector<std::string> log;
  auto job = [&](std::string name, Duration takes, bool fail) {
    // The name, duration and flag are copied because the parameters of `job` are gone when the
    // queue calls this lambda. The body reads them again after its sleep, so the queue must keep
    // the lambda alive until the coroutine ends.
    return [&, name, takes, fail]() -> QCoro::Task<std::string> {
      log.push_back("start " + name);
      co_await clock.sleep(takes);
      log.push_back("end " + name);
      if (fail) throw std::runtime_error(name + " failed");
      co_return name;
    };
  };
  Future<std::string> first = queue.enqueue(job("a", 10ms, false));
  Future<std::string> middle = queue.enqueue(job("b", 1ms, true));
  Future<std::string> last = queue.enqueue(job("c", 1ms, false));
  EXPECT_TRUE(log.empty()) << "nothing runs inside enqueue()";
  EXPECT_EQ(queue.pendingCount(), 3u);

  flushEvents();
  EXPECT_EQ(log, std::vector<std::string>{"start a"});
  // Ends "a" and lets "b" start its own 1 ms sleep. Each later step likewise ends one job and
  // starts the next, if there is one.
  advance(10ms);
  advance(1ms);
  advance(1ms);
  EXPECT_EQ(log,
            (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  EXPECT_EQ(first.result(), "a");
  EXPECT_THROW(middle.result(), std::runtime_error);
  EXPECT_EQ(last.result(), "c");
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(SerialQueueTest, JobsAddedWhileRunningOrAfterIdleStillRunInOrder) {
  SerialQueue queue;
  std::vector<int> order;
  for (int i = 0; i < 1000; ++i) {
    queue.enqueue([&order, i]() -> QCoro::Task<void> {
      order.push_back(i);
      co_return;
    });
  }
  // Taken while the jobs are still queued, so it completes only after all 1000 have run.
  Future<void> idle = queue.whenIdle();
  test::runTask([](Future<void> f) -> QCoro::Task<void> { co_await f; }(idle), 5s);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);

  Future<int> later = queue.enqueue([]() -> QCoro::Task<int> { co_return 5; });
  EXPECT_EQ(
      test::runTask([](Future<int> f) -> QCoro::Task<int> { co_return co_await f; }(later), 5s), 5);
}

TEST_F(SerialQueueTest, QueuedJobsOutliveTheQueue) {
  std::vector<std::string> log;
  // Declared outside the block so that it can still be read after the queue is destroyed.
  Future<void> done;
  {
    SerialQueue queue;
    queue.enqueue([&]() -> QCoro::Task<void> {
      co_await clock.sleep(1s);
      log.push_back("first");
    });
    done = queue.enqueue([&]() -> QCoro::Task<void> {
      log.push_back("second");
      co_return;
    });
  }
  flushEvents();
  // The queue no longer exists here. The first job wakes from its sleep, and the second still
  // follows it.
  advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(done.isDone());
}

}  // namespace
}  // namespace trevix
