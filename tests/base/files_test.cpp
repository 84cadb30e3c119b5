/*
 * Runs the file operations on real POSIX entries (regular files, folders, symbolic and hard links,
 * FIFOs) inside a temporary folder made for each test. The checks look at the result of an
 * operation and also at what it must leave untouched, such as the target of a link. Where a plain
 * open() on a FIFO could block, a FifoWatchdog turns the hang into a failure. Locks are tried from
 * the same process, from a forked child, and from a coroutine that waits while the event loop
 * keeps running.
 */
#include "base/files.h"

#include "base/error.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace trevix {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(FilesTest, AtomicReplaceLeavesNoTemporaryFile) {
  TempDir dir;
  for (const std::string suffix : {".pending", ".writing", ".next"}) {
    SCOPED_TRACE(suffix);
    const fs::path target = dir / ("state" + suffix + ".json");
    writeFileAtomically(target, "first\n", suffix);
    // The second write finds the target already there, so it shows a replacement and not just a
    // creation, this time with the folder sync asked for.
    writeFileAtomically(target, "second\n", suffix, FolderSync::Yes);
    EXPECT_EQ(readFile(target), "second\n");
    EXPECT_EQ(entryKind(target.string() + suffix), EntryKind::Missing);
  }
  // Three suffixes make three targets; a leftover under whatever name would be a fourth entry.
  EXPECT_EQ(listFolder(dir.path()).size(), 3u);
}

