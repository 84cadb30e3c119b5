/*
 * Checks that a slot guarded by slot.lock in the build folder is given to one user at a time, in
 * the order of asking, both inside this process and against other processes. Uses started through
 * the fixture append their name to a shared event list once they get the slot, then hold it until
 * their gate future completes, so the list shows who ran and when. A second process holding the
 * same file lock stands in for another host. Nested use, failing actions and cancelled waits are
 * covered as well, and each must leave the queue able to move on.
 */
#include "agents/turns/foundation_build_slot.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::FailsWithCode;
using test::runTask;
using test::spinUntil;
using test::TempDir;
using Token = FoundationBuildSlot::Token;

// Tries a non-blocking exclusive flock through a descriptor of its own. Such locks belong to the
// open file, not to the process, so a lock taken elsewhere in this same process counts as well. If
// the attempt succeeds, closing the descriptor gives the lock back. A missing file is created and
// reported as unlocked.
bool lockedByAnother(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

// Holds slot.lock from another process until killed.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // With -o, flock closes the lock's descriptor before starting sleep, so only the flock process
    // holds the lock. Killing that process therefore frees it at once, even if sleep lives on.
    m_process.start(QStringLiteral("/usr/bin/flock"),
                    {QStringLiteral("-x"), QStringLiteral("-o"), QString::fromStdString(file),
                     QStringLiteral("/bin/sleep"), QStringLiteral("30")});
    m_process.waitForStarted();
    // A started process has not necessarily taken its lock yet, so this waits until a probe is
    // refused.
    spinUntil([&] { return lockedByAnother(file); });
  }
  ~LockHolder() { release(); }
  void release() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.kill();
    m_process.waitForFinished();
  }

 private:
  QProcess m_process;
};

class FoundationBuildSlotTest : public ::testing::Test {
 protected:
  // Records its name when it starts, then holds the slot until `gate` completes.
  Future<> use(std::string name, Future<> gate, CancellationToken cancellation = {}) {
    // The name is recorded only when the action body runs, which is after the slot was granted, so
    // events lists grants and not requests.
    std::function<QCoro::Task<void>()> action = [this, name, gate]() -> QCoro::Task<void> {
      events.push_back(name);
      co_await gate;
    };
    return toFuture(slot->run(std::move(cancellation), std::move(action)));
  }

  TempDir temp;
  ManualClock clock;
  std::shared_ptr<FoundationBuildSlot> slot =
      std::make_shared<FoundationBuildSlot>(clock, temp.path() / "build");
  std::vector<std::string> events;
};

