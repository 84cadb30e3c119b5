/*
 * Checks that work on one repository folder runs one action at a time, both within a process and
 * between processes. An action given to run receives a context that records the locks held;
 * passing that context to a further run lets the holder re-enter, while an empty context has to
 * wait its turn. Exclusion between processes rests on flock over integration.lock inside the
 * repository folder. The tests drive the coroutines with runTask and spinUntil, and use gates,
 * promises or a helper process to keep a lock held while they look at the state.
 */
#include "platform/git/rivu_repository_integration_lock.h"

#include "base/error.h"

#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QFuture>
#include <QtCore/QProcess>
#include <QtCore/QPromise>
#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using test::spinUntil;
using test::TempDir;
using Context = IntegrationLockContext;

// A gate that a test opens by hand.
struct Gate {
  QPromise<void> promise;
  // Starting the promise here makes its future pending, so a flow that awaits it stays suspended
  // until open is called.
  Gate() { promise.start(); }
  QFuture<void> future() { return promise.future(); }
  void open() { promise.finish(); }
};

// Probes with a fresh descriptor. flock ties a lock to the open file description, so a lock held
// elsewhere in this same process is noticed too. A file that cannot be opened counts as not
// locked.
bool lockedByAnother(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes the probe return at once instead of waiting. If it does get the lock, the close
  // that follows gives it up again.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

TEST(RivuRepositoryIntegrationLock, TwoFlowsOnOneRepositoryRunOneAfterTheOther) {
  TempDir dir;
  fs::create_directories(dir / "repo");
  fs::create_directory_symlink(dir / "repo", dir / "alias");
  RivuRepositoryIntegrationLock lock;
  std::vector<std::string> events;
  Gate gate;

  auto first = lock.run<int>(Context(), (dir / "repo").string(),
                             [&events, &gate](Context) -> QCoro::Task<int> {
                               events.push_back("first-start");
                               // Suspends while holding the lock, which gives the second flow a
                               // chance to overtake if exclusion fails.
                               co_await gate.future();
                               events.push_back("first-end");
                               co_return 1;
                             });
  // The second flow reaches the same folder through a link: one lock.
  auto second = lock.run<int>(Context(), (dir / "alias").string(),
                              [&events](Context) -> QCoro::Task<int> {
                                events.push_back("second");
                                co_return 2;
                              });
  ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
  // A negative check needs a time span: for 200 milliseconds the second flow must not add its
  // event, although the event loop is free to run it.
  EXPECT_FALSE(spinUntil([&] { return events.size() > 1; }, std::chrono::milliseconds(200)));
  EXPECT_EQ(events, std::vector<std::string>{"first-start"});
  EXPECT_TRUE(lockedByAnother(dir / "repo/integration.lock"));

  gate.open();
  EXPECT_EQ(runTask(std::move(first)), 1);
  EXPECT_EQ(runTask(std::move(second)), 2);
  EXPECT_EQ(events, (std::vector<std::string>{"first-start", "first-end", "second"}));
  // The lock file stays behind, empty, after release. Only the flock on it matters, so its
  // presence does not mean that the lock is held.
  EXPECT_TRUE(fs::is_regular_file(dir / "repo/integration.lock"));
  EXPECT_EQ(fs::file_size(dir / "repo/integration.lock"), 0u);
  EXPECT_FALSE(lockedByAnother(dir / "repo/integration.lock"));
}

TEST(RivuRepositoryIntegrationLock, NestedUseByTheHolderPassesThrough) {
  TempDir dir;
  fs::create_directories(dir / "repo");
  fs::create_directories(dir / "other");
  RivuRepositoryIntegrationLock lock;
  const std::string repo = (dir / "repo").string();
  const std::string other = (dir / "other").string();

  // Named locals inside co_await: GCC 12 mishandles temporaries there.
  std::function<QCoro::Task<int>(Context)> outer = [&lock, repo, other,
                                                    &dir](Context held) -> QCoro::Task<int> {
    EXPECT_TRUE(held.holds(RivuRepositoryIntegrationLock::lockKey(repo)));
    // Inline re-entry, through a link as well.
    fs::create_directory_symlink(dir / "repo", dir / "alias");
    std::string alias = (dir / "alias").string();
    std::function<QCoro::Task<int>(Context)> twenty = [](Context) -> QCoro::Task<int> {
      co_return 20;
    };
    // The outer action cannot finish before this call returns, so queueing behind itself would
    // hang for good. Passing held is what lets the call through.
    const int inner = co_await lock.run<int>(held, alias, twenty);
    // Another repository from inside a holder takes its own lock; both keys are held.
    std::function<QCoro::Task<int>(Context)> one = [repo](Context both) -> QCoro::Task<int> {
      EXPECT_TRUE(both.holds(RivuRepositoryIntegrationLock::lockKey(repo)));
      co_return 1;
    };
    const int nested = co_await lock.run<int>(held, other, one);
    // The sum proves that both inner actions ran and returned their values: 20 + 1 = 21.
    co_return inner + nested;
  };
  const int result = runTask(lock.run<int>(Context(), repo, outer));
  EXPECT_EQ(result, 21);
}

TEST(RivuRepositoryIntegrationLock, ATaskSpawnedByTheHolderReentersWithTheHoldersContext) {
  TempDir dir;
  fs::create_directories(dir / "repo");
  RivuRepositoryIntegrationLock lock;
  const std::string repo = (dir / "repo").string();
  // Declared outside the holder, so the spawned task's handle lives on after the holder's own
  // frame is gone.
  std::optional<QCoro::Task<void>> spawned;
  bool spawnedRan = false;

  // The root, context and signal are taken by value and so are copied into the coroutine frame.
  // The lock and the flag are references and must outlive the task.
  auto spawn = [](RivuRepositoryIntegrationLock& l, std::string root, Context c, bool& ran,
                  std::shared_ptr<QPromise<void>> signal) -> QCoro::Task<void> {
    std::function<QCoro::Task<void>(Context)> mark = [&ran](Context) -> QCoro::Task<void> {
      ran = true;
      co_return;
    };
    // With an empty context this would wait for the holder, while the holder waits for the signal
    // sent after it, and neither would finish.
    co_await l.run<void>(c, root, mark);
    signal->finish();
  };
  std::function<QCoro::Task<void>(Context)> holder = [&](Context held) -> QCoro::Task<void> {
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> finished = done->future();
    // Not awaited inline: the spawned work carries the context along.
    spawned.emplace(spawn(lock, repo, held, spawnedRan, done));
    co_await finished;
  };
  runTask(lock.run<void>(Context(), repo, holder), std::chrono::seconds(10));
  EXPECT_TRUE(spawnedRan);
}

TEST(RivuRepositoryIntegrationLock, AFailingActionReleasesTheLock) {
  TempDir dir;
  fs::create_directories(dir / "repo");
  RivuRepositoryIntegrationLock lock;
  const std::string repo = (dir / "repo").string();
  auto failing = lock.run<int>(Context(), repo, [](Context) -> QCoro::Task<int> {
    throw std::runtime_error("action failed");
    // Never reached, but the co_return makes the lambda a coroutine, so the exception is stored in
    // the task instead of leaving the call directly.
    co_return 0;
  });
  // Requested before the failure is collected; it can return 7 only if the throwing action gave up
  // the lock.
  auto next = lock.run<int>(Context(), repo, [](Context) -> QCoro::Task<int> { co_return 7; });
  EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
  EXPECT_EQ(runTask(std::move(next)), 7);
}

TEST(RivuRepositoryIntegrationLock, AMissingRepositoryFailsBeforeQueueing) {
  TempDir dir;
  RivuRepositoryIntegrationLock lock;
  bool ran = false;
  EXPECT_THROW(runTask(lock.run<void>(Context(), (dir / "missing").string(),
                                      [&ran](Context) -> QCoro::Task<void> {
                                        ran = true;
                                        co_return;
                                      })),
               Error);
  // The error has to come before the action is entered, so no work is done for a folder that does
  // not exist.
  EXPECT_FALSE(ran);
}

TEST(RivuRepositoryIntegrationLock, WaitsForAnotherProcessWithoutBlockingTheLoop) {
  TempDir dir;
  fs::create_directories(dir / "repo");
  const fs::path file = dir / "repo/integration.lock";
  QProcess holder;
  // The -o option closes the lock descriptor in the sleep child, so the flock process alone holds
  // the lock and killing it is enough to release it.
  holder.start(QStringLiteral("/usr/bin/flock"),
               {QStringLiteral("-x"), QStringLiteral("-o"), QString::fromStdString(file.string()),
                QStringLiteral("/bin/sleep"), QStringLiteral("30")});
  ASSERT_TRUE(holder.waitForStarted());
  // A started process may not have taken the lock yet, so the test waits until the probe sees it.
  ASSERT_TRUE(spinUntil([&] { return lockedByAnother(file); }));

  RivuRepositoryIntegrationLock lock;
  bool ran = false;
  auto task = lock.run<void>(Context(), (dir / "repo").string(),
                             [&ran](Context) -> QCoro::Task<void> {
                               ran = true;
                               co_return;
                             });
  // The loop keeps turning while the other process holds the file.
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start(10);
  EXPECT_FALSE(spinUntil([&] { return ran; }, std::chrono::milliseconds(300)));
  // A 10 millisecond timer could fire about 30 times in 300 milliseconds. Asking for more than 5
  // leaves room for a slow machine, yet fails if the loop was blocked.
  EXPECT_GT(ticks, 5);

  // The kernel drops the lock when the process dies, after which the waiting task must get it
  // without being asked again.
  holder.kill();
  holder.waitForFinished();
  runTask(std::move(task), std::chrono::seconds(10));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace trevix
