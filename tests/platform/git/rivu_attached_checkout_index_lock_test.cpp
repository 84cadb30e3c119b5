/*
 * Checks how a recovery takes, refuses and gives back "<index>.lock", which it creates as a hard
 * link of a JSON journal that names its owner, recovery, process and start time. The tests plant
 * lock files with chosen contents, or change them between acquire and release, and then look at
 * what is left on disk. The real process table decides whether a recorded process still runs, so
 * live and ended pids are real ones. Recording runners count commands or slip in a competing write
 * just before one.
 */
#include "platform/git/rivu_attached_checkout_index_lock.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/value.h"
#include "platform/git/attached_checkout_fixture.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QtCore/QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runTask;
using test::writeFile;
using Record = RivuAttachedCheckoutIndexLock::Record;

const char* const kHeld =
    "Another Git operation holds the checkout index. Trevix will continue when that operation "
    "releases it.";

class IndexLockTest : public ::testing::Test {
 protected:
  std::string index() const { return (temp / "index").string(); }
  std::string lockFile() const { return index() + ".lock"; }
  std::string journal() const { return (temp / "recovery" / "recovery.json").string(); }

  // The lock object ends with this call while the Record lives on, so the caller must pass the
  // Record to the static release.
  Record acquire(RivuPlatformCommandRunner& through) {
    RivuAttachedCheckoutIndexLock lock(through, clock);
    return runTask(lock.acquire(index(), journal()));
  }
  Record acquire() { return acquire(runner); }

  // An acquisition, released at once, as a call that a test expects to be refused.
  auto acquisition() {
    // The refusal has to happen inside the matcher, so this returns a callable and runs nothing
    // yet. Should the acquisition succeed after all, the release keeps its lock from disturbing
    // the steps that follow.
    return [this] {
      Record record = acquire();
      RivuAttachedCheckoutIndexLock::release(record);
    };
  }

  // Asks the class under test for the start time, so that planted locks carry the same text form
  // that it compares with.
  std::string birthOf(pid_t pid) {
    RivuAttachedCheckoutIndexLock lock(runner, clock);
    return runTask(lock.processBirth(pid));
  }

  // Builds lock content in the shape that acquire writes, with the journal path, pid and start
  // time left to the caller, since those decide whether the lock is stale.
  std::string lockOf(std::string journalPath, std::int64_t pid, std::string birth) {
    Value content = Value::object();
    content["owner"] = "trevix-attached-recovery";
    content["journal"] = std::move(journalPath);
    content["pid"] = pid;
    content["birth"] = std::move(birth);
    content["created"] = "2026-01-01T00:00:00.000Z";
    return toJson(content);
  }

  // The pid of a process that has ended.
  static pid_t deadPid() {
    QProcess process;
    process.start(QStringLiteral("/bin/true"), {});
    process.waitForStarted(10000);
    // The id must be read before the wait, because QProcess reports 0 once the process has ended.
    // Waiting also reaps the child, so the pid no longer names a zombie.
    const auto pid = static_cast<pid_t>(process.processId());
    process.waitForFinished(10000);
    return pid;
  }

  test::TempDir temp;
  // The process table is built from the clock, and the runner from both, so these three must keep
  // their order.
  ManualClock clock;
  PsProcessTable processTable{clock};
  RivuProcessCommandRunner runner{clock, processTable};
};