// Releases an open() that would hang on a FIFO: after a bound it opens both ends itself, so a
// test of code that blocks fails (fired()) instead of hanging. The ends stay open until it goes
// away, so that a released writer never meets a closed reader.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(fs::path fifo)
      : m_thread([this, fifo = std::move(fifo)] {
          std::unique_lock lock(m_mutex);
          // wait_for returns the value of the predicate: true means that the destructor came
          // first, and the FIFO is then left alone.
          if (m_wake.wait_for(lock, std::chrono::seconds(3), [this] { return m_done; })) return;
          m_fired = true;
          // On Linux, opening a FIFO with O_RDWR does not wait for a peer, so this one descriptor
          // acts as reader and writer and frees an open() blocked on either side.
          m_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        }) {}
  ~FifoWatchdog() {
    {
      // The flag is set under the mutex. Otherwise the thread could test it, miss the notification
      // and sleep on until the bound.
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_wake.notify_all();
    // The join comes before m_fd is read, as the thread may still be opening the FIFO until then.
    m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
  }
  bool fired() {
    std::lock_guard lock(m_mutex);
    return m_fired;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_done = false;
  bool m_fired = false;
  int m_fd = -1;
  // Declared last, because the thread starts in the constructor and uses the members above, which
  // have to be initialised by then.
  std::thread m_thread;
};

std::size_t linkCount(const fs::path& path) {
  // lstat describes the entry itself, not what a symbolic link points to. 0 means that the entry
  // could not be examined, since an existing file has at least one link.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_nlink) : 0;
}

TEST(FilesTest, AtomicReplaceNeverOpensWhatIsPlantedAtATemporaryName) {
  TempDir dir;
  const fs::path target = dir / "lane-state.json";
  writeFile(target, "old\n");
  writeFile(dir / "outside", "outside\n");
  // A folder, a link, a hard link to someone's file and a FIFO at the predictable names: none of
  // them is opened, written, emptied or removed, and none can hold the write up.
  writeFile(dir / "lane-state.json.pending" / "keep", "x");
  fs::create_symlink(dir / "outside", dir / "lane-state.json.writing");
  fs::create_hard_link(dir / "outside", dir / "lane-state.json.next");
  ASSERT_EQ(::mkfifo((dir / "lane-state.json.journal").c_str(), 0600), 0);
  // The watchdog starts once the FIFO exists, and its three seconds cover the whole loop below.
  FifoWatchdog watchdog(dir / "lane-state.json.journal");
  for (const std::string suffix : {".pending", ".writing", ".next", ".journal"}) {
    SCOPED_TRACE(suffix);
    // Target plus suffix is the name of a planted entry in each round, so the write has to go
    // through some other name.
    writeFileAtomically(target, "new " + suffix + "\n", suffix);
    EXPECT_EQ(readFile(target), "new " + suffix + "\n");
  }
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(readFile(dir / "outside"), "outside\n");
  // Removing lane-state.json.next, or renaming something over it, would bring the count down to 1.
  EXPECT_EQ(linkCount(dir / "outside"), 2u);
  EXPECT_EQ(readFile(dir / "lane-state.json.pending" / "keep"), "x");
  EXPECT_EQ(entryKind(dir / "lane-state.json.writing"), EntryKind::Link);
  EXPECT_EQ(entryKind(dir / "lane-state.json.journal"), EntryKind::Other);
  // The target, the outside file and the four planted entries make six.
  EXPECT_EQ(listFolder(dir.path()).size(), 6u);  // nothing of ours left behind
}

TEST(FilesTest, AtomicReplaceKeepsTheOldContentWhenItFails) {
  TempDir dir;
  // The rename fails (a non-empty folder is in the way): the temporary file is cleaned up.
  writeFile(dir / "busy" / "inner", "inner");
  // The word "replace" in the message ties the failure to the rename step and not to the writing
  // before it.
  EXPECT_THAT([&] { writeFileAtomically(dir / "busy", "new\n", ".next"); },
              test::ThrowsCode("atomic_write_failed", ::testing::HasSubstr("replace")));
  EXPECT_EQ(listFolder(dir.path()).size(), 1u);
  EXPECT_EQ(readFile(dir / "busy" / "inner"), "inner");

  // Here the parent folder is missing, so there is nowhere to put a temporary file; the error code
  // is the same.
  EXPECT_THAT([&] { writeFileAtomically(dir / "absent" / "f", "x", ".pending"); },
              test::ThrowsCode("atomic_write_failed"));
}

TEST(FilesTest, ExclusiveCreateSucceedsOnce) {
  TempDir dir;
  const fs::path path = dir / "marker";
  EXPECT_TRUE(createFileExclusively(path, "first"));
  EXPECT_FALSE(createFileExclusively(path, "second"));
  EXPECT_EQ(readFile(path), "first");

  // A dangling link counts as a name already taken. Creating through it would make the file
  // "nowhere", which must stay missing.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(createFileExclusively(dir / "dangling", "x"));
  EXPECT_EQ(entryKind(dir / "nowhere"), EntryKind::Missing);

  // false is the answer for a name that exists; a missing parent folder is an error and throws.
  EXPECT_THAT([&] { createFileExclusively(dir / "absent" / "f"); },
              test::ThrowsCode("file_create_failed"));
}

// Runs `probe` in a child process and returns its exit code.
int inChild(const std::function<int()>& probe) {
  const pid_t pid = ::fork();
  // _exit leaves out the exit handlers and static destructors that the child inherited from the
  // test program, and does not flush its copied output buffers a second time.
  if (pid == 0) ::_exit(probe());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed by a signal gives -1, a value that no exit code (0 to 255) can take.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FilesTest, LocksExcludeOtherProcessesAndOtherOpenFiles) {
  TempDir dir;
  const fs::path path = dir / "integration.lock";
  writeFile(path, "keep");
  auto held = FileLock::tryLock(path);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(readFile(path), "keep");

  // A second open file description in this process conflicts.
  EXPECT_FALSE(FileLock::tryLock(path).has_value());

  // flock ties a lock to the open file description, which a forked child shares with its parent.
  // The probe therefore opens the path anew; through an inherited descriptor the lock would appear
  // to be free. It exits with 0 when it got the lock, 1 when flock refused and 2 when the open
  // failed.
  const auto childCanLock = [&path] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return 2;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
  };
  EXPECT_EQ(inChild(childCanLock), 1);

  held->release();
  EXPECT_FALSE(held->isHeld());
  EXPECT_EQ(inChild(childCanLock), 0);

  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  // A link throws instead of giving nullopt, the answer for a lock that is held elsewhere. The
  // file it points to must not be created either.
  EXPECT_THAT([&] { FileLock::tryLock(dir / "link.lock"); }, test::ThrowsCode("file_lock_failed"));
  EXPECT_EQ(entryKind(dir / "elsewhere"), EntryKind::Missing);
}