TEST_F(FoundationBuildSlotTest, UsersRunOneAtATimeInTheOrderTheyAsked) {
  Completer<> firstDone;
  const Future<> first = use("first", firstDone.future());
  const Future<> second = use("second", Future<>::ready());
  const Future<> third = use("third", Future<>::ready());
  ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
  EXPECT_TRUE(slot->isHeld());
  EXPECT_TRUE(fs::exists(temp.path() / "build/slot.lock"));
  EXPECT_TRUE(lockedByAnother(temp.path() / "build/slot.lock"));
  // The second and third gates are already complete, so only the held slot can keep them from
  // recording their names here.
  EXPECT_FALSE(spinUntil([&] { return events.size() > 1; }, std::chrono::milliseconds(100)));

  firstDone.complete();
  // The futures are passed as parameters because a coroutine copies those into its frame, while
  // captures would die with the temporary lambda.
  runTask([](Future<> a, Future<> b, Future<> c) -> QCoro::Task<void> {
    co_await a;
    co_await b;
    co_await c;
  }(first, second, third));
  EXPECT_EQ(events, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(slot->isHeld());
  EXPECT_FALSE(lockedByAnother(temp.path() / "build/slot.lock"));
}

TEST_F(FoundationBuildSlotTest, ANestedUseWithTheFlowsTokenRunsAtOnceAndGivesItsValue) {
  std::function<QCoro::Task<int>(Token)> outer = [this](Token held) -> QCoro::Task<int> {
    EXPECT_TRUE(held.isHeld());
    std::function<QCoro::Task<int>(Token)> inner = [](Token nested) -> QCoro::Task<int> {
      EXPECT_TRUE(nested.isHeld());
      co_return 41;
    };
    // Passing held lets the inner use join the current hold. With an empty token it would queue
    // behind the outer use, which cannot end before the inner one returns. The inner 41 plus 1
    // gives the 42 expected below.
    const int value = co_await slot->run<int>(CancellationToken(), held, std::move(inner));
    co_return value + 1;
  };
  Token kept;
  // A plain function, not a coroutine: it copies the token out, then hands back the task of outer.
  std::function<QCoro::Task<int>(Token)> keeping = [&kept, &outer](Token held) {
    kept = held;
    return outer(held);
  };
  EXPECT_EQ(runTask(slot->run<int>(CancellationToken(), Token(), std::move(keeping))), 42);
  // The token proves nothing once its hold ended: a later use queues as usual.
  EXPECT_FALSE(kept.isHeld());
}

TEST_F(FoundationBuildSlotTest, AFailedActionGivesItsErrorAndTheQueueMovesOn) {
  std::function<QCoro::Task<void>()> failing = []() -> QCoro::Task<void> {
    throw Error("boom", "The build broke.");
    // Never reached, but it makes the lambda a coroutine, so the error is delivered through the
    // task and not thrown by the call itself.
    co_return;
  };
  EXPECT_THAT(slot->run(CancellationToken(), std::move(failing)),
              FailsWithCode("boom", "The build broke."));
  runTask(
      [](Future<> done) -> QCoro::Task<void> { co_await done; }(use("after", Future<>::ready())));
  EXPECT_EQ(events, std::vector<std::string>{"after"});
}

// Another process holds the slot: waiting does not block the loop, a cancelled waiter fails and
// the one behind it keeps its turn once the other process lets go.
TEST_F(FoundationBuildSlotTest, AnotherProcessHoldsTheSlotAndACancelledWaitKeepsTheOrder) {
  LockHolder holder(temp.path() / "build/slot.lock");
  CancellationSource cancel;
  const Future<> cancelled = use("cancelled", Future<>::ready(), cancel.token());
  const Future<> behind = use("behind", Future<>::ready());
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start(10);
  EXPECT_FALSE(spinUntil([&] { return !events.empty(); }, std::chrono::milliseconds(300)));
  // A 10 ms timer could fire about 30 times in the 300 ms wait. More than 5 ticks shows the event
  // loop kept turning.
  EXPECT_GT(ticks, 5);

  cancel.cancel();
  EXPECT_THAT([](Future<> done) -> QCoro::Task<void> { co_await done; }(cancelled),
              FailsWithCode("agent_state", "Build slot wait stopped."));
  // Cancelling the waiter in front must not let the next one run while the other process still has
  // the lock.
  EXPECT_FALSE(spinUntil([&] { return !events.empty(); }, std::chrono::milliseconds(200)));

  holder.release();
  runTask([](Future<> done) -> QCoro::Task<void> { co_await done; }(behind),
          std::chrono::seconds(20));
  EXPECT_EQ(events, std::vector<std::string>{"behind"});
}

TEST_F(FoundationBuildSlotTest, AWaitCancelledInTheQueueFailsWithoutRunning) {
  Completer<> firstDone;
  const Future<> first = use("first", firstDone.future());
  ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
  CancellationSource cancel;
  const Future<> waiting = use("waiting", Future<>::ready(), cancel.token());
  const Future<> last = use("last", Future<>::ready());
  // Here the wait is cancelled behind a user in this process, and its error must arrive while the
  // first user still holds the slot.
  cancel.cancel();
  EXPECT_THAT([](Future<> done) -> QCoro::Task<void> { co_await done; }(waiting),
              FailsWithCode("agent_state", "Build slot wait stopped."));
  // The cancelled waiter keeps its place: the last one still waits for the first.
  EXPECT_FALSE(last.isDone());
  firstDone.complete();
  runTask([](Future<> done) -> QCoro::Task<void> { co_await done; }(last));
  EXPECT_EQ(events, (std::vector<std::string>{"first", "last"}));
}

}  // namespace
}  // namespace trevix
