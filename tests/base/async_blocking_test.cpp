/*
 * Checks that runBlocking takes work off the event loop's thread, continues the waiting coroutine
 * back on that thread, and hands over the work's result or exception.
 */
#include "base/async/blocking.h"

#include "support/run_task.h"

#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace trevix {
namespace {

TEST(RunBlockingTest, RunsOnAWorkerAndResumesOnTheLoopThread) {
  QThread* const loopThread = QThread::currentThread();
  auto task = [](QThread* loop) -> QCoro::Task<bool> {
    // Lives in the coroutine's frame, which stays in place while the coroutine is suspended. The
    // worker can therefore write it by reference, and it is read only after the co_await.
    QThread* workerThread = nullptr;
    // Named on purpose: GCC 12 frees a move-only capture of a lambda temporary inside a
    // co_await expression twice.
    auto work = [&workerThread, input = std::make_unique<int>(41)] {
      workerThread = QThread::currentThread();
      return *input + 1;
    };
    const int sum = co_await runBlocking(std::move(work));
    co_return sum == 42 && (workerThread != loop) && (QThread::currentThread() == loop);
  };
  EXPECT_TRUE(test::runTask(task(loopThread), std::chrono::seconds(10)));
}

TEST(RunBlockingTest, RethrowsTheWorksExceptionAndSupportsVoid) {
  auto failing = []() -> QCoro::Task<std::string> {
    co_return co_await runBlocking([]() -> std::string { throw std::runtime_error("disk"); });
  };
  EXPECT_THROW(test::runTask(failing(), std::chrono::seconds(10)), std::runtime_error);

  // The flag is shared with the work and is atomic because the worker thread sets it while the
  // test's thread reads it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  test::runTask(runBlocking([flag] { flag->store(true); }), std::chrono::seconds(10));
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace trevix