TEST(FilesTest, ALockNeverEmptiesAHardLinkedFileNorWaitsOnAFifo) {
  TempDir dir;
  writeFile(dir / "someone-else", "precious\n");
  // Both names lead to the same file, so an open that truncates state.lock would empty
  // someone-else as well.
  fs::create_hard_link(dir / "someone-else", dir / "state.lock");
  // The lock is a temporary that ends with this statement, which leaves the file free for the
  // awaited lock on the next line.
  EXPECT_TRUE(FileLock::tryLock(dir / "state.lock").has_value());
  EXPECT_TRUE(test::runTask(FileLock::lock(dir / "state.lock")).isHeld());
  EXPECT_EQ(readFile(dir / "someone-else"), "precious\n");

  const fs::path fifo = dir / "integration.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoWatchdog watchdog(fifo);
  EXPECT_THAT([&] { FileLock::tryLock(fifo); }, test::ThrowsCode("file_lock_failed"));
  // The awaited form refuses it too, and no open() on it ever waited (the watchdog never fired).
  EXPECT_THAT([&] { test::runTask(FileLock::lock(fifo), std::chrono::seconds(10)); },
              test::ThrowsCode("file_lock_failed", ::testing::HasSubstr("not a regular file")));
  EXPECT_FALSE(watchdog.fired());
}

// The path is taken by value so that the coroutine keeps its own copy across the co_await. The two
// pointers refer to variables of the caller, which must outlive the task. The flag is set last:
// once it is true, the lock is in place.
QCoro::Task<void> acquireInto(fs::path path, std::optional<FileLock>* out, bool* done) {
  *out = co_await FileLock::lock(path);
  *done = true;
}

TEST(FilesTest, AwaitedLockCompletesWhenTheHolderReleases) {
  TempDir dir;
  const fs::path path = dir / "slot.lock";
  auto holder = FileLock::tryLock(path);
  ASSERT_TRUE(holder.has_value());

  std::optional<FileLock> acquired;
  bool done = false;
  auto task = acquireInto(path, &acquired, &done);
  // The wait is off the loop: events keep flowing while it is pending.
  EXPECT_FALSE(test::spinUntil([&] { return done; }, std::chrono::milliseconds(100)));

  // Destroying the holder's lock releases it, and the pending task can then finish.
  holder.reset();
  ASSERT_TRUE(test::spinUntil([&] { return done; }));
  ASSERT_TRUE(acquired && acquired->isHeld());
  // The lock has passed to the task's result, so another attempt is refused until that one is
  // reset too.
  EXPECT_FALSE(FileLock::tryLock(path).has_value());
  acquired.reset();
  EXPECT_TRUE(FileLock::tryLock(path).has_value());

  // Free from the start: no worker needed.
  auto immediate = test::runTask(FileLock::lock(path));
  EXPECT_TRUE(immediate.isHeld());
}

