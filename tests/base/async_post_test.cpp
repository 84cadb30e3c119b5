#include "base/async/post.h"

#include "support/run_task.h"

#include <QtCore/QObject>

#include <gtest/gtest.h>

#include <memory>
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
  auto running = task(log);
  log.push_back("caller");
  test::runTask(std::move(running), std::chrono::seconds(5));
  EXPECT_EQ(log, (std::vector<std::string>{"before", "caller", "after"}));
}

}  // namespace
}  // namespace trevix
