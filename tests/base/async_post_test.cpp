/*
 * Checks when posted callbacks and coroutines waiting for the event loop get their turn, and what
 * becomes of them when their context object is destroyed first. Callbacks run only once the test
 * spins the loop, whereas destroying a context acts at once on a frame that waits on it.
 */
#include "base/async/post.h"

#include "base/async/launch.h"
#include "base/error.h"

#include "support/run_task.h"

#include <QtCore/QObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

TEST(PostTest, RunsAfterTheCurrentEventInOrder) {
  std::vector<std::string> log;
  post([&] { log.push_back("one"); });
  post([&] {
    log.push_back("two");
    post([&] { log.push_back("nested"); });
  });
  log.push_back("caller");
  // Waits for four entries, since "nested" is posted only while "two" runs and so lands behind
  // everything queued before it.
  ASSERT_TRUE(test::spinUntil([&] { return log.size() == 4; }));
  EXPECT_EQ(log, (std::vector<std::string>{"caller", "one", "two", "nested"}));
}

TEST(PostTest, DroppedWhenTheContextGoesFirst) {
  bool ran = false;
  bool marker = false;
  {
    QObject context;
    post(&context, [&] { ran = true; });
  }
  // Posted after the dropped callback. Callbacks run in order, so once the marker is set the first
  // one has had its chance.
  post([&] { marker = true; });
  ASSERT_TRUE(test::spinUntil([&] { return marker; }));
  EXPECT_FALSE(ran);
}

TEST(PostTest, AfterCurrentEventResumesFromTheLoop) {
  std::vector<std::string> log;
  auto task = [](std::vector<std::string>& out) -> QCoro::Task<void> {
    out.push_back("before");
    co_await afterCurrentEvent();
    out.push_back("after");
  };
  // The task runs up to its first suspension inside this call, which puts "before" ahead of
  // "caller" in the log.
  auto running = task(log);
  log.push_back("caller");
  test::runTask(std::move(running), std::chrono::seconds(5));
  EXPECT_EQ(log, (std::vector<std::string>{"before", "caller", "after"}));
}

// Marks when the frame that holds it is destroyed.
struct FrameSentinel {
  explicit FrameSentinel(bool& destroyed) : destroyed(destroyed) {}
  ~FrameSentinel() { destroyed = true; }
  bool& destroyed;
};

TEST(PostTest, AFrameWhoseContextGoesBeforeItResumesEndsAndIsDestroyed) {
  bool resumed = false;
  bool destroyed = false;
  std::vector<std::string> failures;
  auto context = std::make_unique<QObject>();
  auto work = [](QObject* on, bool& resumedFlag, bool& destroyedFlag) -> QCoro::Task<void> {
    // Lives in the coroutine frame, so its destructor reports the end of the frame even when the
    // body never gets past the co_await.
    const FrameSentinel sentinel(destroyedFlag);
    co_await afterCurrentEvent(on);
    resumedFlag = true;
  };
  launch(work(context.get(), resumed, destroyed),
         [&failures](std::exception_ptr error) { failures.push_back(describeException(error)); });
  EXPECT_FALSE(destroyed);
  context.reset();
  // Checked without spinning the loop: destroying the context destroys the waiting frame itself.
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(resumed);
  // The condition is never true, so the loop runs for the full 20 ms and a stray resume would show
  // up.
  test::spinUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(failures.empty());  // ended quietly
}

TEST(PostTest, AnAwaiterOfADroppedFrameLearnsThatItsWorkWasAbandoned) {
  auto context = std::make_unique<QObject>();
  auto inner = [](QObject* on) -> QCoro::Task<int> {
    co_await afterCurrentEvent(on);
    co_return 1;
  };
  std::optional<std::string> code;
  auto outer = [](QCoro::Task<int> task, std::optional<std::string>& out) -> QCoro::Task<void> {
    try {
      co_await std::move(task);
      out = "no error";
    } catch (const Error& error) {
      out = error.code();
    }
  };
  // The inner task is already parked on the context when `outer` starts to await it. Destroying
  // the context then resumes `outer` with an error instead of leaving it waiting forever.
  launch(outer(inner(context.get()), code), "await the inner work");
  context.reset();
  EXPECT_EQ(code, "owner_disposed");
}

}  // namespace
}  // namespace trevix