TEST(FilesTest, EntryInfoNeverFollowsLinks) {
  TempDir dir;
  writeFile(dir / "file", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ::mkfifo((dir / "fifo").c_str(), 0600);

  const EntryInfo file = entryInfo(dir / "file");
  EXPECT_EQ(file.kind, EntryKind::File);
  EXPECT_EQ(file.size, 5u);
  EXPECT_GT(file.modified.microsecondsSinceEpoch(), 0);
  EXPECT_EQ(entryKind(dir / "folder"), EntryKind::Folder);
  EXPECT_EQ(entryKind(dir / "link"), EntryKind::Link);
  EXPECT_EQ(entryKind(dir / "dangling"), EntryKind::Link);
  EXPECT_EQ(entryKind(dir / "fifo"), EntryKind::Other);
  EXPECT_EQ(entryKind(dir / "missing"), EntryKind::Missing);
  // Going on below a regular file counts as missing, like a name that is not there, and does not
  // throw.
  EXPECT_EQ(entryKind(dir / "file" / "below"), EntryKind::Missing);

  // canonicalPath does follow links: link leads to folder, its parent is the temporary folder, and
  // file lies in there. The comparison relies on the path of the temporary folder having no links
  // of its own.
  EXPECT_EQ(canonicalPath(dir / "link" / ".." / "file"), dir / "file");
  EXPECT_EQ(canonicalPath(dir / "link"), dir / "folder");
  EXPECT_THAT([&] { canonicalPath(dir / "dangling"); }, test::ThrowsCode("path_resolve_failed"));
}

TEST(FilesTest, ListingReportsLinksAsLinks) {
  TempDir dir;
  writeFile(dir / "outside" / "precious", "keep");
  writeFile(dir / "tree" / "b-file", "x");
  fs::create_directory(dir / "tree" / "c-folder");
  fs::create_symlink(dir / "outside", dir / "tree" / "a-link");

  const auto entries = listFolder(dir / "tree");
  ASSERT_EQ(entries.size(), 3u);
  // The entries are expected in name order, although the link was created last.
  EXPECT_EQ(entries[0].name, "a-link");
  EXPECT_EQ(entries[0].kind, EntryKind::Link);
  EXPECT_EQ(entries[1].name, "b-file");
  EXPECT_EQ(entries[1].kind, EntryKind::File);
  EXPECT_EQ(entries[2].name, "c-folder");
  EXPECT_EQ(entries[2].kind, EntryKind::Folder);

  // The folder to be listed may not be a link itself, even when it points to a real folder.
  EXPECT_THAT([&] { listFolder(dir / "tree" / "a-link"); }, test::ThrowsCode("folder_list_failed"));
  EXPECT_THAT([&] { listFolder(dir / "missing"); }, test::ThrowsCode("folder_list_failed"));
}

TEST(FilesTest, RecursiveDeletionRemovesLinksWithoutFollowingThem) {
  TempDir dir;
  writeFile(dir / "outside" / "precious", "keep");
  writeFile(dir / "outside-file", "keep too");
  writeFile(dir / "tree" / "deep" / "deeper" / "file", "x");
  fs::create_symlink(dir / "outside", dir / "tree" / "deep" / "folder-link");
  fs::create_symlink(dir / "outside-file", dir / "tree" / "deep" / "deeper" / "file-link");
  fs::create_symlink(dir / "nowhere", dir / "tree" / "dangling");
  ::mkfifo((dir / "tree" / "fifo").c_str(), 0600);

  // true means that something was removed. A second call finds nothing and returns false, as does
  // a path whose parent is missing.
  EXPECT_TRUE(removeRecursively(dir / "tree"));
  EXPECT_EQ(entryKind(dir / "tree"), EntryKind::Missing);
  EXPECT_EQ(readFile(dir / "outside" / "precious"), "keep");
  EXPECT_EQ(readFile(dir / "outside-file"), "keep too");
  EXPECT_FALSE(removeRecursively(dir / "tree"));
  EXPECT_FALSE(removeRecursively(dir / "missing" / "below"));

  // The entry itself being a link: only the link goes.
  fs::create_symlink(dir / "outside", dir / "top-link");
  EXPECT_TRUE(removeRecursively(dir / "top-link"));
  EXPECT_EQ(entryKind(dir / "top-link"), EntryKind::Missing);
  EXPECT_EQ(readFile(dir / "outside" / "precious"), "keep");

  writeFile(dir / "slashed" / "file", "x");
  // With a trailing slash the last component of the path is empty, yet the folder before it has to
  // be the one removed.
  EXPECT_TRUE(removeRecursively(dir.path() / "slashed/"));
  EXPECT_EQ(entryKind(dir / "slashed"), EntryKind::Missing);

  EXPECT_TRUE(removeRecursively(dir / "outside-file"));
  EXPECT_EQ(entryKind(dir / "outside-file"), EntryKind::Missing);
  // outside/.. is the temporary folder itself, so a path that ends in ".." is refused.
  EXPECT_THAT([&] { removeRecursively(dir / "outside" / ".."); },
              test::ThrowsCode("remove_failed"));
}

TEST(FilesTest, RegularFileReaderRefusesEverythingElse) {
  TempDir dir;
  writeFile(dir / "file", "content\n");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(readRegularFile(dir / "file"), "content\n");
  // The link is refused even though it leads to a readable regular file. The FIFO has no writer,
  // so a plain blocking open for reading would wait on it.
  for (const char* name : {"link", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT([&] { readRegularFile(dir / name); }, test::ThrowsCode("not_a_regular_file"));
  }
  // A missing file has a code of its own, which lets a caller tell it from an entry of the wrong
  // kind.
  EXPECT_THAT([&] { readRegularFile(dir / "missing"); }, test::ThrowsCode("file_missing"));
}

}  // namespace
}  // namespace trevix
