/*
 * Checks that callers asking for the same key while a run is in progress share that run, and that
 * the key is free again as soon as the run succeeds or fails. A gate holds the runs open while the
 * test compares futures and counts how often the start function was called.
 */
#include "base/async/single_flight.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace trevix {
namespace {

TEST(SingleFlightTest, JoinsConcurrentCallersAndStartsAfreshAfterSuccessOrFailure) {
  SingleFlight<std::string> flights;
  int starts = 0;
  Completer<std::string> gate;
  auto start = [&] {
    ++starts;
    return [](Future<std::string> g) -> QCoro::Task<std::string> {
      co_return co_await g;
    }(gate.future());
  };
  Future<std::string> a = flights.run("key", start);
  Future<std::string> b = flights.run("key", start);
  Future<std::string> other = flights.run("other", start);
  // Three calls but two starts: the second "key" call joined the first, and "other" got its own
  // run.
  EXPECT_EQ(starts, 2);
  // Both futures are still pending, so equality means the same underlying run, not equal results.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == other);
  EXPECT_TRUE(flights.isRunning("key"));

  gate.complete("shared");
  EXPECT_EQ(a.result(), "shared");
  EXPECT_EQ(b.result(), "shared");
  EXPECT_EQ(flights.runningCount(), 0u);

  int failures = 0;
  auto failing = [&]() -> QCoro::Task<std::string> {
    ++failures;
    throw std::runtime_error("down");
    // Makes the lambda a coroutine, so the exception ends up in the task rather than escaping from
    // the call.
    co_return "";
  };
  Future<std::string> failed = flights.run("key", failing);
  EXPECT_TRUE(failed.hasError());
  EXPECT_FALSE(flights.isRunning("key")) << "a run that finished at once is not kept";
  Future<std::string> retried = flights.run("key", failing);
  EXPECT_EQ(failures, 2);
  EXPECT_FALSE(failed == retried);
}

TEST(SingleFlightTest, RunOutlivesTheSingleFlight) {
  Completer<int> gate;
  Future<int> running;
  {
    SingleFlight<int> flights;
    running = flights.run("k", [&] {
      return [](Future<int> g) -> QCoro::Task<int> { co_return co_await g; }(gate.future());
    });
  }
  gate.complete(3);
  EXPECT_EQ(running.result(), 3);
}

}  // namespace
}  // namespace trevix