TEST_F(IndexLockTest, TakesTheLockAsAHardLinkOfItsJournalAndGivesItBack) {
  writeFile(index(), "index bytes");
  Record record = acquire();
  ASSERT_TRUE(fs::exists(lockFile()));
  struct stat lockInfo {};
  struct stat journalInfo {};
  ASSERT_EQ(::stat(lockFile().c_str(), &lockInfo), 0);
  ASSERT_EQ(::stat(record.journalFile().c_str(), &journalInfo), 0);
  // Equal inode numbers prove a hard link; a copy with the same bytes would have an inode of its
  // own.
  EXPECT_EQ(lockInfo.st_ino, journalInfo.st_ino);
  // The journal's name contains the hash of its content, so the name can be recomputed from the
  // record alone.
  EXPECT_EQ(record.journalFile(), index() + ".trevix-" + sha256Hex(record.content()));

  const Value content = parseJson(readFile(lockFile()));
  std::vector<std::string> keys;
  for (const auto& item : content.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"owner", "journal", "pid", "birth", "created"}));
  EXPECT_EQ(content["owner"], "trevix-attached-recovery");
  EXPECT_EQ(content["journal"], journal());
  EXPECT_EQ(content["pid"], ::getpid());
  EXPECT_EQ(content["birth"], birthOf(::getpid()));
  EXPECT_FALSE(content["birth"].get<std::string>().empty());
  // The test does not advance the manual clock, so the time of the acquisition can still be read
  // from it here.
  EXPECT_EQ(content["created"], clock.now().toIso8601());

  // A second acquisition by this live process is refused while the first is held.
  EXPECT_THAT(acquisition(), test::ThrowsCode<RivuPlatformFoundationException>(
                                 "attached_main_sync_pending", kHeld));

  RivuAttachedCheckoutIndexLock::release(record);
  EXPECT_FALSE(fs::exists(lockFile()));
  EXPECT_FALSE(fs::exists(record.journalFile()));
  EXPECT_FALSE(record.isOpen());
  EXPECT_EQ(readFile(index()), "index bytes");
}

TEST_F(IndexLockTest, ClearsOnlyStaleLocksOfTheSameRecovery) {
  const pid_t self = ::getpid();
  const std::string liveBirth = birthOf(self);
  struct Case {
    const char* name;
    std::string content;
    bool cleared;
  };
  // A lock is cleared when owner and journal match this recovery and the recorded process is gone.
  // A live pid with another start time counts as gone, since the number was reused. The first
  // content needs its explicit length of 12 because it holds zero bytes. In the "another owner"
  // case, offset 10 of the compact JSON is just past {"owner":" and the 7 characters replaced are
  // "trevix-", which gives "someoneattached-recovery".
  const Case cases[] = {
      {"git's own lock (index data)", std::string("DIRC\0\0\0\2\0\0\0\0", 12), false},
      {"a dead process of this recovery", lockOf(journal(), deadPid(), "Thu Jan  1 00:00:00 2026"),
       true},
      {"a reused pid (other start time)", lockOf(journal(), self, "Thu Jan  1 00:00:00 2026"),
       true},
      {"this recovery still running", lockOf(journal(), self, liveBirth), false},
      {"a dead process of another recovery",
       lockOf((temp / "other" / "recovery.json").string(), deadPid(), "x"), false},
      {"another owner", lockOf(journal(), deadPid(), "x").replace(10, 7, "someone"), false},
      {"a pid that is not an integer",
       R"({"owner":"trevix-attached-recovery","journal":")" + journal() +
           R"(","pid":"1","birth":"x"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(lockFile(), c.content);
    if (c.cleared) {
      Record record = acquire();
      // The lock file now holds the new acquisition's content, so the stale one was replaced and
      // not adopted.
      EXPECT_NE(readFile(lockFile()), c.content);
      RivuAttachedCheckoutIndexLock::release(record);
      EXPECT_FALSE(fs::exists(lockFile()));
    } else {
      EXPECT_THAT(acquisition(), test::ThrowsCode<RivuPlatformFoundationException>(
                                     "attached_main_sync_pending", kHeld));
      EXPECT_EQ(readFile(lockFile()), c.content);
      // A refused lock stays on disk, so it is removed here before the next case plants its own.
      fs::remove(lockFile());
    }
  }
}

TEST_F(IndexLockTest, ALockHeldOpenByAnotherRecoveryIsNotCleared) {
  // Another process's recovery keeps a file-system lock through its handle; a dead-looking
  // journal does not make it stale.
  const std::string content = lockOf(journal(), deadPid(), "x");
  writeFile(lockFile(), content);
  std::optional<FileLock> holder = FileLock::tryLock(lockFile());
  ASSERT_TRUE(holder);
  EXPECT_THAT(acquisition(), test::ThrowsCode<RivuPlatformFoundationException>(
                                 "attached_main_sync_pending", kHeld));
  EXPECT_EQ(readFile(lockFile()), content);
  // With the handle closed, the same bytes count as stale, which shows that the open handle alone
  // caused the refusal.
  holder.reset();
  Record record = acquire();
  RivuAttachedCheckoutIndexLock::release(record);
}

TEST_F(IndexLockTest, ReleaseLeavesALockThatIsNoLongerItsOwn) {
  Record record = acquire();
  const std::string journalFile = record.journalFile();
  // Removing the name first breaks the hard link, so the text below goes into a separate file and
  // not into the journal's bytes. Release must tell the two apart, leaving the foreign lock and
  // still deleting its own journal.
  fs::remove(lockFile());
  writeFile(lockFile(), "someone else's lock");
  RivuAttachedCheckoutIndexLock::release(record);
  EXPECT_EQ(readFile(lockFile()), "someone else's lock");
  EXPECT_FALSE(fs::exists(journalFile));
}

TEST_F(IndexLockTest, AFailedLinkLeavesNeitherLockNorJournal) {
  test::RecordingRunner racing(runner);
  // Git takes the index between the check and the link.
  racing.before = [this](const RivuPlatformCommand& command) {
    // The hook runs just before the link command, when the check for an existing lock has already
    // passed, so the link itself meets the file.
    if (command.label() == "repository-attached-recovery-index-lock") writeFile(lockFile(), "git");
  };
  EXPECT_THAT([&] { Record record = acquire(racing); },
              test::ThrowsCode<RivuPlatformFoundationException>(
                  "attached_main_sync_pending",
                  "The checkout index became busy. Trevix will retry safely."));
  EXPECT_EQ(readFile(lockFile()), "git");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    names.push_back(entry.path().filename().string());
  }
  // The index was never written in this test, so the competing lock is the one entry expected; a
  // journal left behind would show up as a second.
  EXPECT_EQ(names, std::vector<std::string>{"index.lock"});
}

TEST_F(IndexLockTest, AKeptStartTimeOfThisProcessIsReadFromTheProcessTableOnce) {
  writeFile(index(), "index bytes");
  test::RecordingRunner counting(runner);
  std::string kept;
  // Each round builds a new lock object, and the string behind the pointer carries the start time
  // across. Two rounds therefore give one owner query and two links. birthOf goes through the
  // plain runner and does not add to these counts.
  for (int round = 0; round < 2; ++round) {
    RivuAttachedCheckoutIndexLock lock(counting, clock, &kept);
    Record record = runTask(lock.acquire(index(), journal()));
    EXPECT_EQ(parseJson(readFile(lockFile()))["birth"], birthOf(::getpid()));
    RivuAttachedCheckoutIndexLock::release(record);
  }
  EXPECT_EQ(kept, birthOf(::getpid()));
  EXPECT_EQ(counting.count("repository-attached-recovery-lock-owner"), 1);
  EXPECT_EQ(counting.count("repository-attached-recovery-index-lock"), 2);

  // A stale lock of another process is still judged by the process table, kept time or not.
  writeFile(lockFile(), lockOf(journal(), deadPid(), "Thu Jan  1 00:00:00 1970"));
  // The kept time answers for this process alone, so judging the dead pid costs one more owner
  // query and brings the count from 1 to 2.
  RivuAttachedCheckoutIndexLock lock(counting, clock, &kept);
  Record record = runTask(lock.acquire(index(), journal()));
  EXPECT_EQ(counting.count("repository-attached-recovery-lock-owner"), 2);
  RivuAttachedCheckoutIndexLock::release(record);
}

TEST_F(IndexLockTest, ProcessBirthIsEmptyForAnEndedProcess) {
  EXPECT_EQ(birthOf(deadPid()), "");
  EXPECT_FALSE(birthOf(::getpid()).empty());
}

}  // namespace
}  // namespace trevix
